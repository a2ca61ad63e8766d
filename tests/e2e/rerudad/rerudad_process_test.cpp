// `rerudad run` as a real process against the fake Corvane service (also a process) over TLS:
// sign-in, declaration, surviving a service restart, a CONNECT proxy (Debian's tinyproxy), the
// explained key refusal and a clean stop on Ctrl-C.

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <thread>

#include "child_process.h"
#include "control/testing/control_client.h"
#include "support.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RerudadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = make_ca(dir_.path());
    ASSERT_FALSE(ca_.empty());
  }

  std::unique_ptr<Child> start_service(std::vector<std::string> extra = {}, int port = 0) {
    std::filesystem::remove(dir_.path() / "port");
    std::vector<std::string> argv = {service_binary_, "--key", kKey};
    if (tls_) {
      argv.insert(argv.end(), {"--cert", (ca_ / "server.pem").string(), "--cert-key",
                               (ca_ / "server.key").string()});
    }
    argv.insert(argv.end(), {"--port-file", (dir_.path() / "port").string(), "--report",
                             report().string(), "--port", std::to_string(port)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child =
        std::make_unique<Child>(argv, std::vector<std::string>{}, dir_.path() / "service.err");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_.path() / "port"); }));
    service_port_ = std::stoi(slurp(dir_.path() / "port"));
    return child;
  }

  std::unique_ptr<Child> start_rerudad(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        std::string("CORVANE_ENDPOINT=") + (tls_ ? "https" : "http") +
            "://127.0.0.1:" + std::to_string(service_port_),
        "RERUDAD_SLOT=5",
        std::string("RERUDAD_TUNNEL_KEY=") + kKey,
        "RERUDAD_CONTROL_ADDRESS=127.0.0.1:" + std::to_string(free_port()),
        "RERUDAD_STATE_DIR=",
        "SSL_CERT_FILE=" + (ca_ / "ca.pem").string(),
    };
    for (auto& e : extra_env) {
      const auto name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
      env.push_back(e);
    }
    return std::make_unique<Child>(std::vector<std::string>{RERUDAD_BINARY, "run"}, env, log());
  }

  // The processes and echo server of one bulk run, kept up for the caller's checks of what the
  // service and rerudad recorded about it.
  struct EchoRun {
    std::unique_ptr<EchoServer> echo;
    std::string route;
    std::unique_ptr<Child> service;
    std::unique_ptr<Child> rerudad;
  };

  // Saves a route to an echo server, starts the service and rerudad, and sends 64 MiB through
  // the route's listener, checking that the same bytes come back.
  void echo_64_mib_through_a_saved_route(EchoRun& run) {
    run.echo = std::make_unique<EchoServer>();
    const std::string port_text = std::to_string(run.echo->port());
    run.route = "R:127.77.5.2:8000:127.0.0.1:" + port_text;
    const auto state = dir_.path() / "state";
    std::filesystem::create_directories(state);
    std::ofstream(state / "policy.json") << nlohmann::json({{"remotes", {run.route}}}).dump();
    run.service = start_service();
    run.rerudad = start_rerudad(
        {"RERUDAD_STATE_DIR=" + state.string(), "ALLOWED_DESTINATIONS=127.0.0.1:" + port_text});
    std::optional<int> port;
    ASSERT_TRUE(eventually([&] { return (port = listen_port(report(), run.route)).has_value(); }))
        << slurp(log());
    const int fd = connect_loopback(*port);
    ASSERT_GE(fd, 0);
    const auto r = pump(fd, 64u << 20);
    ::close(fd);
    EXPECT_EQ(r.sent, 64u << 20);
    EXPECT_EQ(r.received, r.sent) << slurp(log()) << slurp(dir_.path() / "service.err")
                                  << slurp(report());
    EXPECT_EQ(r.mismatch, std::nullopt) << "first wrong byte at " << r.mismatch.value_or(0);
  }

  std::filesystem::path report() const { return dir_.path() / "report.jsonl"; }
  std::filesystem::path log() const { return dir_.path() / "rerudad.err"; }

  std::vector<nlohmann::json> log_lines(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  TempDir dir_;
  std::filesystem::path ca_;
  int service_port_ = 0;
  std::string service_binary_ = FAKE_SERVICE_BINARY;
  bool tls_ = true;
};

// The same behaviours against each stand-in for the service, over wss and ws: ours, built on the
// connector's own wire libraries, and one written apart in Go on hashicorp/yamux and
// gorilla/websocket, so a wire change cannot pass on both ends unnoticed.
struct Peer {
  const char* name;
  const char* binary;
  bool tls;
};

class EveryService : public RerudadProcess, public ::testing::WithParamInterface<Peer> {
 protected:
  void SetUp() override {
    RerudadProcess::SetUp();
    service_binary_ = GetParam().binary;
    tls_ = GetParam().tls;
    if (service_binary_.empty()) GTEST_SKIP() << "no Go toolchain: the Go service was not built";
  }
};

