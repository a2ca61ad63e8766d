// The control API over real loopback sockets: an in-process server on an ephemeral port and a
// client that computes each request MAC and checks every proof.
#include "control/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "control/mac.h"
#include "control/testing/control_client.h"
#include "corvane/common/atomic_file.h"

namespace rerudad::control {
namespace {

using nlohmann::json;
using testing::Call;
using testing::ControlClient;
namespace fs = std::filesystem;

// Both ends share these bytes: `start` gives them to the server as `ProofKey` and the clients sign
// with them, so MACs and proofs agree unless a test passes another key on purpose.
const std::string kKey = "wire-tunnel-key-0123456789abcdefghijkl";
// No test posts this route, yet the tests expect it first in the applied and held lists, ahead of
// whatever was posted.
constexpr char kControl[] = "R:127.77.5.1:9000:127.0.0.1:9000";

// Knows `team/db` and nothing else. The failure text carries the requested name, which the
// endpoint test looks for in its 502 answer to `team/none`.
class OneSecret final : public secrets::Source {
 public:
  corvane::Result<std::string> Get(std::string_view name) override {
    if (name == "team/db") return std::string("hunter2");
    return corvane::fail("no secret named " + std::string(name));
  }
  std::string Kind() const override { return "local-file (evaluation only)"; }
};

// The address is zeroed, so `bind` asks for port 0 and the kernel picks a free port; `getsockname`
// then reads back which one. The caller owns the returned descriptor, and `start` hands it on to
// `HttpServer`.
int listenLoopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string spec(int n) { return "R:127.77.5." + std::to_string(2 + n) + ":5432:db.internal:5432"; }

// Runs a real server over a state directory of its own. `start` builds store, routes and server
// and serves on a second thread; `stop` undoes that and leaves the directory, so a test can call
// `start` again to act out a restart.
class WireTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart. The removal clears what an earlier process
  // with the same id may have left, which would otherwise be restored as saved routes.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rerudad-wire-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  // The server must be down before its state directory goes away. `stop` does nothing when the
  // test has already shut the server down and reset it.
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  // Used both for the server's settings and for restoring saved routes, so a restart judges the
  // saved specs by the same limits.
  policy::Ceiling ceiling() const {
    policy::Ceiling c = policy::NewCeiling(5, true, {"db.internal:5432"});
    c.control_host = "127.0.0.1";
    c.control_port = 9000;
    return c;
  }

  // Saved routes are restored into `routes_` before the server exists, so no request sees an empty
  // route list first. The socket is already listening when the serving thread starts, so a client
  // may connect as soon as this returns.
  void start(HttpLimits limits = {}) {
    Server::Parts p;
    p.settings.Version = "0.8.0";
    p.settings.ProofKey = kKey;
    p.settings.Slot = 5;
    p.settings.Capabilities = {"tunnel", "secrets", "tokens"};
    p.settings.Ceiling = ceiling();
    p.settings.SecretPrefix = "team/";
    p.settings.RoleARNs = {"arn:aws:iam::1:role/ok"};
    store_ = std::make_shared<state::Store>(dir_.string(), logger());
    // Stands in for the tunnel by recording the specs it is told to apply. `jitter` takes
    // `applied_mu_` itself, so the sleep has to come before the lock below: a `std::mutex` locked
    // twice by one thread is undefined behaviour.
    routes_ = std::make_shared<Routes>([this](const std::vector<std::string>& specs) {
      // A tunnel answer takes a while and reorders concurrent updates.
      std::this_thread::sleep_for(std::chrono::microseconds(jitter()));
      std::lock_guard lock(applied_mu_);
      // Replaces the whole list, so `applied_` shows the call that finished last.
      applied_ = specs;
    });
    routes_->Init(state::Restore(*store_, logger(), ceiling()));
    p.routes = routes_;
    p.store = store_;
    p.secrets = std::make_shared<OneSecret>();
    // Lookups fail without touching the network. A route check for an allowed host still answers
    // 200 and reports the failure as `dns_error`.
    p.probe.resolve = [](const std::string& h) -> corvane::Result<std::vector<guard::Address>> {
      return corvane::fail("lookup " + h + ": no such host");
    };
    p.audit = logger();
    const int fd = listenLoopback(&port_);
    http_ = std::make_unique<HttpServer>(std::make_shared<Server>(std::move(p)), fd, limits);
    // `Serve` blocks, so it gets its own thread. That thread writes `served_`, which may be read
    // only after the join.
    serving_ = std::thread([this] { served_ = http_->Serve(); });
  }
  // The order matters: `Shutdown` makes `Serve` return, the join waits for that and publishes
  // `served_`, and only then may the server be destroyed. The early return makes a second call
  // harmless.
  void stop() {
    if (!http_) return;
    EXPECT_TRUE(http_->Shutdown(std::chrono::seconds(5)));
    serving_.join();
    EXPECT_TRUE(served_.has_value());
    http_.reset();
  }
  logging::Logger logger() const {
    return logging::Logger(logging::Format::kJson, sink_, corvane::system_clock());
  }
  // Draws 0 to 3000 microseconds, so an apply sleeps for at least 3 ms at most. The generator is
  // not thread-safe and handler threads share it, hence the lock.
  int jitter() {
    std::lock_guard lock(applied_mu_);
    return std::uniform_int_distribution<int>(0, 3000)(rng_);
  }

