/*
 * Runs the dialer against a live loopback listener while a scripted resolver supplies the name
 * lookups. A typical test scripts answers, runs one coroutine to its end on the fixture's
 * io_context, then compares the exact error text or accepts the connection that arrived. The
 * io_context, the listener and the resolver are shared within a test, so a connection nobody
 * accepts stays queued and is what a later accept would return. The last tests swap the listener
 * for one with a full queue, so that a connect hangs and time limits and cancellation can be
 * measured.
 */
#include "guard/guard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <mutex>

namespace rerudad::guard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// For text known to parse: the result is unwrapped without a check, so a mistyped literal is an
// error in the test itself.
Address addrOf(std::string_view text) { return ParseAddr(text).value(); }

// Answers each name from a script, one answer per lookup; the last answer repeats.
class ScriptedResolver final : public Resolver {
 public:
  using Answer = corvane::Result<std::vector<Address>>;
  // A second call for the same host replaces its remaining answers but leaves its lookup count
  // alone. Give at least one answer, because a lookup takes the front of the queue; "no addresses"
  // is written as one answer holding an empty vector.
  void script(std::string host, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_[std::move(host)] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // A host never looked up gets a fresh zero entry, so tests can compare with 0 directly.
  int lookups(const std::string& host) {
    std::lock_guard lock(mu_);
    return lookups_[host];
  }
  // The count goes up before the script is consulted, so failed lookups count too. The key is the
  // exact text passed in: case, brackets and embedded NULs all matter. Nothing is awaited while
  // the lock is held, so the mutex is never held across a suspension.
  asio::awaitable<Answer> LookupNetIP(std::string host) override {
    std::lock_guard lock(mu_);
    ++lookups_[host];
    auto it = script_.find(host);
    if (it == script_.end()) co_return corvane::fail("lookup " + host + ": no such host");
    Answer answer = it->second.front();
    // Keeps the last answer in place. With answers A and B, the first lookup returns A and removes
    // it; the second and later ones return B.
    if (it->second.size() > 1) it->second.pop_front();
    co_return answer;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> script_;
  std::map<std::string, int> lookups_;
};

class GuardDialTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, read back into port_. This constructor also starts
  // listening, so the kernel completes connections into the backlog and a dial can succeed before
  // anyone calls accept.
  GuardDialTest() : acceptor_(io_, Endpoint(addrOf("127.0.0.1"), 0)) {
    resolver_ = std::make_shared<ScriptedResolver>();
    port_ = acceptor_.local_endpoint().port();
  }

  // Turns a coroutine into a plain blocking call: the wrapper coroutine stores the result in a
  // local, which is read once the io_context has run dry.
  template <typename T>
  T Run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        asio::detached);
    // Returns as soon as no work is left; the ten seconds are a cap for a dial that hangs, not a
    // wait.
    io_.run_for(10s);
    // An io_context that ran out of work stays stopped, and the next Run in the same test would
    // return at once without this.
    io_.restart();
    EXPECT_TRUE(out.has_value()) << "the operation did not finish";
    return std::move(*out);
  }

  // Leaves loopback_allowed unset, so loopback is dialed freely; tests of the loopback rule set it
  // themselves.
  Dialer Server() {
    Dialer d;
    d.resolver = resolver_;
    return d;
  }

  // Reserves 9000 as the control port and lists fixed local addresses, so the expected refusals
  // don't depend on the interfaces of the machine running the tests.
  Dialer desktopDialer(std::optional<Endpoint> gateway = std::nullopt) {
    Dialer d;
    d.resolver = resolver_;
    d.desktop = Desktop{9000, gateway, [] {
                          return corvane::Result<std::vector<Address>>(
                              std::vector<Address>{addrOf("127.0.0.1"), addrOf("192.168.1.20"),
                                                   addrOf("fe80::aa%3"), addrOf("2001:db8::20")});
                        }};
    return d;
  }

  // The connection that a successful dial left in the listener's backlog.
  Endpoint accepted() {
    // This accept blocks until a connection is there, so call it only after a dial that succeeded.
    // Calling it also empties the backlog for later checks.
    Socket peer(io_);
    acceptor_.accept(peer);
    return peer.remote_endpoint();
  }

  // Declared first because the acceptor is built on it and must be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<ScriptedResolver> resolver_;
  std::uint16_t port_ = 0;
};