TEST_P(EveryService, SignsInAndDeclares) {
  auto service = start_service();
  auto rerudad = start_rerudad();
  ASSERT_TRUE(eventually([&] { return events(report(), "declare").size() == 1; })) << slurp(log());
  const auto declared = events(report(), "declare")[0]["routes"];
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_TRUE(declared[0].get<std::string>().starts_with("R:127.77.5.1:"));
  const auto auth = events(report(), "auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].value("slot", 0), 5);
  EXPECT_EQ(auth[0].value("lane", -1), 0);
  EXPECT_EQ(auth[0].value("proto", 0), 1);
  EXPECT_EQ(auth[0].value("version", ""), "0.8.0");
  ASSERT_TRUE(eventually([&] { return log_lines("signed in to Corvane").size() == 1; }));
  EXPECT_TRUE(events(report(), "sign_in_failed").empty());
  rerudad->signal(SIGTERM);
  EXPECT_EQ(rerudad->wait(10s), 0) << slurp(log());
}

TEST_P(EveryService, RefusalsOfTheKeyAndOfARoute) {
  {
    // A key the service does not know: refused, explained once.
    auto service = start_service();
    auto rerudad = start_rerudad({std::string("RERUDAD_TUNNEL_KEY=") + std::string(40, 'z')});
    ASSERT_TRUE(eventually([&] {
      return !log_lines("tunnel session ended; reconnecting").empty();
    })) << slurp(log());
    const auto ended = log_lines("tunnel session ended; reconnecting")[0];
    EXPECT_EQ(ended.value("retry_in", ""), "30s");
    EXPECT_TRUE(ended.value("error", "").starts_with("Corvane refused the tunnel key: "))
        << ended.dump();
    EXPECT_TRUE(log_lines("signed in to Corvane").empty());
  }
  {
    EchoServer echo;
    const std::string route = "R:127.77.5.2:8000:127.0.0.1:" + std::to_string(echo.port());
    const auto state = dir_.path() / "state";
    std::filesystem::create_directories(state);
    std::ofstream(state / "policy.json") << nlohmann::json({{"remotes", {route}}}).dump();
    auto service = start_service({"--refuse-route", route + "=route_limit"});
    auto rerudad = start_rerudad({"RERUDAD_STATE_DIR=" + state.string(),
                                  "ALLOWED_DESTINATIONS=127.0.0.1:" + std::to_string(echo.port())});
    ASSERT_TRUE(eventually([&] {
      return !log_lines("Corvane refused route; backing off").empty();
    })) << slurp(log());
    const auto line = log_lines("Corvane refused route; backing off")[0];
    EXPECT_EQ(line.value("route", ""), route);
    EXPECT_EQ(line.value("reason", ""), "route_limit");
    EXPECT_EQ(line.value("retry_in", ""), "10s");
  }
}

TEST_P(EveryService, Carries64MiBBothWaysByteForByte) {
  EchoRun run;
  ASSERT_NO_FATAL_FAILURE(echo_64_mib_through_a_saved_route(run));
  ASSERT_TRUE(eventually([&] { return !events(report(), "stream").empty(); }));
  EXPECT_EQ(events(report(), "stream")[0].value("answer", ""), "opened");
}

INSTANTIATE_TEST_SUITE_P(Services, EveryService,
                         ::testing::Values(Peer{"OursWss", FAKE_SERVICE_BINARY, true},
                                           Peer{"OursWs", FAKE_SERVICE_BINARY, false},
                                           Peer{"GoWss", GO_SERVICE_BINARY, true},
                                           Peer{"GoWs", GO_SERVICE_BINARY, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RerudadProcess, SignsInSurvivesAServiceRestartAndStopsOnInterrupt) {
  auto service = start_service();
  auto rerudad = start_rerudad();
  ASSERT_TRUE(eventually([&] { return events(report(), "declare").size() == 1; })) << slurp(log());
  const auto declared = events(report(), "declare")[0]["routes"];
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_TRUE(declared[0].get<std::string>().starts_with("R:127.77.5.1:"));
  EXPECT_EQ(log_lines("signed in to Corvane").size(), 1u);

  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(5s), 0);
  service = start_service({}, service_port_);
  ASSERT_TRUE(eventually([&] { return events(report(), "declare").size() == 2; }, 15s))
      << slurp(log());
  const auto ended = log_lines("tunnel session ended; reconnecting");
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0].value("retry_in", ""), "1s");
  EXPECT_EQ(ended[0].value("logger", ""), "corvane_rerudad.audit");

  rerudad->signal(SIGINT);
  EXPECT_EQ(rerudad->wait(10s), 0);
  EXPECT_EQ(log_lines("rerudad stopping").size(), 1u);
}