  // Sends raw bytes on a new connection and reads until the server closes it.
  std::string rawExchange(const std::string& bytes) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // After ten seconds without data `recv` fails and the read loop ends, so a server that never
    // closes gives a failed expectation and not a hung test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Empty input means a client that connects and stays silent.
    if (!bytes.empty())
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    ::close(fd);
    return out;
  }

  fs::path dir_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<Routes> routes_;
  // Guards `applied_` and `rng_`, which handler threads use while the test thread reads.
  std::mutex applied_mu_;
  std::vector<std::string> applied_;
  std::mt19937 rng_{42};
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
  corvane::Result<void> served_;
};

TEST_F(WireTest, EveryEndpointAnswersWithAVerifiedProof) {
  start();
  ControlClient client(port_, kKey);
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* body_part;
  } cases[] = {
      {"GET", "/health", "", 200, R"("ok":true)"},
      {"GET", "/route-check?host=db.internal&port=5432", "", 200, R"("dns_error":"lookup)"},
      {"GET", "/route-check?host=evil.example&port=1", "", 403, R"("refusal":"not_allowed")"},
      {"GET", "/route-check?port=70000", "", 400, "port must be a number"},
      {"GET", "/secret/team/db", "", 200, R"({"value":"hunter2"})"},
      {"GET", "/secret/team/none", "", 502, "no secret named team/none"},
      {"GET", "/secret/ops/db", "", 403, "secret not allowed by Rerudad policy"},
      {"POST", "/policy", R"({"remotes":[")" + spec(0) + R"("]})", 200, R"("reconnected":false)"},
      {"POST", "/policy", "{", 400, "policy must be"},
      {"POST", "/token/aws", R"({"role_arn":"arn:aws:iam::1:role/no"})", 403, "role not allowed"},
      {"POST", "/token/aws", R"({"role_arn":"arn:aws:iam::1:role/ok"})", 502, "sts: "},
      {"POST", "/token/aws", "", 400, "request must be"},
      {"DELETE", "/policy", "", 404, "not found"},
  };
  // One client sends the cases in order, and refusals must carry a valid proof just as successes
  // do.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Call call;
    call.method = c.method;
    call.target = c.target;
    call.body = c.body;
    auto reply = client.Send(call);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.body_part), std::string::npos) << reply->body;
    EXPECT_TRUE(reply->proof_ok) << reply->proof.value_or("<no proof>");
    EXPECT_EQ(reply->headers["Content-Type"], "application/json");
  }
  // The malformed policy was posted after the good one, so this also shows that a refused body
  // leaves the applied routes alone.
  EXPECT_EQ(applied_, (std::vector<std::string>{kControl, spec(0)}));
  // The secret went out in an answer above but must not reach the log.
  EXPECT_EQ(sink_->Text().find("hunter2"), std::string::npos);
}