// Each address is tried twice, as a literal and as the answer for a name, on a server and on a
// desktop. The two paths word the refusal differently: the literal is echoed as typed, while a
// name is reported with the address it resolved to.
TEST_F(GuardDialTest, RefusesForbiddenLiteralsAndAnswers) {
  const char* forbidden[] = {"169.254.169.254",
                             "fe80::1",
                             "0.0.0.0",
                             "::",
                             "224.0.0.1",
                             "100.100.100.200",
                             "168.63.129.16",
                             "::ffff:169.254.169.254",
                             "64:ff9b::a9fe:a9fe",
                             "0.1.2.3",
                             "fd00:ec2::254",
                             "fd00:ec2::23",
                             "fe80::1%1",
                             "ff02::1",
                             "fd20:ce::254",
                             "64:ff9b:1::a9fe:a9fe",
                             "::a9fe:a9fe",
                             "::ffff:0:a9fe:a9fe",
                             "2002:a9fe:a9fe::",
                             "192.0.0.192"};
  for (const Dialer& dialer : {Server(), desktopDialer()}) {
    for (const char* text : forbidden) {
      auto literal = Run(dialer.Dial(text, 443));
      ASSERT_FALSE(literal.has_value()) << text;
      EXPECT_EQ(literal.error().message, std::string("destination is forbidden: ") + text +
                                             " is a metadata or link-local destination");

      // Replaces the answer of the previous round, so each pass judges exactly one address.
      resolver_->script("svc.example", {std::vector<Address>{addrOf(text)}});
      auto named = Run(dialer.Dial("svc.example", 443));
      ASSERT_FALSE(named.has_value()) << text;
      EXPECT_EQ(named.error().message,
                "destination is forbidden: svc.example resolves to " + addrText(addrOf(text)));
      EXPECT_TRUE(IsForbidden(named.error()));
    }
    // Refused by name, whatever the case, a trailing dot or surrounding brackets; the message
    // still shows the host as it was given.
    for (const char* name : {"metadata", "METADATA.GOOGLE.INTERNAL.", "[metadata.goog]",
                             "instance-data", "instance-data.ec2.internal"}) {
      auto r = Run(dialer.Dial(name, 80));
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().message, std::string("destination is forbidden: ") + name +
                                       " is a metadata or link-local destination");
      // A zero count shows the refusal came from the name alone, before any query was sent.
      EXPECT_EQ(resolver_->lookups(name), 0) << name;
    }
  }
}

TEST_F(GuardDialTest, ANameIsResolvedAndCheckedAgainOnEveryDial) {
  Dialer dialer = Server();
  // Allows loopback for this host by name, so the first dial passes. The second must still fail,
  // since this permission covers loopback and not metadata addresses.
  dialer.loopback_allowed = [](std::string_view host, std::uint16_t) { return host == "rebind"; };
  resolver_->script("rebind", {std::vector<Address>{addrOf("127.0.0.1")},
                               std::vector<Address>{addrOf("169.254.169.254")}});
  auto first = Run(dialer.Dial("rebind", port_));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The peer address seen by the listener matches the client's own end, so the connection really
  // arrived. Accepting it also clears the backlog.
  EXPECT_EQ(accepted().address(), first->local_endpoint().address());

  auto second = Run(dialer.Dial("rebind", port_));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "destination is forbidden: rebind resolves to 169.254.169.254");
  // Two dials, two lookups: an answer approved once is not reused.
  EXPECT_EQ(resolver_->lookups("rebind"), 2);
}

TEST_F(GuardDialTest, ServerDialsLoopbackOnlyWhereAllowed) {
  Dialer dialer = Server();
  dialer.loopback_allowed = [this](std::string_view host, std::uint16_t port) {
    return host == "127.0.0.1" && port == port_;
  };
  auto allowed = Run(dialer.Dial("127.0.0.1", port_));
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message;
  EXPECT_EQ(allowed->remote_endpoint(), Endpoint(addrOf("127.0.0.1"), port_));
  // The client's ephemeral port identifies the connection, which proves the listener got this one.
  EXPECT_EQ(accepted().port(), allowed->local_endpoint().port());

  // One public and one loopback answer: refused before anything is dialed.
  resolver_->script("mixed", {std::vector<Address>{addrOf("203.0.113.9"), addrOf("127.0.0.1")}});
  auto mixed = Run(dialer.Dial("mixed", port_));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message,
            "destination is forbidden: mixed:" + std::to_string(port_) +
                " resolves to this machine and may not reach it: it needs an exact entry, and "
                "never the control port");

  resolver_->script("mapped", {std::vector<Address>{addrOf("::ffff:127.0.0.1")}});
  auto mapped = Run(dialer.Dial("mapped", port_));
  ASSERT_FALSE(mapped.has_value());
  EXPECT_TRUE(IsForbidden(mapped.error()));

  // Without the test, loopback is dialed like any other address.
  auto plain = Run(Server().Dial("127.0.0.1", port_));
  EXPECT_TRUE(plain.has_value());
}

