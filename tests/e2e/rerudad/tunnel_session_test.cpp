// The tunnel Manager against the fake Corvane service over TLS, in one process: sign-in, routes,
// streams to an echo server, the guard's refusals, every scripted refusal of the service and the
// wall-clock pause.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "fake_service.h"
#include "guard/guard.h"
#include "logging/logger.h"
#include "logging/sink.h"
#include "support.h"
#include "tunnel/manager.h"
#include "tunnelproto/mac.h"

namespace corvane::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Answers "meta.test" with the metadata address and "slow.test", a second later, with loopback;
// every other name fails.
class ScriptedResolver final : public rerudad::guard::Resolver {
 public:
  boost::asio::awaitable<corvane::Result<std::vector<rerudad::guard::Address>>> LookupNetIP(
      std::string host) override {
    if (host == "slow.test") {
      slow_lookups++;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1s);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return std::vector<rerudad::guard::Address>{boost::asio::ip::make_address("127.0.0.1")};
    }
    if (host == "meta.test") {
      co_return std::vector<rerudad::guard::Address>{
          boost::asio::ip::make_address("169.254.169.254")};
    }
    co_return corvane::fail("lookup " + host + ": no such host");
  }
  std::atomic<int> slow_lookups{0};
};

// Counts invalidations and explains a refused upgrade.
class CountingCredential final : public rerudad::snowauth::Credential,
                                 public rerudad::snowauth::Explainer {
 public:
  corvane::Result<rerudad::snowauth::HeaderSet> Header() override {
    return rerudad::snowauth::HeaderSet{{"Authorization", "Bearer front-door"}};
  }
  void Invalidate() override { ++invalidated; }
  std::string Explain(int status) const override {
    return status == 401 ? "check the App URL" : "";
  }
  std::atomic<int> invalidated{0};
};

// A front-door credential whose token exchange hangs until released, as a stalled token server.
class HangingCredential final : public rerudad::snowauth::Credential {
 public:
  corvane::Result<rerudad::snowauth::HeaderSet> Header() override {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return released; });
    return rerudad::snowauth::HeaderSet{};
  }
  void Invalidate() override {}
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool called() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;
};