// The soft descriptor limit for what this process starts, restored when it goes.
struct SoftFileLimit {
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    l.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST_F(RerudadProcess, IdleFloodAndSlowLorisNeitherStopTheControlApiNorTheTunnel) {
  auto service = start_service();
  const int control_port = free_port();
  std::unique_ptr<Child> rerudad;
  {
    // Started with the usual soft limit of 1024, where 250 idle connections used to end it.
    SoftFileLimit usual(1024);
    rerudad = start_rerudad({"RERUDAD_CONTROL_ADDRESS=127.0.0.1:" + std::to_string(control_port)});
  }
  ASSERT_TRUE(eventually([&] { return !log_lines("signed in to Corvane").empty(); }))
      << slurp(log());
  SoftFileLimit room(8192);  // this test's own end of 2,000 connections

  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_loopback(control_port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // A slow-loris: a request head trickled a byte at a time.
  std::atomic<bool> done = false;
  std::thread loris([&] {
    const int fd = connect_loopback(control_port);
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t i = 0; !done && fd >= 0; i = (i + 1) % head.size()) {
      if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(50ms);  // the attacker's pace, not a wait for a result
    }
    if (fd >= 0) ::close(fd);
  });
  rerudad::control::testing::ControlClient client(static_cast<std::uint16_t>(control_port), kKey);
  for (int round = 0; round < 20; ++round) {
    auto reply = client.Send({});
    ASSERT_TRUE(reply.has_value()) << "round " << round << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->proof_ok);
  }
  done = true;
  loris.join();
  EXPECT_TRUE(rerudad->running());
  EXPECT_TRUE(log_lines("tunnel session ended; reconnecting").empty()) << slurp(log());
  for (int fd : idle) ::close(fd);
  rerudad->signal(SIGTERM);
  EXPECT_EQ(rerudad->wait(10s), 0) << slurp(log());
}

TEST_F(RerudadProcess, ServesASavedRouteWith64MiBBothWays) {
  EchoRun run;
  ASSERT_NO_FATAL_FAILURE(echo_64_mib_through_a_saved_route(run));
  ASSERT_TRUE(eventually([&] { return !log_lines("stream").empty(); }));
  EXPECT_EQ(log_lines("stream")[0].value("route", ""), run.route);
}

TEST_F(RerudadProcess, DialsThroughTheProxyFromTheEnvironment) {
  auto service = start_service();
  const int proxy_port = free_port();
  const auto conf = dir_.path() / "tinyproxy.conf";
  const auto proxy_log = dir_.path() / "tinyproxy.log";
  std::ofstream(conf) << "Port " << proxy_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                      << "LogFile \"" << proxy_log.string() << "\"\nLogLevel Connect\n"
                      << "MaxClients 20\nTimeout 60\n";
  Child proxy({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, {}, dir_.path() / "tinyproxy.err");
  ASSERT_TRUE(eventually([&] {
    const int fd = connect_loopback(proxy_port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  auto rerudad = start_rerudad({"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(proxy_port)});
  ASSERT_TRUE(eventually([&] { return events(report(), "declare").size() == 1; }))
      << slurp(log()) << slurp(proxy_log);
  EXPECT_NE(slurp(proxy_log).find("CONNECT"), std::string::npos) << slurp(proxy_log);
}

TEST_F(RerudadProcess, NoProxyBypassesTheProxy) {
  auto service = start_service();
  // Nothing listens on the proxy's port: only the NO_PROXY entry lets the dial through.
  auto rerudad = start_rerudad({"HTTPS_PROXY=http://127.0.0.1:" + std::to_string(free_port()),
                                "NO_PROXY=localhost,127.0.0.0/8"});
  ASSERT_TRUE(eventually([&] { return events(report(), "declare").size() == 1; })) << slurp(log());
}

TEST_F(RerudadProcess, KeyRefusalIsExplainedOnceAndRetriedAfter30s) {
  auto service = start_service({"--refuse-code", "key_refused"});
  auto rerudad = start_rerudad();
  ASSERT_TRUE(eventually([&] { return !log_lines("tunnel session ended; reconnecting").empty(); }))
      << slurp(log());
  const auto ended = log_lines("tunnel session ended; reconnecting")[0];
  EXPECT_EQ(ended.value("retry_in", ""), "30s");
  EXPECT_EQ(ended.value("error", ""),
            "Corvane refused the tunnel key: sign-in refused: key_refused");
  EXPECT_NE(slurp(log()).find("\"level\":\"ERROR\",\"msg\":\"Corvane refused this Rerudad's "
                              "tunnel key: RERUDAD_TUNNEL_KEY"),
            std::string::npos);
  EXPECT_TRUE(rerudad->running());
  rerudad->signal(SIGINT);  // during the 30 s wait
  EXPECT_EQ(rerudad->wait(10s), 0);
}

TEST_F(RerudadProcess, AnUntrustedCertificateIsNotAccepted) {
  auto service = start_service();
  auto rerudad = start_rerudad({"SSL_CERT_FILE=" + (ca_ / "other.pem").string()});
  ASSERT_TRUE(eventually([&] { return !log_lines("tunnel session ended; reconnecting").empty(); }))
      << slurp(log());
  const auto error = log_lines("tunnel session ended; reconnecting")[0].value("error", "");
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  EXPECT_TRUE(events(report(), "upgrade").empty());
}

}  // namespace
}  // namespace corvane::e2e