// The first part needs a failed attempt to move on to the next address; the second needs the last
// failure to be the one reported.
TEST_F(GuardDialTest, TriesAddressesInOrderAndReturnsTheFirstConnection) {
  // Nothing listens on 127.0.0.2 at this port, so the first attempt is refused.
  resolver_->script("two", {std::vector<Address>{addrOf("127.0.0.2"), addrOf("127.0.0.1")}});
  auto r = Run(Server().Dial("two", port_));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->remote_endpoint(), Endpoint(addrOf("127.0.0.1"), port_));

  resolver_->script("dead", {std::vector<Address>{addrOf("127.0.0.2"), addrOf("127.0.0.3")}});
  auto dead = Run(Server().Dial("dead", port_));
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(dead.error().message.starts_with("dial tcp 127.0.0.3:" + std::to_string(port_)))
      << dead.error().message;
  // Callers tell a refusal by the rules from a network failure by this kind, so a refused TCP
  // connect must not carry it.
  EXPECT_FALSE(IsForbidden(dead.error()));
}

TEST_F(GuardDialTest, LookupFailuresAreDialFailures) {
  // A lookup that succeeds with no addresses; the unscripted name below is a lookup that fails.
  // Neither is a refusal by the rules, and the second error must come through unchanged.
  resolver_->script("empty", {std::vector<Address>{}});
  auto empty = Run(Server().Dial("empty", 80));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "empty resolved to no addresses");
  EXPECT_FALSE(IsForbidden(empty.error()));

  auto unknown = Run(Server().Dial("nowhere", 80));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "lookup nowhere: no such host");
  EXPECT_FALSE(IsForbidden(unknown.error()));

  // addrOf literal stands for itself, brackets and all.
  auto literal = Run(Server().Resolve("[::1]"));
  EXPECT_EQ(literal.value(), std::vector<Address>{addrOf("::1")});
  EXPECT_EQ(resolver_->lookups("[::1]"), 0);
}

TEST_F(GuardDialTest, AHostHoldingAControlCharacterIsNeverLookedUp) {
  // The resolver would answer for the text before the NUL; the dial must not get that far.
  const std::string nul("192.0.2.2\0.corp", 15);
  // Scripted with an address the server would dial, so without the control-character check the
  // server's dial would reach the listener and succeed.
  resolver_->script(nul, {std::vector<Address>{addrOf("127.0.0.1")}});
  for (const Dialer& dialer : {Server(), desktopDialer()}) {
    for (const std::string& host : {nul, std::string("db\n.corp")}) {
      auto r = Run(dialer.Dial(host, port_));
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(IsForbidden(r.error()));
      EXPECT_EQ(resolver_->lookups(host), 0);
    }
  }
  // The system resolver keeps the rule by itself, for callers that don't come through Dial.
  // getaddrinfo would read this text as "localhost" and find an address.
  auto system = Run(systemResolver()->LookupNetIP(std::string("localhost\0.corp", 15)));
  EXPECT_FALSE(system.has_value());
}

