/*
 * Tests the wiring in two ways. The ceiling, dialer and Manager settings are built from a small
 * configuration and checked field by field, without starting anything. The last test runs the real
 * Serve with a fake control server that refuses to finish in time, and then checks that everything
 * handed to it still works. That test coordinates its threads through one mutex and condition
 * variable in a shared struct.
 */
#include "service/wiring.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/addr_port.h"
#include "logging/sink.h"

namespace rerudad::service {
namespace {

// The common starting point; tests change only the fields they are about. Slot 5 is where the 5 in
// the expected prefix "127.77.5." comes from.
config::RunConfig base(std::string host_kind) {
  config::RunConfig c;
  c.HostKind = std::move(host_kind);
  c.ControlAddress = *config::ParseAddrPort("127.0.0.1:9000");
  c.Slot = 5;
  c.Capabilities = {"tunnel"};
  return c;
}

TEST(NewCeiling, FillsTheControlAddressDesktopAndGateway) {
  struct Case {
    std::string host_kind;
    std::vector<std::string> capabilities;
    bool gateway_given;
    bool want_tunnel, want_desktop, want_gateway;
  } cases[] = {
      {"server", {"tunnel"}, false, true, false, false},
      {"server", {"secrets", "tokens"}, false, false, false, false},
      {"desktop", {"tunnel"}, false, true, true, false},
      {"desktop", {"tunnel"}, true, true, true, true},
  };
  for (const auto& c : cases) {
    auto cfg = base(c.host_kind);
    cfg.Capabilities = c.capabilities;
    if (c.gateway_given) cfg.DesktopGateway = config::ParseAddrPort("127.0.0.1:5000");
    const auto ceiling = newCeiling(cfg);
    EXPECT_EQ(ceiling.listen_prefix, "127.77.5.");
    EXPECT_EQ(ceiling.control_host, "127.0.0.1");
    EXPECT_EQ(ceiling.control_port, 9000);
    EXPECT_EQ(ceiling.tunnel, c.want_tunnel) << c.host_kind;
    EXPECT_EQ(ceiling.desktop, c.want_desktop) << c.host_kind;
    EXPECT_EQ(ceiling.gateway, c.want_gateway) << c.host_kind;
    // Put together from the fields checked above: the listening side is the prefix plus 1 with the
    // control port, and the target is the control address.
    EXPECT_EQ(policy::ControlRemote(ceiling), "R:127.77.5.1:9000:127.0.0.1:9000");
  }
}

TEST(NewDialer, ServerReachesThisMachineOnlyByExactEntryOrTheControlAddress) {
  auto cfg = base("server");
  cfg.AllowedDestinations = {"localhost:5432", "*"};
  const auto ceiling = newCeiling(cfg);
  const auto dialer = newDialer(cfg, ceiling);
  ASSERT_FALSE(dialer.desktop.has_value());
  ASSERT_TRUE(dialer.loopback_allowed);
  EXPECT_TRUE(dialer.loopback_allowed("localhost", 5432));
  EXPECT_FALSE(dialer.loopback_allowed("localhost", 5433));  // the wildcard never counts
  EXPECT_TRUE(dialer.loopback_allowed("127.0.0.1", 9000));   // the control route's own address
  EXPECT_FALSE(dialer.loopback_allowed("localhost", 9000));
}

TEST(NewDialer, DesktopCarriesTheControlPortAndGateway) {
  auto cfg = base("desktop");
  cfg.DesktopGateway = config::ParseAddrPort("127.0.0.1:5000");
  const auto dialer = newDialer(cfg, newCeiling(cfg));
  ASSERT_TRUE(dialer.desktop.has_value());
  EXPECT_EQ(dialer.desktop->control_port, 9000);
  ASSERT_TRUE(dialer.desktop->gateway.has_value());
  EXPECT_EQ(dialer.desktop->gateway->port(), 5000);
  // newDialer returns early on a desktop, so the loopback function is never set there.
  EXPECT_FALSE(dialer.loopback_allowed);
}

TEST(ManagerConfig, CarriesTheProductionTimings) {
  auto cfg = base("server");
  cfg.TunnelURL = "https://corvane.example/rerudad-tunnel";
  cfg.TunnelKey = std::string(40, 'k');
  const auto ceiling = newCeiling(cfg);
  const logging::Logger log(logging::Format::kJson, nullptr, corvane::system_clock());
  // A null dialer will do, because managerConfig only stores what it is given and starts nothing.
  const auto t = managerConfig(cfg, ceiling, nullptr, log);
  EXPECT_EQ(t.Endpoint, cfg.TunnelURL);
  EXPECT_EQ(t.Version, "0.8.0");
  EXPECT_EQ(t.KeepAlive, std::chrono::seconds(20));
  EXPECT_EQ(t.MinRetry, std::chrono::seconds(1));
  EXPECT_EQ(t.MaxRetry, std::chrono::seconds(10));
  EXPECT_EQ(t.RejectedRetry, std::chrono::seconds(30));
  EXPECT_EQ(t.RefusedRetry, std::chrono::seconds(10));
  EXPECT_EQ(t.RefusedMaxRetry, std::chrono::seconds(600));
}

// The fake control server blocks until Serve has returned, which forces the path where the grace
// runs out and the thread is detached. Only then does it use the configuration, the Manager and
// the logger. Had it been given borrowed objects, those uses would touch memory that went away
// with Serve.
TEST(Serve, AControlServerThatOutlivesItsGraceStillHoldsWhatItUses) {
  auto cfg = base("server");
  cfg.TunnelURL = "http://127.0.0.1:1/rerudad-tunnel";  // nothing answers; the dial just fails
  cfg.TunnelKey = std::string(40, 'k');
  auto sink = std::make_shared<logging::MemorySink>();
  const logging::Logger log(logging::Format::kJson, sink, corvane::system_clock());

  struct Late {
    std::mutex mu;
    std::condition_variable cv;
    bool serve_returned = false;
    bool done = false;
    int slot = 0;
    // Starts at a value the test does not expect, so the 0 checked at the end must have been
    // written by the callback.
    std::size_t held = 99;
  };
  auto late = std::make_shared<Late>();
  Neighbours n;
  n.control_grace = std::chrono::milliseconds(50);
  // Ignores its stop token on purpose, so the 50 ms grace has to expire. It takes `late` by
  // shared_ptr because its thread is detached.
  n.control = [late](int fd, std::stop_token, ControlInputs in) -> corvane::Result<void> {
    if (fd >= 0) ::close(fd);
    // A request still running when the grace ran out: it touches everything after Serve left.
    std::unique_lock lock(late->mu);
    late->cv.wait(lock, [&] { return late->serve_returned; });
    late->slot = in.config->Slot;
    late->held = in.manager->Apply({"R:127.77.5.2:8000:127.0.0.1:9"}).held.size();
    in.manager->Refused();
    in.log->Info("late request");
    // Set last and under the lock, so once the test sees it, the slot, the held count and the log
    // line are all in place.
    late->done = true;
    late->cv.notify_all();
    return {};
  };
  std::stop_source stop;
  // The stop may come before or during the wait in Serve; a stop token remembers the request, so
  // both orders end the same way.
  std::thread stopper([&] { stop.request_stop(); });
  const auto served = Serve(stop.get_token(), log, -1, cfg, std::move(n));
  stopper.join();
  EXPECT_TRUE(served.has_value());
  std::unique_lock lock(late->mu);
  late->serve_returned = true;
  late->cv.notify_all();
  // Waiting releases the mutex, which is what lets the callback continue. The limit turns a hang
  // into a failure.
  ASSERT_TRUE(late->cv.wait_for(lock, std::chrono::seconds(10), [&] { return late->done; }));
  EXPECT_EQ(late->slot, 5);
  EXPECT_EQ(late->held, 0u) << "the Manager was closed when Serve returned";
  bool logged = false;
  for (const auto& line : sink->Lines()) logged = logged || line.find("late request") != line.npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace rerudad::service