TEST_F(WireTest, DoorsReplayAndForgedMacs) {
  start();
  ControlClient client(port_, kKey);
  struct Case {
    const char* name;
    Call call;
    int status;
    const char* error;
    bool proof;
  } cases[] = {
      {"foreign host",
       {.host = "attacker.example:9000"},
       403,
       "the control API answers only on its loopback address",
       false},
      {"browser",
       {.extra_headers = {{"Origin", "http://127.0.0.1:9000"}}},
       403,
       "the control API does not answer browsers",
       false},
      {"form post",
       {.method = "POST", .target = "/policy", .content_type = "text/plain"},
       415,
       "the control API takes application/json",
       false},
      {"odd challenge", {.challenge = std::string(33, 'a')}, 401, kNotAuthenticated.data(), false},
      {"forged mac", {.mac = "v1=" + std::string(64, '0')}, 401, kNotAuthenticated.data(), true},
      {"no mac", {.mac = ""}, 401, kNotAuthenticated.data(), true},
  };
  // The `proof` column splits the refusals: a bad host, origin, content type or challenge is
  // answered without a proof, while a wrong or absent MAC after a well-formed challenge still gets
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.Send(c.call);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    // Compares the whole body, so an extra field in a refusal would fail the test.
    EXPECT_EQ(json::parse(reply->body), json({{"error", c.error}}));
    EXPECT_EQ(reply->proof.has_value(), c.proof);
    if (c.proof) EXPECT_TRUE(reply->proof_ok);
  }

  // The challenge is fixed here so that both sends carry the same one. The second goes through
  // another client, which shows that used challenges are remembered across connections.
  Call once{.challenge = testing::RandomChallenge()};
  auto first = client.Send(once);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  ControlClient other(port_, kKey);
  auto replay = other.Send(once);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->status, 401);
  EXPECT_EQ(json::parse(replay->body), json({{"error", "request challenge was already used"}}));
  EXPECT_TRUE(replay->proof_ok);

  // The client answers 401 to a proof made with another key.
  ControlClient wrong_key(port_, std::string(40, 'w'));
  // The server keeps using `kKey`, so the mismatch shows in both directions: it refuses the MAC,
  // and its proof does not verify under the client's key.
  auto forged = wrong_key.Send({});
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->status, 401);
  EXPECT_FALSE(forged->proof_ok);
}

TEST_F(WireTest, ARequestWithTwoHostHeadersIsRefused) {
  start();
  // Only one Host is checked, so a second one could carry whatever a proxy or browser reads.
  for (const char* hosts : {"Host: 127.0.0.1\r\nHost: attacker.example\r\n",
                            "Host: attacker.example\r\nHost: 127.0.0.1\r\n",
                            "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"}) {
    SCOPED_TRACE(hosts);
    // The request carries no MAC, yet 400 is expected and not 401, so the Host count is judged
    // before authentication. The last case repeats an allowed host, so the count alone is enough
    // to refuse.
    const std::string answer = rawExchange(
        std::string("GET /health HTTP/1.1\r\n") + hosts + std::string(kChallengeHeader) + ": " +
        testing::RandomChallenge() + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_NE(answer.find(R"({"error":"a request carries one Host header"})"), std::string::npos)
        << answer;
  }
  ControlClient client(port_, kKey);
  auto one = client.Send({});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->status, 200);
}

// A loopback client socket, connected (the kernel completes it before any accept).
int connectTo(std::uint16_t port) {
  // The caller closes the descriptor; -1 means the connection failed. The receive timeout set
  // below bounds later reads such as the one in `closedUnanswered`.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closed `fd` without answering.
bool closedUnanswered(int fd) {
  char b;
  // Zero is an orderly close. A byte of data, a reset or the ten-second timeout all give false.
  return ::recv(fd, &b, 1, 0) == 0;
}

TEST_F(WireTest, ConnectionsBeyondTheCapAreClosedAtOnceAndServingGoesOn) {
  HttpLimits limits;
  limits.max_connections = 16;
  start(limits);
  // Idle connections until one is closed unanswered: the cap is then full of idle ones.
  std::vector<int> idle;
  bool full = false;
  // Each open connection costs one 50 ms poll, so 16 take about 0.8 s, well inside the default 10
  // s head limit that would otherwise start closing them. The bound of 200 rounds stops the loop
  // if the cap never bites.
  for (int round = 0; round < 200 && !full; ++round) {
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // A poll that times out returns 0, which means the server kept the connection. Only a readable
    // socket that then reads zero bytes counts as turned away.
    full = ::poll(&p, 1, 50) == 1 && closedUnanswered(fd);
    if (full) {
      ::close(fd);
    } else {
      idle.push_back(fd);
    }
  }
  ASSERT_TRUE(full);
  // Fewer would mean that the cap took effect too early.
  EXPECT_GE(idle.size(), 16u);
  for (int i = 0; i < 50; ++i) {
    const int extra = connectTo(port_);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedUnanswered(extra)) << "connection " << i << " beyond the cap";
    ::close(extra);
  }
  for (int fd : idle) ::close(fd);
  ControlClient client(port_, kKey);
  // Starts as a failure so that the loop below sends at least once.
  corvane::Result<testing::Reply> reply = corvane::fail("not sent");
  // The idle ones end as the server notices their close.
  for (int i = 0; i < 100 && !(reply && reply->status == 200); ++i) reply = client.Send({});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->proof_ok);
}