// A clock whose wall time can jump while its monotonic time runs on.
class JumpClock final : public corvane::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::system_clock::now() + offset_;
  }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
  void jump(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::seconds offset_{0};
};

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = make_ca(dir_.path());
    ASSERT_FALSE(ca_.empty());
    report_ = dir_.path() / "report.jsonl";
  }
  void TearDown() override {
    if (manager_) manager_->Close();
    if (service_) service_->stop();
  }

  void start_service(fake_service::Script s) {
    s.key = kKey;
    s.cert = (ca_ / "server.pem").string();
    s.cert_key = (ca_ / "server.key").string();
    s.report = report_.string();
    service_ = std::make_unique<fake_service::Service>(s);
    std::string error;
    ASSERT_TRUE(service_->start(&error)) << error;
  }

  rerudad::tunnel::Config config() {
    rerudad::tunnel::Config c;
    c.Endpoint = "https://127.0.0.1:" + std::to_string(service_->port()) + "/rerudad-tunnel";
    c.Slot = 5;
    c.Key = kKey;
    c.Version = "0.8.0";
    c.Ceiling = rerudad::policy::NewCeiling(
        5, true, {"127.0.0.1:" + std::to_string(echo_.port()), "meta.test", "192.0.2.2"});
    c.Ceiling.control_host = "127.0.0.1";
    c.Ceiling.control_port = 9;
    auto dialer = std::make_shared<rerudad::guard::Dialer>();
    dialer->resolver = resolver_;
    dialer->loopback_allowed = [](std::string_view, std::uint16_t) { return true; };
    c.Dialer = dialer;
    c.CAFile = (ca_ / "ca.pem").string();
    c.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    c.Audit =
        rerudad::logging::Logger(rerudad::logging::Format::kJson, sink_, corvane::system_clock());
    return c;
  }

  std::string echo_route() const {
    return "R:127.77.5.2:8000:127.0.0.1:" + std::to_string(echo_.port());
  }
  std::string control_route() const { return "R:127.77.5.1:9:127.0.0.1:9"; }

  std::vector<json> logged(const std::string& msg) const {
    std::vector<json> out;
    for (const auto& line : sink_->Lines()) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  std::optional<json> stream_answer(const std::string& route, std::size_t nth = 0) {
    std::optional<json> found;
    eventually([&] {
      std::size_t seen = 0;
      for (auto& e : events(report_, "stream")) {
        if (e.value("route", "") == route && seen++ == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  TempDir dir_;
  std::filesystem::path ca_, report_;
  EchoServer echo_;
  std::shared_ptr<rerudad::logging::MemorySink> sink_ =
      std::make_shared<rerudad::logging::MemorySink>();
  std::unique_ptr<fake_service::Service> service_;
  std::unique_ptr<rerudad::tunnel::Manager> manager_;
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
};

TEST_F(TunnelSession, SignsInDeclaresAndCarries64MiBBothWays) {
  start_service({});
  auto cred = std::make_shared<CountingCredential>();
  auto cfg = config();
  cfg.Credential = cred;
  manager_ = rerudad::tunnel::NewManager(cfg);
  const auto applied = manager_->Apply({control_route(), echo_route(), echo_route()});
  EXPECT_TRUE(applied.refused.empty());
  EXPECT_EQ(applied.held.size() + applied.pending.size(), 2u);  // the repeat is admitted once

  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, echo_route())).has_value(); }));
  const auto upgrades = events(report_, "upgrade");
  ASSERT_FALSE(upgrades.empty());
  EXPECT_EQ(upgrades[0]["headers"].value("Sec-WebSocket-Protocol", ""), "corvane-rerudad.v1");
  EXPECT_EQ(upgrades[0]["headers"].value("Authorization", ""), "Bearer front-door");
  EXPECT_EQ(upgrades[0].value("target", ""), "/rerudad-tunnel");
  const auto auth = events(report_, "auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].value("slot", 0), 5);
  EXPECT_EQ(auth[0].value("key_id", ""), rerudad::tunnelproto::KeyID(kKey));
  EXPECT_EQ(auth[0].value("version", ""), "0.8.0");
  EXPECT_EQ(auth[0].value("lane", -1), 0);
  const auto declares = events(report_, "declare");
  ASSERT_FALSE(declares.empty());
  EXPECT_EQ(declares[0]["routes"], json::array({control_route(), echo_route()}));
  ASSERT_EQ(logged("signed in to Corvane").size(), 1u);
  EXPECT_EQ(logged("signed in to Corvane")[0].value("logger", ""), "");  // the audit child adds it

  const int fd = connect_loopback(*port);
  ASSERT_GE(fd, 0);
  const auto r = pump(fd, 64u << 20);
  ::close(fd);
  EXPECT_EQ(r.sent, 64u << 20);
  EXPECT_EQ(r.received, r.sent);
  EXPECT_EQ(r.mismatch, std::nullopt) << "first wrong byte at " << r.mismatch.value_or(0);
  ASSERT_TRUE(eventually([&] { return !logged("stream").empty(); }));
  const auto line = logged("stream")[0];
  EXPECT_EQ(line.value("route", ""), echo_route());
  EXPECT_EQ(line.value("address", ""), "127.0.0.1:" + std::to_string(echo_.port()));
  EXPECT_TRUE(line.value("allowed", false));
  EXPECT_TRUE(manager_->SignedIn());
}

TEST_F(TunnelSession, CloseEndsAHangingTokenExchangeWithin2s) {
  start_service({});
  auto cred = std::make_shared<HangingCredential>();
  auto cfg = config();
  cfg.Credential = cred;
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route(), echo_route()});
  ASSERT_TRUE(cred->called());
  auto closing = std::async(std::launch::async, [&] { manager_->Close(); });
  const bool closed = closing.wait_for(2s) == std::future_status::ready;
  cred->release();  // lets the exchange end whatever happened, so the test never hangs
  closing.wait();
  EXPECT_TRUE(closed) << "Close waited for the token exchange";
  manager_.reset();
  EXPECT_TRUE(events(report_, "upgrade").empty());
}

