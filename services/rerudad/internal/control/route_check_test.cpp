/*
 * Runs `RouteCheck` against a scripted resolver, dialer and guard with a manual clock, so no test
 * touches the network or waits. The tests follow the check's own stages: refusals before the
 * lookup, refusals on the resolved addresses, then lookup and dial failures. A test sets the
 * fixture's fields, calls `check`, and reads the JSON as well as the address recorded by the
 * dialer.
 */
#include "control/route_check.h"

#include <gtest/gtest.h>

#include "corvane/common/error_kind.h"
#include "guard/errors.h"

namespace rerudad::control {
namespace {

using nlohmann::json;

// Holds the script for the probe and what the probe saw. The probe's functions capture `this`, so
// a fixture must stay in place while its probe is in use; they read the fields when called, which
// lets a test change them between checks.
struct Fixture {
  policy::Ceiling ceiling;
  std::map<std::string, std::vector<std::string>> dns;  // host -> addresses
  std::optional<std::string> refusal_of;                // address the guard refuses
  corvane::Result<void> dial_result;
  std::chrono::microseconds dial_takes{0};
  // Last address and port dialed; empty means no dial took place. It is not reset between checks.
  std::string dialed;
  corvane::ManualClock clock;

  RouteProbe probe() {
    RouteProbe p;
    p.resolve = [this](const std::string& host) -> corvane::Result<std::vector<guard::Address>> {
      auto it = dns.find(host);
      if (it == dns.end()) return corvane::fail("lookup " + host + ": no such host");
      std::vector<guard::Address> out;
      // Dereferenced without a test, so the addresses in `dns` must be ones `ParseAddr` accepts.
      for (const auto& a : it->second) out.push_back(*guard::ParseAddr(a));
      return out;
    };
    p.dial = [this](const guard::Address& a, std::uint16_t port,
                    std::chrono::nanoseconds limit) -> corvane::Result<void> {
      EXPECT_EQ(limit, std::chrono::seconds(5));
      dialed = a.to_string() + ":" + std::to_string(port);
      // The clock moves only here, so `tcp_ms` comes from `dial_takes` and not from real time.
      clock.advance(dial_takes);
      return dial_result;
    };
    p.refusal = [this](const guard::Address& a, std::uint16_t) -> std::optional<corvane::Error> {
      // Compares the address text, so `refusal_of` must be spelled as `to_string` writes it.
      if (refusal_of && a.to_string() == *refusal_of) {
        return guard::Forbidden(a.to_string() + " is this computer");
      }
      return std::nullopt;
    };
    return p;
  }
  json check(const std::string& host, std::uint16_t port) {
    return RouteCheck(ceiling, probe(), clock, host, port);
  }
};

policy::Ceiling serverCeiling(std::vector<std::string> allowed) {
  policy::Ceiling c = policy::NewCeiling(5, true, std::move(allowed));
  c.control_host = "127.0.0.1";
  c.control_port = 9000;
  return c;
}

constexpr char kServerThisMachine[] =
    "destination is this machine: list it by its exact name in ALLOWED_DESTINATIONS (the control "
    "port is never a destination)";

TEST(RouteCheckTest, RefusalsBeforeResolving) {
  // The NUL case gives its length, 9 + 1 + 5 = 15, because a string built from the bare literal
  // would end at the NUL. The control port case lists `localhost:9000` exactly and is still
  // refused, which shows that an exact entry does not open that port.
  struct Case {
    const char* name;
    bool desktop;
    std::vector<std::string> allowed;
    std::string host;
    std::uint16_t port;
    std::string refusal;
    std::string reason;
  } cases[] = {
      {"metadata literal",
       false,
       {"*"},
       "169.254.169.254",
       80,
       "blocked",
       "destination is a metadata or link-local address"},
      {"NUL inside an allowed-looking host",
       false,
       {"*.corp"},
       std::string("192.0.2.2\0.corp", 15),
       18080,
       "blocked",
       "destination host holds a control character"},
      {"control character",
       false,
       {"*"},
       "db\x7f.corp",
       80,
       "blocked",
       "destination host holds a control character"},
      {"not listed",
       false,
       {"db.internal:5432"},
       "db.internal",
       5433,
       "not_allowed",
       "destination not in ALLOWED_DESTINATIONS"},
      {"server localhost via wildcard",
       false,
       {"*"},
       "localhost",
       5432,
       "not_allowed",
       kServerThisMachine},
      {"server control port",
       false,
       {"localhost:9000"},
       "localhost",
       9000,
       "not_allowed",
       kServerThisMachine},
      {"desktop localhost",
       true,
       {"*"},
       "127.0.0.1",
       5432,
       "blocked",
       "destination is this computer: an Rerudad Corvane Desktop runs never reaches it (only the "
       "capability gateway, by its reserved name)"},
      {"desktop reserved port",
       true,
       {"*"},
       "db.internal",
       47081,
       "blocked",
       "destination port is reserved on a Desktop (47080-47083 and the control port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ceiling = serverCeiling(c.allowed);
    f.ceiling.desktop = c.desktop;
    const json out = f.check(c.host, c.port);
    EXPECT_EQ(out["allowed"], false);
    EXPECT_EQ(out["refusal"], c.refusal);
    EXPECT_EQ(out["reason"], c.reason);
    // With no `resolved` and no dial, the refusal came from the written host and port alone.
    EXPECT_FALSE(out.contains("resolved"));
    EXPECT_TRUE(f.dialed.empty());
  }
}

TEST(RouteCheckTest, ResolvedAddressesAreCheckedThenTheLowestIsDialed) {
  Fixture f;
  // The wildcard admits every `.internal` name used below, so what is refused there is refused for
  // its addresses. `localhost:5432` is the one exact entry.
  f.ceiling = serverCeiling({"*.internal", "localhost:5432"});
  f.dns = {{"db.internal", {"10.0.0.9", "10.0.0.2", "10.0.0.9"}},
           {"meta.internal", {"10.0.0.1", "169.254.169.254"}},
           {"loop.internal", {"127.0.0.1"}},
           {"localhost", {"127.0.0.1"}},
           {"mine.internal", {"192.168.1.7"}}};
  // 1.25 ms lies halfway between two tenths and is reported as 1.3.
  f.dial_takes = std::chrono::microseconds(1250);
  json out = f.check("db.internal", 5432);
  // Comparing the whole map also proves that no refusal or error key is present.
  EXPECT_EQ(out, json::parse(R"({"destination":"db.internal:5432","allowed":true,
      "resolved":["10.0.0.2","10.0.0.9"],"tcp_ms":1.3})"));
  EXPECT_EQ(f.dialed, "10.0.0.2:5432");

  out = f.check("meta.internal", 80);
  EXPECT_EQ(out["refusal"], "blocked");
  EXPECT_EQ(out["reason"], "resolves to a metadata or link-local address");
  // The addresses stay in a refused answer, so the caller can see which one caused it.
  EXPECT_EQ(out["resolved"], json::parse(R"(["10.0.0.1","169.254.169.254"])"));

  out = f.check("loop.internal", 80);
  EXPECT_EQ(out["refusal"], "not_allowed") << "only an exact entry reaches this machine";
  EXPECT_EQ(out["reason"], kServerThisMachine);
  // The same loopback address as `loop.internal`, now allowed because host and port are listed
  // exactly.
  EXPECT_EQ(f.check("localhost", 5432)["allowed"], true);

  // Refused through the probe's own `refusal` hook, on an address that passes the built-in tests.
  f.refusal_of = "192.168.1.7";
  out = f.check("mine.internal", 80);
  EXPECT_EQ(out["refusal"], "blocked");
  EXPECT_EQ(out["reason"], "destination is forbidden: 192.168.1.7 is this computer");
}

TEST(RouteCheckTest, LookupAndDialFailuresKeepTheDestinationAllowed) {
  Fixture f;
  f.ceiling = serverCeiling({"*"});
  f.ceiling.allowed = {"*"};
  // `dns` is still empty, so the lookup fails; policy allows the name all the same.
  json out = f.check("nowhere.example", 443);
  EXPECT_EQ(out, json::parse(R"({"destination":"nowhere.example:443","allowed":true,
      "dns_error":"lookup nowhere.example: no such host"})"));

  f.dns = {{"db.example", {"10.1.1.1"}}};
  f.dial_result = corvane::fail("dial tcp 10.1.1.1:443: connect: connection refused");
  out = f.check("db.example", 443);
  EXPECT_EQ(out["allowed"], true);
  EXPECT_EQ(out["tcp_error"], "dial tcp 10.1.1.1:443: connect: connection refused");
  EXPECT_FALSE(out.contains("tcp_ms"));

  // Same stage as the refused connection above, but this error marks a guard refusal, so `allowed`
  // turns false.
  f.dial_result = corvane::fail(guard::Forbidden("connect to 10.1.1.1"));
  out = f.check("db.example", 443);
  EXPECT_EQ(out["allowed"], false);
  EXPECT_EQ(out["refusal"], "blocked");
  EXPECT_EQ(out["reason"], "destination is forbidden: connect to 10.1.1.1");

  // `destination` is filled in before the first test, so it is there whatever the verdict.
  EXPECT_EQ(f.check("fe80::1", 22)["destination"], "[fe80::1]:22");
}

}  // namespace
}  // namespace rerudad::control