TEST_F(WireTest, AFullDescriptorTableNeverEndsTheServer) {
  std::mutex mu;
  std::condition_variable cv;
  bool out_of_fds = false;
  HttpLimits limits;
  limits.accept_backoff = std::chrono::milliseconds(20);
  // Runs on an I/O thread, so the flag is set under `mu` and the waiting test thread is woken.
  limits.on_accept_error = [&](const boost::system::error_code& ec) {
    std::lock_guard lock(mu);
    if (ec == boost::system::errc::too_many_files_open) out_of_fds = true;
    cv.notify_all();
  };
  start(limits);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The client's socket is made first, then the table is closed to new descriptors, then it
  // connects: the server's accept needs one more descriptor than there is.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  timeval tv{10, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // `dup` returns the lowest free number, and the soft limit is one above the highest number
  // allowed. If it returns 12, a limit of 12 permits 0 to 11, which are all taken, so the next
  // descriptor cannot be opened.
  const int probe = ::dup(waiting);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  bool saw = false;
  {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const int connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::unique_lock lock(mu);
    // The result is kept and asserted only after the limit is restored; leaving the test here
    // would starve everything that runs later in the process. The predicate also covers an error
    // that arrived before the wait began.
    saw = connected == 0 && cv.wait_for(lock, std::chrono::seconds(10), [&] { return out_of_fds; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  ASSERT_TRUE(saw) << "the accept never ran out of descriptors";
  // Descriptors are back: the waiting connection is accepted and served, and so are new ones.
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(waiting, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(waiting);
  // The request has no challenge or MAC, so 401 is the expected answer, and it proves that the
  // waiting connection was accepted and handled.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  ControlClient client(port_, kKey);
  auto reply = client.Send({});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->proof_ok);
}

TEST_F(WireTest, BodiesOverOneMebibyteAreRefusedAndEndTheConnection) {
  start();
  ControlClient client(port_, kKey);
  // A body of exactly `kMaxBody` bytes is still accepted, so the limit is inclusive.
  auto reply =
      client.Send({.method = "POST", .target = "/policy", .body = std::string(kMaxBody, ' ')});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->proof_ok);
  // One byte over tests the boundary; 4 MiB leaves far more unread. The `Connection` check after
  // the loop looks at the reply to the larger one.
  for (std::size_t size : {kMaxBody + 1, std::size_t{4} << 20}) {
    reply = client.Send({.method = "POST", .target = "/policy", .body = std::string(size, ' ')});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(reply->proof_ok);
  }
  EXPECT_EQ(reply->headers["Connection"], "close") << "the rest of the body was never read";
  EXPECT_TRUE(client.Send({}).has_value()) << "a new connection serves again";
}

// Both limits are cut to fractions of a second. The defaults are 10 s for the head and 30 s for
// the body, so finishing within 5 s shows that the configured values are in force.
TEST_F(WireTest, SilentAndTricklingClientsAreCutOff) {
  HttpLimits limits;
  limits.header = std::chrono::milliseconds(200);
  limits.body = std::chrono::milliseconds(300);
  start(limits);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rawExchange(""), "") << "a connection that sends nothing is closed";

  const std::string challenge = testing::RandomChallenge();
  // Promises 100 bytes and sends 5, so the body read waits for 95 that never come. The MAC is
  // bogus too, but the timeout is reported first, as 400 and not 401.
  const std::string head =
      "POST /policy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 100\r\n"
      "X-Rerudad-Challenge: " +
      challenge +
      "\r\n"
      "X-Rerudad-Request-Mac: v1=00\r\n\r\n{\"rem";
  const std::string answer = rawExchange(head);
  EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"error":"request body: read timed out"})"), std::string::npos)
      << answer;
  // The challenge arrived with the head, so even this answer can be proved.
  EXPECT_NE(answer.find("X-Rerudad-Proof: v1="), std::string::npos) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(WireTest, ConcurrentPoliciesLeaveTheSavedFileEqualToTheAppliedRoutes) {
  start();
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> posters;
    for (int t = 0; t < 6; ++t) {
      posters.emplace_back([this, round, t] {
        ControlClient client(port_, kKey);
        std::vector<std::string> specs;
        // Each poster owns four spec numbers, so lists from different posters never overlap and a
        // mixture would show. In round 2, poster 1 sends (2 + 1) % 4 + 1 = 4 specs, `spec(4)` to
        // `spec(7)`.
        for (int i = 0; i <= (round + t) % 4; ++i) specs.push_back(spec(t * 4 + i));
        auto reply = client.Send(
            {.method = "POST", .target = "/policy", .body = json{{"remotes", specs}}.dump()});
        EXPECT_TRUE(reply.has_value() && reply->status == 200 && reply->proof_ok);
      });
    }
    for (auto& p : posters) p.join();
    // Every poster has its answer by now. Which policy won is left open; the file, the held routes
    // and the applied routes must agree on the same one.
    const auto saved = json::parse(corvane::files::read_file(dir_ / "policy.json").value());
    const auto held = routes_->Held();
    std::lock_guard lock(applied_mu_);
    EXPECT_EQ(saved["remotes"].get<std::vector<std::string>>(), applied_) << "round " << round;
    EXPECT_EQ(held, applied_);
  }
}