TEST_F(TunnelSession, TheEndpointsPasswordIsInNoLine) {
  start_service({});
  auto cfg = config();
  cfg.Endpoint =
      "https://op:hunter2@127.0.0.1:" + std::to_string(service_->port()) + "/rerudad-tunnel";
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route(), echo_route()});
  ASSERT_TRUE(eventually([&] { return !logged("signed in to Corvane").empty(); }));
  EXPECT_EQ(logged("signed in to Corvane")[0].value("endpoint", ""),
            "https://op:xxxxx@127.0.0.1:" + std::to_string(service_->port()) + "/rerudad-tunnel");
  manager_->Close();
  // An error that quotes the endpoint is masked too.
  cfg.Endpoint = "ftp://op:hunter2@127.0.0.1/rerudad-tunnel";
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route()});
  ASSERT_TRUE(eventually([&] { return !logged("tunnel session ended; reconnecting").empty(); }));
  EXPECT_EQ(
      logged("tunnel session ended; reconnecting")[0].value("error", ""),
      "CORVANE_ENDPOINT must be an https:// URL, got \"ftp://op:xxxxx@127.0.0.1/rerudad-tunnel\"");
  manager_->Close();
  for (const auto& line : sink_->Lines())
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(TunnelSession, ForbiddenAndUnknownDestinationsAreRefused) {
  start_service({});
  auto cfg = config();
  manager_ = rerudad::tunnel::NewManager(cfg);
  const std::string meta = "R:127.77.5.3:80:meta.test:80";
  const std::string literal = "R:127.77.5.4:80:169.254.169.254:80";
  const std::string google = "R:127.77.5.5:80:metadata.google.internal:80";
  const std::string unlisted = "R:127.77.5.6:80:192.0.2.77:80";
  const auto applied = manager_->Apply({control_route(), meta, literal, google, unlisted});
  // Admission stops the literal and the metadata name before anything is declared.
  ASSERT_EQ(applied.refused.size(), 3u);
  EXPECT_EQ(applied.refused[0].spec, literal);
  EXPECT_EQ(applied.refused[0].reason, "destination is a metadata or link-local address");
  EXPECT_EQ(applied.refused[1].spec, google);
  EXPECT_EQ(applied.refused[2].reason, "destination not in ALLOWED_DESTINATIONS");

  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, meta)).has_value(); }));
  const int fd = connect_loopback(*port);
  ASSERT_GE(fd, 0);
  auto answer = stream_answer(meta);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("answer", ""), "refused");
  EXPECT_EQ(answer->value("reason", ""), "blocked");
  ASSERT_TRUE(eventually([&] { return !logged("stream refused").empty(); }));
  const auto line = logged("stream refused")[0];
  EXPECT_EQ(line.value("reason", ""), "blocked");
  EXPECT_EQ(line.value("detail", ""),
            "destination is forbidden: meta.test resolves to 169.254.169.254");
}

TEST_F(TunnelSession, DesktopNeverReachesThisComputer) {
  start_service({});
  auto cfg = config();
  cfg.Ceiling.desktop = true;
  auto dialer = std::make_shared<rerudad::guard::Dialer>();
  rerudad::guard::Desktop desktop;
  desktop.control_port = 9;
  desktop.local_addrs = [] {
    return corvane::Result<std::vector<rerudad::guard::Address>>(
        std::vector<rerudad::guard::Address>{boost::asio::ip::make_address("192.0.2.2")});
  };
  dialer->desktop = desktop;
  cfg.Dialer = dialer;
  manager_ = rerudad::tunnel::NewManager(cfg);
  const std::string own = "R:127.77.5.7:80:192.0.2.2:80";
  manager_->Apply({control_route(), own});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, own)).has_value(); }));
  const int fd = connect_loopback(*port);
  auto answer = stream_answer(own);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("reason", ""), "blocked");
}

TEST_F(TunnelSession, OpenForAnUndeclaredRouteIsRefused) {
  fake_service::Script s;
  s.open_route = "R:127.77.5.9:1:10.0.0.1:1";
  start_service(s);
  manager_ = rerudad::tunnel::NewManager(config());
  manager_->Apply({control_route(), echo_route()});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, echo_route())).has_value(); }));
  const int fd = connect_loopback(*port);
  auto answer = stream_answer(s.open_route);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("reason", ""), "not_declared");
}

TEST_F(TunnelSession, LateOpenIsDroppedWithoutAnAnswer) {
  fake_service::Script s;
  s.delay_open_ms = 1500;
  start_service(s);
  auto cfg = config();
  cfg.OpenTimeout = 200ms;
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route(), echo_route()});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, echo_route())).has_value(); }));
  const int fd = connect_loopback(*port);
  ASSERT_TRUE(eventually([&] { return !logged("stream refused").empty(); }));
  EXPECT_EQ(logged("stream refused")[0].value("reason", ""),
            "malformed open: i/o deadline reached");
  auto answer = stream_answer(echo_route());
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("answer", ""), "none");
}