// Covers names, literals and resolved addresses that lead back to this computer, then the reserved
// ports. The messages show which stage refused: a host name judged by itself has no prefix, while
// an address or port refused by the desktop rules is prefixed with "host:port: ".
TEST_F(GuardDialTest, DesktopRefusesThisComputerAndReservedPorts) {
  const Dialer dialer = desktopDialer();
  resolver_->script("lan-name", {std::vector<Address>{addrOf("192.168.1.20")}});
  // Holds a link-local address and one of this computer's own. The link-local one decides the
  // error, and it is printed without its zone: fe80::aa, not fe80::aa%9.
  resolver_->script("v6-name",
                    {std::vector<Address>{addrOf("fe80::aa%9"), addrOf("2001:db8::20")}});
  resolver_->script("own-v6", {std::vector<Address>{addrOf("2001:db8::20")}});
  resolver_->script("far", {std::vector<Address>{addrOf("203.0.113.7")}});
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;
  };
  const std::string port = std::to_string(port_);
  // The [::1] row is refused although desktopDialer does not list ::1, so loopback is judged by
  // itself and not by the interface list. In the mapped row the prefix keeps the text as typed
  // while the reason shows plain 127.0.0.1.
  const Case cases[] = {
      {"localhost", port_, "destination is forbidden: localhost is this computer"},
      {"LOCALHOST.", port_, "destination is forbidden: LOCALHOST. is this computer"},
      {"db.localhost", port_, "destination is forbidden: db.localhost is this computer"},
      {"127.0.0.1", port_,
       "127.0.0.1:" + port + ": destination is forbidden: 127.0.0.1 is this computer"},
      {"::ffff:127.0.0.1", port_,
       "::ffff:127.0.0.1:" + port + ": destination is forbidden: 127.0.0.1 is this computer"},
      {"[::1]", port_, "[::1]:" + port + ": destination is forbidden: ::1 is this computer"},
      {"lan-name", 5432, "lan-name:5432: destination is forbidden: 192.168.1.20 is this computer"},
      {"own-v6", 5432, "own-v6:5432: destination is forbidden: 2001:db8::20 is this computer"},
      {"v6-name", 5432, "destination is forbidden: v6-name resolves to fe80::aa"},
      {"far", 47081,
       "far:47081: destination is forbidden: port 47081 is Corvane Desktop's or the Rerudad's own "
       "(47080-47083 and the control port)"},
      {"203.0.113.7", 9000,
       "203.0.113.7:9000: destination is forbidden: port 9000 is Corvane Desktop's or the "
       "Rerudad's own (47080-47083 and the control port)"},
      {"x.corvane-desktop.invalid", 80,
       "destination is forbidden: x.corvane-desktop.invalid names the capability gateway, and "
       "this Rerudad was given none"},
  };
  for (const auto& c : cases) {
    auto r = Run(dialer.Dial(c.host, c.port));
    ASSERT_FALSE(r.has_value()) << c.host;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(IsForbidden(r.error())) << c.host;
  }
  // The listener on this computer saw nothing.
  acceptor_.non_blocking(true);
  Socket peer(io_);
  boost::system::error_code ec;
  acceptor_.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(GuardDialTest, DesktopDialsTheGatewayWhateverPortTheRouteNames) {
  const Dialer dialer = desktopDialer(Endpoint(addrOf("127.0.0.1"), port_));
  for (const char* name : {"x.corvane-desktop.invalid", "Tools.Corvane-Desktop.Invalid."}) {
    // Port 1 is deliberately wrong: the connection must go to the gateway's port_, taken from the
    // endpoint and not from the route.
    auto r = Run(dialer.Dial(name, 1));
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
    EXPECT_EQ(r->remote_endpoint(), Endpoint(addrOf("127.0.0.1"), port_));
    // Takes the connection out of the backlog before the next name is dialed.
    accepted();
  }
  // Not gateway names: they are looked up like any other name.
  for (const char* name : {"corvane-desktop.invalid", "a..corvane-desktop.invalid"}) {
    auto r = Run(dialer.Dial(name, port_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string("lookup ") + name + ": no such host");
  }
}

// Calls the check directly with address text, without connecting, so public addresses can be
// tested with no network.
TEST_F(GuardDialTest, ConnectCheckJudgesTheAddressActuallyDialed) {
  const Dialer server = Server();
  const Dialer desktop = desktopDialer();
  struct Case {
    const Dialer* dialer;
    std::string address;
    // Unset means the address must be allowed.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {&server, "203.0.113.7:443", std::nullopt},
      {&server, "[2001:db8::1]:443", std::nullopt},
      {&server, "127.0.0.1:9000", std::nullopt},
      {&server, "db.example:443",
       "destination is forbidden: unparseable connect address "
       "\"db.example:443\""},
      {&server, "1.2.3.4", "destination is forbidden: unparseable connect address \"1.2.3.4\""},
      {&server, "1.2.3.4:70000",
       "destination is forbidden: unparseable connect address \"1.2.3.4:70000\""},
      {&server, "::1:80", "destination is forbidden: unparseable connect address \"::1:80\""},
      {&server, "169.254.169.254:80", "destination is forbidden: connect to 169.254.169.254"},
      {&server, "[::ffff:169.254.169.254]:80",
       "destination is forbidden: connect to ::ffff:169.254.169.254"},
      {&server, "[fe80::1%1]:80", "destination is forbidden: connect to fe80::1"},
      {&desktop, "203.0.113.7:443", std::nullopt},
      {&desktop, "127.0.0.1:80", "destination is forbidden: 127.0.0.1 is this computer"},
      {&desktop, "192.168.1.20:80", "destination is forbidden: 192.168.1.20 is this computer"},
      {&desktop, "203.0.113.7:47083",
       "destination is forbidden: port 47083 is Corvane Desktop's or the Rerudad's own "
       "(47080-47083 and the control port)"},
  };
  for (const auto& c : cases) {
    const auto refused = c.dialer->ConnectCheck(c.address);
    EXPECT_EQ(refused.has_value(), c.error.has_value()) << c.address;
    if (refused && c.error) {
      EXPECT_EQ(refused->message, *c.error);
    }
  }
}

// Compares the free function with DialChecked on both kinds of host: loopback is accepted by
// DialAddr and by a server, but refused on a desktop, and metadata addresses are refused by both
// functions.
TEST_F(GuardDialTest, CheckedAddressDials) {
  // The control route's dial: only forbidden addresses are refused.
  auto control = Run(DialAddr(addrOf("127.0.0.1"), port_, 5s));
  ASSERT_TRUE(control.has_value()) << control.error().message;
  accepted();
  auto metadata = Run(DialAddr(addrOf("169.254.169.254"), 80, 5s));
  ASSERT_FALSE(metadata.has_value());
  EXPECT_EQ(metadata.error().message,
            "destination is forbidden: 169.254.169.254 is a metadata or link-local address");

  // Gives the same outcome as DialAddr above, because a server adds no rules here.
  auto server = Run(Server().DialChecked(addrOf("127.0.0.1"), port_, 5s));
  EXPECT_TRUE(server.has_value());
  accepted();

  Dialer desktop = desktopDialer();
  auto own = Run(desktop.DialChecked(addrOf("127.0.0.1"), port_, 5s));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message, "destination is forbidden: 127.0.0.1 is this computer");
  // The forbidden-address rule applies on the desktop as well, with the wording of DialAddr and
  // not the "is this computer" text.
  auto meta = Run(desktop.DialChecked(addrOf("fd00:ec2::254"), 80, 5s));
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message,
            "destination is forbidden: fd00:ec2::254 is a metadata or link-local address");

  // When the interface list cannot be read, the dialer cannot tell whether an address is its own,
  // so even a public address is refused. The cause is kept at the end of the message.
  desktop.desktop->local_addrs = [] {
    return corvane::Result<std::vector<Address>>(corvane::fail("no interfaces today"));
  };
  auto unlisted = desktop.Refusal(addrOf("203.0.113.7"), 443);
  ASSERT_TRUE(unlisted.has_value());
  EXPECT_EQ(unlisted->message,
            "destination is forbidden: cannot list this computer's addresses to check "
            "203.0.113.7: no interfaces today");

  EXPECT_FALSE(Server().Refusal(addrOf("127.0.0.1"), 9000).has_value());
  EXPECT_FALSE(desktopDialer().Refusal(addrOf("203.0.113.7"), 443).has_value());
  EXPECT_TRUE(Server().Refusal(addrOf("0.0.0.0"), 80).has_value());
}

