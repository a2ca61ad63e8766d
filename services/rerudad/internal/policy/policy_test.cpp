/*
 * Checks route admission and its helpers. `Server` and `desktopCeiling` build the two kinds of
 * ceiling, and the tables pair an input with the expected answer or the exact refusal text. Where
 * a spec breaks several rules, the expected reason also pins the order of the checks in `Admit`,
 * so reordering them there shows up here.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

namespace rerudad::policy {
namespace {

// The reasons are spelled out here again, not taken from the policy code, so a change of wording
// there fails the tests.
constexpr std::string_view kNotRemote = "not a reverse remote";
constexpr std::string_view kTunnelOff = "tunnel capability is off";
constexpr std::string_view kOutside = "listens outside this Rerudad's loopback range";
constexpr std::string_view kNoGateway =
    "destination names a capability gateway, and Desktop gave this Rerudad none";
constexpr std::string_view kMetadata = "destination is a metadata or link-local address";
constexpr std::string_view kReserved =
    "destination port is reserved on a Desktop (47080-47083 and the control port)";
constexpr std::string_view kServerMachine =
    "destination is this machine: list it by its exact name in ALLOWED_DESTINATIONS (the control "
    "port is never a destination)";
constexpr std::string_view kDesktopComputer =
    "destination is this computer: an Rerudad Corvane Desktop runs never reaches it (only the "
    "capability gateway, by its reserved name)";
constexpr std::string_view kNotAllowed = "destination not in ALLOWED_DESTINATIONS";

// Slot 5 gives the prefix "127.77.5.". `NewCeiling` leaves the control host and port unset, so
// they are filled in here; without them `ControlRemote` would name an empty host and port 0.
Ceiling Server(std::vector<std::string> allowed) {
  Ceiling c = NewCeiling(5, true, std::move(allowed));
  c.control_host = "127.0.0.1";
  c.control_port = 9000;
  return c;
}

// The list is "*", so when `Admit` refuses on this ceiling, the cause is another rule than the
// allow list.
Ceiling desktopCeiling(bool gateway) {
  Ceiling c = Server({"*"});
  c.desktop = true;
  c.gateway = gateway;
  return c;
}

TEST(RoutePolicy, NewCeilingAndControlRoute) {
  const Ceiling c = Server({"a"});
  EXPECT_EQ(c.listen_prefix, "127.77.5.");
  EXPECT_EQ(c.control_listen, "127.77.5.1");
  EXPECT_TRUE(c.tunnel);
  EXPECT_EQ(c.allowed, std::vector<std::string>{"a"});
  EXPECT_FALSE(c.desktop);
  EXPECT_EQ(ControlRemote(c), "R:127.77.5.1:9000:127.0.0.1:9000");
}

TEST(RoutePolicy, AdmitParsesTheSpec) {
  const Ceiling c = Server({"*.corp:5432"});
  // Port 0080 becomes 80 and 05432 becomes 5432, and the host is lower-cased, so "DB.Corp" fits
  // "*.corp:5432". `spec` keeps the text as given.
  auto r = Admit(c, "R:127.77.5.2:0080:DB.Corp:05432");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (Remote{"R:127.77.5.2:0080:DB.Corp:05432", "127.77.5.2", 80, "db.corp", 5432, false,
                        false}));
  EXPECT_EQ(Destination(*r), "db.corp:5432");

  auto control = Admit(c, "R:127.77.5.1:9000:127.0.0.1:9000");
  ASSERT_TRUE(control.has_value());
  EXPECT_TRUE(control->control);
  // Built by hand, as the spec pattern takes no colon in a host and `Admit` could not produce this
  // one.
  EXPECT_EQ(Destination(Remote{"", "", 1, "::1", 22, false, false}), "[::1]:22");
}

struct AdmitCase {
  std::string name;
  Ceiling ceiling;
  std::string spec;
  std::string_view refusal;  // empty: admitted
};

// For a refusal, checks three views of one error: the full message, the kind and the bare reason.
void expectAdmit(const AdmitCase& c) {
  auto r = Admit(c.ceiling, c.spec);
  if (c.refusal.empty()) {
    EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
    return;
  }
  // A failed ASSERT leaves this function alone, so the remaining rows of the table still run.
  ASSERT_FALSE(r.has_value()) << c.name;
  EXPECT_EQ(r.error().message, "remote refused: " + std::string(c.refusal)) << c.name;
  // The kind must still be found after context is added to the error.
  EXPECT_TRUE(isRemoteRefused(r.error().with_context("apply"))) << c.name;
  EXPECT_EQ(Reason(r.error()), c.refusal) << c.name;
}

TEST(RoutePolicy, AdmitRefusesWithEachReason) {
  Ceiling off = Server({"*"});
  off.tunnel = false;
  // Several rows break two rules and fix which reason wins. localhost:47081 on a desktop is both a
  // reserved port and this computer, and the port is reported; a gateway name on port 47080 is
  // admitted because the gateway check returns first. Port 100000 fails the five-digit pattern,
  // while 65536 passes it and fails in `Port`.
  const AdmitCase cases[] = {
      {"garbage", Server({"*"}), "db:5432", kNotRemote},
      {"local form", Server({"*"}), "L:127.77.5.2:80:db:5432", kNotRemote},
      {"ipv6 destination", Server({"*"}), "R:127.77.5.2:80:::1:5432", kNotRemote},
      {"underscore host", Server({"*"}), "R:127.77.5.2:80:d_b:5432", kNotRemote},
      {"trailing space", Server({"*"}), "R:127.77.5.2:80:db:5432 ", kNotRemote},
      {"six-digit port", Server({"*"}), "R:127.77.5.2:80:db:100000", kNotRemote},
      {"port 0", Server({"*"}), "R:127.77.5.2:80:db:0", kNotRemote},
      {"listen port 0", Server({"*"}), "R:127.77.5.2:0:db:80", kNotRemote},
      {"port 65536", Server({"*"}), "R:127.77.5.2:80:db:65536", kNotRemote},
      {"port 65535", Server({"*"}), "R:127.77.5.2:65535:db:65535", ""},
      {"tunnel off", off, "R:127.77.5.2:80:db:5432", kTunnelOff},
      {"tunnel off, control route", off, "R:127.77.5.1:9000:127.0.0.1:9000", ""},
      {"control listen address", Server({"*"}), "R:127.77.5.1:80:db:5432", kOutside},
      {"control listen, control port, other host", Server({"*"}),
       "R:127.77.5.1:9000:127.0.0.2:9000", kOutside},
      {"other slot's prefix", Server({"*"}), "R:127.77.50.2:80:db:5432", kOutside},
      {"other loopback", Server({"*"}), "R:127.0.0.1:80:db:5432", kOutside},
      {"prefix only is compared", Server({"*"}), "R:127.77.5.999:80:db:5432", ""},
      {"gateway without one", desktopCeiling(false), "R:127.77.5.2:80:x.corvane-desktop.invalid:1",
       kNoGateway},
      {"gateway with one, reserved port", desktopCeiling(true),
       "R:127.77.5.2:80:x.corvane-desktop.invalid:47080", ""},
      {"gateway name on a server", Server({"db"}), "R:127.77.5.2:80:x.corvane-desktop.invalid:1",
       kNotAllowed},
      {"metadata name", Server({"*"}), "R:127.77.5.2:80:metadata.google.internal:80", kMetadata},
      {"metadata name, capitals", Server({"*"}), "R:127.77.5.2:80:Instance-Data:80", kMetadata},
      {"metadata address", Server({"*"}), "R:127.77.5.2:80:169.254.169.254:80", kMetadata},
      {"this network", Server({"*"}), "R:127.77.5.2:80:0.0.0.0:80", kMetadata},
      {"desktop shell port", desktopCeiling(true), "R:127.77.5.2:80:db:47081", kReserved},
      {"desktop, reserved port before this computer", desktopCeiling(true),
       "R:127.77.5.2:80:localhost:47081", kReserved},
      {"desktop control port", desktopCeiling(true), "R:127.77.5.2:80:db:9000", kReserved},
      {"server, shell port is ordinary", Server({"*"}), "R:127.77.5.2:80:db:47081", ""},
      {"desktop localhost", desktopCeiling(true), "R:127.77.5.2:80:localhost:5432",
       kDesktopComputer},
      {"desktop loopback literal", desktopCeiling(true), "R:127.77.5.2:80:127.0.0.1:5432",
       kDesktopComputer},
      {"server localhost via wildcard", Server({"*"}), "R:127.77.5.2:80:localhost:5432",
       kServerMachine},
      {"server loopback via wildcard", Server({"*"}), "R:127.77.5.2:80:127.0.0.1:5432",
       kServerMachine},
      {"server .localhost via wildcard", Server({"*"}), "R:127.77.5.2:80:db.localhost:5432",
       kServerMachine},
      {"server localhost listed exactly", Server({"localhost:5432"}),
       "R:127.77.5.2:80:localhost:5432", ""},
      {"server localhost listed without port", Server({"LOCALHOST"}),
       "R:127.77.5.2:80:Localhost:5432", ""},
      {"server localhost, other port listed", Server({"localhost:5433"}),
       "R:127.77.5.2:80:localhost:5432", kServerMachine},
      {"server localhost, control port listed", Server({"localhost:9000"}),
       "R:127.77.5.2:80:localhost:9000", kServerMachine},
      {"not listed", Server({"db.corp"}), "R:127.77.5.2:80:web.corp:80", kNotAllowed},
      {"nothing allowed", Server({}), "R:127.77.5.2:80:db:80", kNotAllowed},
      {"wildcard zone", Server({"*.corp:5432"}), "R:127.77.5.2:80:a.b.corp:5432", ""},
      {"wildcard zone, other port", Server({"*.corp:5432"}), "R:127.77.5.2:80:a.b.corp:5433",
       kNotAllowed},
  };
  for (const auto& c : cases) expectAdmit(c);
}

TEST(RoutePolicy, DecideKeepsTheControlRouteFirstAndDropsRepeats) {
  const Ceiling c = Server({"db"});
  const std::string control = "R:127.77.5.1:9000:127.0.0.1:9000";
  const Decision empty = Decide(c, {});
  EXPECT_EQ(empty.admitted, std::vector<std::string>{control});
  EXPECT_TRUE(empty.refusals.empty());

  const std::string db = "R:127.77.5.2:80:db:5432";
  const std::string db_upper = "R:127.77.5.2:80:DB:5432";
  // Of eight specs, four are skipped: the control route, two repeats of `db` and the second "bad".
  // `db_upper` leads to the same destination as `db` but is kept, as repeats are found by exact
  // text.
  const Decision d =
      Decide(c, {"bad", db, control, db, "R:127.77.5.3:80:web:80", db, db_upper, "bad"});
  EXPECT_EQ(d.admitted, (std::vector<std::string>{control, db, db_upper}));
  EXPECT_EQ(d.refusals,
            (std::vector<Refusal>{{"bad", std::string(kNotRemote)},
                                  {"R:127.77.5.3:80:web:80", std::string(kNotAllowed)}}));
}

TEST(RoutePolicy, DestinationMatcher) {
  struct Case {
    std::vector<std::string> patterns;
    std::string host;
    std::uint16_t port;
    bool allowed;
  };
  // The NUL row gives its length, 9 + 1 + 5 = 15, because a `std::string` made from the bare
  // literal would end at the NUL. The "[bad" rows show that a malformed entry doesn't match even
  // its own text and doesn't stop later entries from matching.
  const Case cases[] = {
      {{"*.corp:5432"}, "a.b.corp", 5432, true},
      {{"*.corp:5432"}, "a.b.corp", 5433, false},
      {{"db.corp"}, "db.corp", 1, true},
      {{"db.corp"}, "db.corp", 65535, true},
      {{"db.corp"}, "DB.CORP", 80, true},
      {{"  DB.Corp:80  "}, "db.corp", 80, true},
      {{"db.corp:080"}, "db.corp", 80, false},  // the port is compared as written
      {{"db.corp:"}, "db.corp", 80, true},
      {{"db-[0-9]:80"}, "db-7", 80, true},
      {{"db-[0-9]:80"}, "db-x", 80, false},
      {{"db-?"}, "db-12", 80, false},
      {{"[bad"}, "[bad", 80, false},
      {{"[bad", "*"}, "x", 80, true},
      {{"web", "db:5432"}, "db", 5432, true},
      {{"::1"}, "::1", 80, false},
      {{}, "db", 80, false},
      {{""}, "", 80, true},
      {{"*.corp"}, std::string("192.0.2.2\0.corp", 15), 80, false},
      {{"*"}, "db\r.corp", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DestinationAllowed(c.host, c.port, c.patterns), c.allowed) << c.host << ":" << c.port;
  }
}

TEST(RoutePolicy, ThisMachineTests) {
  // The last two entries hold a wildcard, so `ListedExactly` ignores them.
  const Ceiling server = Server({"localhost:5432", "127.0.0.1", "*:22", "db?.local"});
  EXPECT_TRUE(ListedExactly(server, "localhost", 5432));
  // No port in the entry means any port, even the control port 9000; `MayReachThisMachine` is what
  // turns 9000 down below.
  EXPECT_TRUE(ListedExactly(server, "127.0.0.1", 9000));
  EXPECT_FALSE(ListedExactly(server, "localhost", 22));  // only through the wildcard
  EXPECT_TRUE(MayReachThisMachine(server, "127.0.0.1", 8080));
  EXPECT_FALSE(MayReachThisMachine(server, "127.0.0.1", 9000));
  EXPECT_FALSE(LoopbackRefused(server, "localhost", 5432));
  EXPECT_TRUE(LoopbackRefused(server, "localhost", 22));
  // Three more spellings of loopback on port 22, which "*:22" covers; none is listed exactly, so
  // each is refused.
  EXPECT_TRUE(LoopbackRefused(server, "[::1]", 22));
  EXPECT_TRUE(LoopbackRefused(server, "::ffff:127.0.0.9", 22));
  EXPECT_TRUE(LoopbackRefused(server, "LOCALHOST.", 22));
  // False here does not mean admitted: a host that isn't loopback is left to the allow list.
  EXPECT_FALSE(LoopbackRefused(server, "db.corp", 22));
  EXPECT_FALSE(LoopbackRefused(server, "10.0.0.1", 22));

  const Ceiling desktop = desktopCeiling(true);
  // A desktop gets its no before the list is looked at, so even an exact entry would not change
  // it.
  EXPECT_FALSE(MayReachThisMachine(desktop, "127.0.0.1", 80));
  EXPECT_TRUE(LoopbackRefused(desktop, "127.0.0.1", 80));
  EXPECT_EQ(ThisMachineReason(desktop), kDesktopComputer);
  EXPECT_EQ(ThisMachineReason(server), kServerMachine);

  // One broad entry is enough, as " *:443" beside "db" shows, and its leading space is trimmed
  // first. The message uses `back()`, so no list here may be empty.
  for (const auto& broad :
       std::vector<std::vector<std::string>>{{"*"}, {"db", " *:443"}, {"**"}, {":80"}, {""}}) {
    EXPECT_TRUE(BroadAllowance(Server(broad))) << broad.back();
  }
  // A star in the port place does not widen the host, "?" is not a star, and an empty list has no
  // entry to be broad.
  for (const auto& narrow :
       std::vector<std::vector<std::string>>{{"*.corp"}, {"db:*"}, {"?"}, {}}) {
    EXPECT_FALSE(BroadAllowance(Server(narrow)));
  }
}

TEST(RoutePolicy, ReasonStripsOnlyTheSharedPrefix) {
  EXPECT_EQ(Reason(corvane::Error("remote refused: tunnel capability is off")),
            "tunnel capability is off");
  // The shared text is not at the start here, so nothing is cut.
  EXPECT_EQ(Reason(corvane::Error("dial failed: remote refused: x")),
            "dial failed: remote refused: x");
  // The prefix ends in ": ", so the bare kind doesn't start with it and is returned whole.
  EXPECT_EQ(Reason(corvane::Error("remote refused")), "remote refused");
}

}  // namespace
}  // namespace rerudad::policy