TEST_F(TunnelSession, StreamsBeyondTheRouteLimitAreRefusedUntilOneEnds) {
  // The service, the connector and the echo server share this process: four descriptors a stream.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2048) GTEST_SKIP() << "too few file descriptors: " << files.rlim_cur;

  start_service({});
  manager_ = rerudad::tunnel::NewManager(config());
  manager_->Apply({control_route(), echo_route()});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, echo_route())).has_value(); }));
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) held.push_back(connect_loopback(*port));
  auto last = stream_answer(echo_route(), 255);
  ASSERT_TRUE(last);
  const auto opened = events(report_, "stream");
  EXPECT_TRUE(std::all_of(opened.begin(), opened.end(),
                          [](const json& e) { return e.value("answer", "") == "opened"; }));

  const int over = connect_loopback(*port);
  auto refused = stream_answer(echo_route(), 256);
  ::close(over);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("answer", ""), "refused");
  EXPECT_EQ(refused->value("reason", ""), "too_many_streams");

  // A stream that ends gives its place back.
  ::close(held.back());
  held.pop_back();
  std::optional<json> again;
  ASSERT_TRUE(eventually([&] {
    const auto n = events(report_, "stream").size();
    const int fd = connect_loopback(*port);
    again = stream_answer(echo_route(), n);
    ::close(fd);
    return again && again->value("answer", "") == "opened";
  }));
  for (int fd : held) ::close(fd);
}

TEST_F(TunnelSession, ARouteWithdrawnWhileItsDestinationIsDialedIsRefused) {
  start_service({});
  auto cfg = config();
  cfg.Ceiling.allowed.push_back("slow.test");
  manager_ = rerudad::tunnel::NewManager(cfg);
  const std::string slow = "R:127.77.5.7:80:slow.test:" + std::to_string(echo_.port());
  manager_->Apply({control_route(), slow});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, slow)).has_value(); }));
  const int fd = connect_loopback(*port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return resolver_->slow_lookups > 0; }));
  manager_->Apply({control_route()});
  auto answer = stream_answer(slow);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("answer", ""), "refused");
  EXPECT_EQ(answer->value("reason", ""), "dial_failed");
}

TEST_F(TunnelSession, ClosingTellsTheServiceWithGoAway) {
  start_service({});
  manager_ = rerudad::tunnel::NewManager(config());
  manager_->Apply({control_route(), echo_route()});
  ASSERT_TRUE(eventually([&] { return listen_port(report_, echo_route()).has_value(); }));
  ASSERT_TRUE(manager_->SignedIn());
  manager_->Close();
  manager_.reset();  // the service sees the session end once the connection is gone
  ASSERT_TRUE(eventually([&] { return !events(report_, "session_end").empty(); }));
  EXPECT_TRUE(events(report_, "session_end")[0].value("go_away", false));
}

TEST_F(TunnelSession, WithdrawingARouteEndsItsStreams) {
  start_service({});
  manager_ = rerudad::tunnel::NewManager(config());
  manager_->Apply({control_route(), echo_route()});
  std::optional<int> port;
  ASSERT_TRUE(eventually([&] { return (port = listen_port(report_, echo_route())).has_value(); }));
  const int fd = connect_loopback(*port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ping", 4), 4);
  char buf[16];
  ASSERT_EQ(::read(fd, buf, sizeof buf), 4);  // the stream is up
  manager_->Apply({control_route()});
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);  // ended, not timed out after data
  ::close(fd);
  EXPECT_TRUE(manager_->Refused().empty());
}

TEST_F(TunnelSession, RefusedRouteIsDeclaredAgainOnAGrowingWait) {
  fake_service::Script s;
  const std::string refused = echo_route();
  s.refuse_routes[refused] = "route_limit";
  start_service(s);
  auto cfg = config();
  cfg.RefusedRetry = 100ms;
  cfg.RefusedMaxRetry = 400ms;
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route(), refused});
  ASSERT_TRUE(eventually([&] { return manager_->Refused().contains(refused); }));
  // Signed in now, so Apply waits for the service's answer to its own list.
  const auto applied = manager_->Apply({control_route(), refused});
  ASSERT_EQ(applied.refused.size(), 1u);
  EXPECT_EQ(applied.refused[0].reason, "route_limit");
  EXPECT_EQ(applied.held, std::vector<std::string>{control_route()});
  EXPECT_EQ(manager_->Refused().at(refused), "route_limit");
  ASSERT_TRUE(eventually([&] { return events(report_, "declare").size() >= 5; }));
  const auto lines = logged("Corvane refused route; backing off");
  ASSERT_GE(lines.size(), 3u);
  std::vector<std::string> waits;
  for (const auto& l : lines) waits.push_back(l.value("retry_in", ""));
  // Logged when the wait changes, so it falls silent at the cap.
  EXPECT_EQ(waits, (std::vector<std::string>{"100ms", "200ms", "400ms"}));
  EXPECT_EQ(lines[0].value("error", ""), "Corvane refused route: route_limit");
}