// Uses the real getaddrinfo, so it relies on the machine resolving localhost to loopback
// addresses.
TEST_F(GuardDialTest, SystemResolverAnswersAreCheckedToo) {
  auto r = Run(systemResolver()->LookupNetIP("localhost"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_FALSE(r->empty());
  for (const Address& a : *r) EXPECT_TRUE(IsLoopback(a)) << a.to_string();

  // The system resolver reads numeric forms that are not IP literals to the guard; what they
  // resolve to is judged all the same.
  Dialer system;
  // Both spell 169.254.169.254. In octal, 0251 is 2*64 + 5*8 + 1 = 169 and 0376 is 3*64 + 7*8 + 6
  // = 254; the second is the same four bytes as one number, 169*2^24 + 254*2^16 + 169*2^8 + 254 =
  // 2852039166.
  for (const char* alias : {"0251.0376.0251.0376", "2852039166"}) {
    auto metadata = Run(system.Dial(alias, 80));
    ASSERT_FALSE(metadata.has_value()) << alias;
    EXPECT_EQ(metadata.error().message,
              std::string("destination is forbidden: ") + alias + " resolves to 169.254.169.254");
  }
  Dialer desktop = desktopDialer();
  desktop.resolver = nullptr;
  auto loopback = Run(desktop.Dial("127.1", 80));
  ASSERT_FALSE(loopback.has_value());
  EXPECT_EQ(loopback.error().message,
            "127.1:80: destination is forbidden: 127.0.0.1 is this computer");
}

}  // namespace
}  // namespace rerudad::guard