TEST_F(WireTest, PostedRoutesAreRestoredAfterARestart) {
  start();
  // The last spec's target is not in `ceiling`. The post still answers 200, but the spec is
  // expected to be gone after the restart.
  const std::vector<std::string> specs = {spec(1), spec(2), "R:127.77.5.9:1:elsewhere:1"};
  {
    ControlClient client(port_, kKey);
    auto reply = client.Send(
        {.method = "POST", .target = "/policy", .body = json{{"remotes", specs}}.dump()});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  stop();
  // A fresh sink holds only the second run's lines, so the message searched for below cannot come
  // from the first.
  sink_ = std::make_shared<logging::MemorySink>();
  start();
  // The control route is back without having been posted, and the logged count of 2 leaves it out.
  EXPECT_EQ(routes_->Held(), (std::vector<std::string>{kControl, spec(1), spec(2)}));
  EXPECT_NE(sink_->Text().find(R"("msg":"restored saved routes","count":2)"), std::string::npos)
      << sink_->Text();
  ControlClient client(port_, kKey);
  auto health = client.Send({});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(json::parse(health->body)["remotes"], json({kControl, spec(1), spec(2)}));
}

TEST_F(WireTest, ShutdownLetsARequestInProgressFinish) {
  start();
  ControlClient idle(port_, kKey);
  ASSERT_TRUE(idle.Send({}).has_value());  // a kept-alive connection, now idle
  std::atomic<bool> entered = false;
  std::thread slow([&] {
    ControlClient client(port_, kKey);
    entered = true;
    auto reply = client.Send(
        {.method = "POST", .target = "/policy", .body = json{{"remotes", {spec(3)}}}.dump()});
    EXPECT_TRUE(reply.has_value() && reply->status == 200);
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // True means the idle connection ended as well. Its client is still open and the default idle
  // limit is 60 s, so the shutdown itself has to close it.
  EXPECT_TRUE(http_->Shutdown(std::chrono::seconds(5)));
  slow.join();
  // Joins and resets by hand because `Shutdown` was already called. With `http_` empty, `stop` in
  // `TearDown` returns early and does not join the thread a second time.
  serving_.join();
  http_.reset();
}

}  // namespace
}  // namespace rerudad::control