TEST_F(TunnelSession, WallClockJumpEndsTheSessionAndRedials) {
  start_service({});
  JumpClock clock;
  auto cfg = config();
  cfg.Clock = &clock;
  cfg.KeepAlive = 100ms;
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route()});
  ASSERT_TRUE(eventually([&] { return logged("signed in to Corvane").size() == 1; }));
  clock.jump(120s);
  ASSERT_TRUE(eventually([&] {
    return !logged(
                "tunnel session resumed after a pause; "
                "reconnecting")
                .empty();
  }));
  EXPECT_EQ(logged("tunnel session resumed after a pause; reconnecting")[0].value("paused", ""),
            "2m0s");
  ASSERT_TRUE(eventually([&] { return logged("signed in to Corvane").size() == 2; }));
}

struct Refusal {
  const char* name;
  std::function<void(fake_service::Script&)> script;
  std::string error;
  std::string retry_in;
  std::string level = "WARN";
};

class ServiceRefusals : public TunnelSession, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ServiceRefusals, EndTheSessionWithTheRightErrorAndWait) {
  const Refusal& c = GetParam();
  fake_service::Script s;
  c.script(s);
  start_service(s);
  auto cred = std::make_shared<CountingCredential>();
  auto cfg = config();
  cfg.Credential = cred;
  manager_ = rerudad::tunnel::NewManager(cfg);
  manager_->Apply({control_route()});
  ASSERT_TRUE(eventually([&] { return !logged("tunnel session ended; reconnecting").empty(); }));
  const auto line = logged("tunnel session ended; reconnecting")[0];
  EXPECT_EQ(line.value("error", ""), c.error);
  EXPECT_EQ(line.value("retry_in", ""), c.retry_in);
  EXPECT_EQ(line.value("level", ""), c.level);
  const bool key = c.error.starts_with("Corvane refused the tunnel key");
  EXPECT_EQ(logged(std::string("Corvane refused this Rerudad's tunnel key: RERUDAD_TUNNEL_KEY (on "
                               "a self-hosted Corvane, the key in RERUDAD_TUNNEL_AUTH) is not the "
                               "key Corvane last issued this Rerudad, because a newer one was "
                               "issued or it was revoked, or RERUDAD_SLOT is not this Rerudad's "
                               "slot. Issue a new key on Corvane's Rerudads page (Install, then "
                               "New tunnel key), set RERUDAD_TUNNEL_KEY to it and restart the "
                               "Rerudad; retrying meanwhile"))
                .size(),
            key ? 1u : 0u);
  const bool refused_upgrade = c.error.find("refused the connection") != std::string::npos;
  EXPECT_EQ(cred->invalidated.load() > 0, refused_upgrade);
  manager_->Close();  // during the back-off wait: returns at once
  EXPECT_FALSE(manager_->SignedIn());
}

const std::string kWrong = "the tunnel endpoint does not speak corvane-rerudad.v1";
const std::string kKeyErr = "Corvane refused the tunnel key";