namespace rerudad::guard {
namespace {

// addrOf listener whose accept queue is full drops further SYNs, so a connect to it hangs: the only
// hermetic stand-in for an unreachable host.
class Blackhole {
 public:
  // Opens more connections than the queue can hold and never accepts any, so the queue stays full
  // for the life of the object.
  explicit Blackhole(asio::io_context& io) : acceptor_(io) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(Endpoint(addrOf("127.0.0.1"), 0));
    acceptor_.listen(0);
    const Endpoint at = acceptor_.local_endpoint();
    // Fill the queue; the kernel takes one pending connection beyond a backlog of 0.
    for (int i = 0; i < 4; ++i) {
      fillers_.emplace_back(io);
      fillers_.back().open(asio::ip::tcp::v4());
      // addrOf raw non-blocking connect: Asio's own connect would wait for the handshake.
      const int fd = fillers_.back().native_handle();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::connect(fd, at.data(), static_cast<socklen_t>(at.size()));
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  // Kept as members so the sockets stay open as long as the listener does.
  std::deque<Socket> fillers_;
};

TEST_F(GuardDialTest, EachAttemptIsBoundedAndAHangingAddressGivesWayToTheNext) {
  Blackhole hole(io_);
  Dialer dialer = Server();
  // Well below the default of 15 seconds and the 5 second check further down, so passing shows
  // that this field sets the limit.
  dialer.dial_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto hung = Run(dialer.Dial("127.0.0.1", hole.port()));
  ASSERT_FALSE(hung.has_value()) << "the blackhole accepted a connection";
  EXPECT_EQ(hung.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(hole.port()) + ": i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The same port on another loopback address answers; the hanging first answer gives way.
  asio::ip::tcp::acceptor live(io_, Endpoint(addrOf("127.0.0.2"), hole.port()));
  resolver_->script("slow-first", {std::vector<Address>{addrOf("127.0.0.1"), addrOf("127.0.0.2")}});
  // The limit belongs to each attempt: the first address uses up its 300 ms and the second still
  // gets a full 300 ms of its own.
  auto second = Run(dialer.Dial("slow-first", hole.port()));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->remote_endpoint(), Endpoint(addrOf("127.0.0.2"), hole.port()));
}

TEST_F(GuardDialTest, CancellingTheCallerEndsAHangingDial) {
  Blackhole hole(io_);
  Dialer dialer = Server();
  // Longer than the 10 seconds the io_context may run, so the dial can finish in time only through
  // the cancellation.
  dialer.dial_timeout = 30s;
  // Two hanging addresses: cancelling must end the whole dial, not just the first attempt with the
  // second then started.
  resolver_->script("hang", {std::vector<Address>{addrOf("127.0.0.1"), addrOf("127.0.0.1")}});
  asio::cancellation_signal cancel;
  std::optional<corvane::Result<Socket>> out;
  // Spawned by hand because Run offers no cancellation slot. The slot bound to the completion
  // token passes the signal down to whatever the coroutine is awaiting.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> { out.emplace(co_await dialer.Dial("hang", hole.port())); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer soon(io_, 100ms);
  // The delay gives the dial time to be waiting in its connect when the signal arrives.
  soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::all); });
  const auto start = std::chrono::steady_clock::now();
  io_.run_for(10s);
  ASSERT_TRUE(out.has_value()) << "the dial was not cancelled";
  // Cancellation must come back as an error result; an exception leaving Dial would have kept out
  // empty and failed the check above.
  EXPECT_FALSE(out->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace rerudad::guard