INSTANTIATE_TEST_SUITE_P(
    Scripted, ServiceRefusals,
    ::testing::Values(
        Refusal{"KeyRefused", [](auto& s) { s.refuse_code = "key_refused"; },
                kKeyErr + ": sign-in refused: key_refused", "30s"},
        Refusal{"UnknownSlot", [](auto& s) { s.refuse_code = "unknown_slot"; },
                kKeyErr + ": sign-in refused: unknown_slot", "30s"},
        Refusal{"UnsupportedVersion",
                [](auto& s) {
                  s.refuse_code = "unsupported_version";
                  s.refused_min_proto = 2;
                  s.refused_max_proto = 3;
                },
                kWrong + ": sign-in refused: Corvane accepts protocol versions 2 to 3, this "
                         "Rerudad speaks 1",
                "30s"},
        Refusal{"UnsupportedLane", [](auto& s) { s.refuse_code = "unsupported_lane"; },
                kWrong + ": sign-in refused: unsupported_lane", "30s"},
        Refusal{"RerudadsOffInPlaceOfHello",
                [](auto& s) {
                  s.refuse_hello = true;
                  s.refuse_code = "rerudads_off";
                },
                kWrong + ": sign-in refused: rerudads_off", "30s"},
        Refusal{"UnlistedCode", [](auto& s) { s.refuse_code = "maintenance"; },
                "sign-in refused: maintenance", "1s"},
        Refusal{"Http401", [](auto& s) { s.http_status = 401; },
                "the tunnel endpoint refused the connection (HTTP 401): check the App URL", "30s"},
        Refusal{"Http403", [](auto& s) { s.http_status = 403; },
                "the tunnel endpoint refused the connection (HTTP 403)", "30s"},
        Refusal{"Http302", [](auto& s) { s.http_status = 302; },
                "the tunnel endpoint refused the connection (HTTP 302)", "30s"},
        Refusal{"Http400", [](auto& s) { s.http_status = 400; },
                kWrong + ": the upgrade was refused with HTTP 400; Corvane must run the native "
                         "tunnel, which Rerudad 0.7.0 requires",
                "30s"},
        Refusal{"Http404", [](auto& s) { s.http_status = 404; },
                "websocket: bad handshake (HTTP 404 Not Found)", "1s"},
        Refusal{"WrongSubprotocol", [](auto& s) { s.subprotocol = "chat"; },
                kWrong + ": the endpoint selected subprotocol \"chat\"", "30s"},
        Refusal{"NoSubprotocol", [](auto& s) { s.subprotocol = ""; },
                kWrong + ": the endpoint selected subprotocol \"\"", "30s"},
        Refusal{"BadMac", [](auto& s) { s.bad_mac = true; },
                "the tunnel endpoint did not prove it holds this Rerudad's key: its WELCOME "
                "carries a MAC this Rerudad's key did not make; check CORVANE_ENDPOINT is your "
                "Corvane",
                "30s", "ERROR"},
        Refusal{"HelloVersionsWithoutOurs", [](auto& s) { s.min_proto = s.max_proto = 2; },
                kWrong + ": Corvane speaks protocol versions 2 to 2, this Rerudad speaks 1; "
                         "upgrade the Rerudad or Corvane so they share one",
                "30s"},
        Refusal{"TextAfterWelcome", [](auto& s) { s.text_after_welcome = true; },
                "tunnel session closed: protocol error: a text message after WELCOME", "1s"},
        Refusal{"OversizedData", [](auto& s) { s.oversized_data = true; },
                "tunnel session closed: protocol error: DATA frame of 40000 bytes exceeds 32768",
                "1s"},
        Refusal{"GoawayKeyRotated", [](auto& s) { s.goaway = "key_rotated"; },
                kKeyErr + ": Corvane ended the session: key_rotated", "30s"},
        Refusal{"GoawaySuperseded", [](auto& s) { s.goaway = "superseded"; },
                "Corvane ended the session: superseded", "1s"},
        Refusal{"CloseWithReason", [](auto& s) { s.close_reason = "going home"; },
                "Corvane ended the session: going home", "1s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelSession, GoawayReasonsAreLoggedAsTheyMean) {
  struct Case {
    std::string reason, msg, level;
  } cases[] = {
      {"superseded",
       "Corvane ended this tunnel session: another Rerudad with the same RERUDAD_SLOT signed in "
       "(superseded). Two installs share this slot; stop the other one or give each its own slot",
       "WARN"},
      {"key_rotated",
       "Corvane ended this tunnel session: this Rerudad's tunnel key was rotated "
       "or revoked",
       "WARN"},
      {"maintenance", "Corvane is ending this tunnel session", "INFO"},
  };
  for (const auto& c : cases) {
    fake_service::Script s;
    s.goaway = c.reason;
    start_service(s);
    manager_ = rerudad::tunnel::NewManager(config());
    manager_->Apply({control_route()});
    ASSERT_TRUE(eventually([&] { return !logged(c.msg).empty(); })) << c.reason;
    EXPECT_EQ(logged(c.msg)[0].value("level", ""), c.level);
    EXPECT_EQ(logged(c.msg)[0].value("reason", ""), c.reason);
    manager_->Close();
    service_->stop();
  }
}

TEST_F(TunnelSession, NothingIsDialedWithoutAnAdmittedRoute) {
  start_service({});
  manager_ = rerudad::tunnel::NewManager(config());
  const auto applied = manager_->Apply({"bogus"});
  EXPECT_EQ(applied.refused.size(), 1u);
  EXPECT_EQ(applied.refused[0].reason, "not a reverse remote");
  manager_->Apply({});
  manager_->Close();
  EXPECT_TRUE(events(report_, "upgrade").empty());
}

}  // namespace
}  // namespace corvane::e2e
