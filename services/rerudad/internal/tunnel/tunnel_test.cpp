// The tunnel's pure rules: back-off sequences, the endpoint's WebSocket URL, the proxy choice,
// the sign-in refusal codes and the session errors' identities.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "logging/sink.h"
#include "tunnel/backoff.h"
#include "tunnel/dial.h"
#include "tunnel/errors.h"
#include "tunnel/manager.h"
#include "tunnel/proxy.h"
#include "tunnel/sign_in.h"
#include "tunnel/ws_url.h"
#include "tunnel/yamux_config.h"
#include "tunnelproto/stream_message.h"

namespace rerudad::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each row is one call on the same object, so a row's result depends on those before it: changing
// or inserting one shifts the expected delays after it.
TEST(SessionBackoff, DoublesToTheCapRestartsAfterALongSessionAndHoldsRejections) {
  struct Step {
    nanoseconds lived;
    bool rejected;
    nanoseconds want;
  };
  // A rejection returns 30s but still advances the doubling underneath: after 2s, the rejected
  // call uses up the 4s step, so the next plain one gives 8s. A rejection after a 6s session also
  // restarts the series, using up 1s, so the next gives 2s.
  const std::vector<Step> steps = {
      {0s, false, 1s},  {0s, false, 2s},  {0s, false, 4s}, {0s, false, 8s},
      {0s, false, 10s}, {0s, false, 10s}, {6s, false, 1s}, {5s, false, 2s},  // 5 s exactly: no
      {0s, true, 30s},  {0s, false, 8s},  {6s, true, 30s}, {0s, false, 2s},
  };
  SessionBackoff b(1s, 10s, 30s);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(b.Next(steps[i].lived, steps[i].rejected), steps[i].want) << "step " << i;
  }
}

// The arguments are base, cap and maximum retry. Doubling 320s would give 640s, which the cap cuts
// to 600s; one call with nothing refused returns 0s and puts the series back to 10s.
TEST(RefusedBackoff, GrowsToTheCapAndResetsWhenNothingIsRefused) {
  RefusedBackoff b(10s, 600s, 10s);
  std::vector<nanoseconds> got;
  for (int i = 0; i < 8; ++i) got.push_back(b.Next(true));
  EXPECT_EQ(got, (std::vector<nanoseconds>{10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s}));
  EXPECT_EQ(b.Next(false), 0s);
  EXPECT_EQ(b.Next(true), 10s);
}

TEST(RefusedBackoff, BaseFallsBackToMaxRetryAndTheCapNeverBelowIt) {
  EXPECT_EQ(RefusedBackoff(0s, 600s, 10s).Next(true), 10s);
  // With both the base and the maximum retry at zero the base becomes 1s, so that a refusal never
  // leads to a retry without delay.
  EXPECT_EQ(RefusedBackoff(0s, 600s, 0s).Next(true), 1s);
  RefusedBackoff small(20s, 5s, 10s);  // the cap is raised to the base
  EXPECT_EQ(small.Next(true), 20s);
  EXPECT_EQ(small.Next(true), 20s);
}

// The first row has no explicit port: 443 comes from the scheme and stays out of the Host header.
// The others name a port, which then shows up in `host_header`; an IPv6 host keeps its brackets
// there.
TEST(WebSocketURL, MapsSchemesAndKeepsPathAndQuery) {
  struct Case {
    std::string in, url;
    bool tls;
    std::uint16_t port;
    std::string host_header, target;
  } cases[] = {
      {"https://corvane.example/rerudad-tunnel?x=1", "wss://corvane.example/rerudad-tunnel?x=1",
       true, 443, "corvane.example", "/rerudad-tunnel?x=1"},
      {"http://127.0.0.1:8080/t", "ws://127.0.0.1:8080/t", false, 8080, "127.0.0.1:8080", "/t"},
      {"wss://h:9443/", "wss://h:9443/", true, 9443, "h:9443", "/"},
      {"ws://[::1]:81/p", "ws://[::1]:81/p", false, 81, "[::1]:81", "/p"},
  };
  for (const auto& c : cases) {
    auto u = websocketURL(c.in);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(u) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->url, c.url);
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WebSocketURL, RefusesOtherSchemesAndMissingHosts) {
  EXPECT_EQ(websocketURL("ftp://corvane.example/").error().message,
            "CORVANE_ENDPOINT must be an https:// URL, got \"ftp://corvane.example/\"");
  // mailto:x is reported for its scheme, not for a missing host, because the scheme is checked
  // first.
  EXPECT_EQ(websocketURL("mailto:x").error().message,
            "CORVANE_ENDPOINT must be an https:// URL, got \"mailto:x\"");
  // Only the prefix is compared; the rest of the message is the URL parser's own text.
  EXPECT_TRUE(websocketURL("not a url").error().message.starts_with("CORVANE_ENDPOINT: "));
}

// An entry covers the name itself and its subdomains, but only at a dot: "corvane.example" matches
// eu.corvane.example and not notcorvane.example. An entry with a port matches that port alone, so
// :8443 does not exempt 443.
TEST(NoProxy, MatchesNamesDomainsAddressesRangesAndPorts) {
  struct Case {
    std::string no_proxy, host;
    std::uint16_t port;
    bool want;
  } cases[] = {
      {"*", "anything.example", 443, true},
      {"corvane.example", "corvane.example", 443, true},
      {"corvane.example", "eu.corvane.example", 443, true},
      {".corvane.example", "eu.corvane.example", 443, true},
      {"corvane.example", "notcorvane.example", 443, false},
      {"a.example, corvane.example:8443", "corvane.example", 443, false},
      {"a.example, corvane.example:8443", "corvane.example", 8443, true},
      {"127.0.0.0/8", "127.0.0.1", 443, true},
      {"10.0.0.0/8", "127.0.0.1", 443, false},
      {"127.0.0.1", "127.0.0.1", 1, true},
      {"::1", "::1", 443, true},
      {"[::1]:443", "[::1]", 443, true},
      {"", "corvane.example", 443, false},
      {"CORVANE.EXAMPLE", "corvane.example", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFor, PicksTheVariableOfTheSchemeAndHonoursNoProxy) {
  const auto wss = *websocketURL("https://corvane.example/t");
  const auto ws = *websocketURL("http://corvane.example/t");
  auto p = ProxyFor(wss, env({{"https_proxy", "http://user:pw@proxy.local:3128"}}));
  // Two levels are checked: `p` is false when the proxy setting is an error, `*p` is false when
  // the connection is to go without a proxy.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy.local");
  EXPECT_EQ((*p)->port, 3128);
  // The user and password in the proxy URL do not stay in the host; they turn into a Basic
  // authorization value.
  EXPECT_EQ((*p)->authorization, "Basic dXNlcjpwdw==");
  // The upper-case name works too, and a value without a scheme is taken as a host with port 80.
  p = ProxyFor(wss, env({{"HTTPS_PROXY", "proxy.local"}}));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->port, 80);
  EXPECT_FALSE(*ProxyFor(ws, env({{"HTTPS_PROXY", "proxy.local"}})));  // ws takes HTTP_PROXY
  EXPECT_TRUE(*ProxyFor(ws, env({{"HTTP_PROXY", "proxy.local"}})));
  // The no_proxy entry "example" is a parent domain of corvane.example, so the proxy is skipped
  // although HTTPS_PROXY is set.
  EXPECT_FALSE(*ProxyFor(wss, env({{"HTTPS_PROXY", "proxy.local"}, {"no_proxy", "example"}})));
  // An unsupported scheme is an error and not a silent direct connection.
  EXPECT_EQ(ProxyFor(wss, env({{"HTTPS_PROXY", "socks5://proxy.local:1080"}})).error().message,
            "proxy scheme \"socks5\" is not supported (use http://)");
}

// `rejection` is what `rejected` must say of the error: true for the key and protocol kinds, false
// for a code such as "busy".
TEST(Refusal, MapsEveryCodeToItsError) {
  struct Case {
    std::string code;
    std::string want;
    bool rejection;
  } cases[] = {
      {"key_refused", "Corvane refused the tunnel key: sign-in refused: key_refused", true},
      {"unknown_slot", "Corvane refused the tunnel key: sign-in refused: unknown_slot", true},
      {"unsupported_version",
       "the tunnel endpoint does not speak corvane-rerudad.v1: sign-in refused: Corvane accepts "
       "protocol versions 2 to 4, this Rerudad speaks 1",
       true},
      {"unsupported_lane",
       "the tunnel endpoint does not speak corvane-rerudad.v1: sign-in refused: unsupported_lane",
       true},
      {"rerudads_off",
       "the tunnel endpoint does not speak corvane-rerudad.v1: sign-in refused: rerudads_off",
       true},
      {"busy", "sign-in refused: busy", false},
      // A code is the service's own text: spelling a kind does not make it one.
      {"weird: Corvane refused the tunnel key",
       "sign-in refused: weird: Corvane refused the tunnel key", false},
      {"x: the tunnel endpoint does not speak corvane-rerudad.v1",
       "sign-in refused: x: the tunnel endpoint does not speak corvane-rerudad.v1", false},
  };
  for (const auto& c : cases) {
    // The 4 is the highest and the 2 the lowest accepted version, as "2 to 4" in the expected text
    // shows. Every row passes them, but only unsupported_version prints them.
    const auto err = refusal(tunnelproto::Refused{c.code, 4, 2});
    EXPECT_EQ(err.message, c.want);
    EXPECT_EQ(rejected(err), c.rejection) << c.code;
    // The kind must survive `with_context`, since callers wrap the error before testing it.
    EXPECT_EQ(IsKind(err.with_context("run"), errKeyRefused),
              c.code == "key_refused" || c.code == "unknown_slot")
        << c.code;
  }
  // A message that is no refusal at all becomes a protocol error, which does not count as a
  // rejection.
  const auto other = refusal(tunnelproto::Welcome{});
  EXPECT_EQ(other.message, "sign in: protocol error: unexpected Welcome");
  EXPECT_FALSE(rejected(other));
}

// A credential that counts how often it is invalidated and has an explanation for status 403 only,
// so that both forms of the message can be tested.
class Recorder final : public snowauth::Credential, public snowauth::Explainer {
 public:
  corvane::Result<snowauth::HeaderSet> Header() override { return snowauth::HeaderSet{}; }
  void Invalidate() override { ++invalidated; }
  std::string Explain(int status) const override { return status == 403 ? "give CAN_USE" : ""; }
  int invalidated = 0;
};

TEST(Rejection, InvalidatesTheCredentialAndAddsItsExplanation) {
  Recorder cred;
  const auto e403 = rejection(&cred, 403);
  EXPECT_EQ(e403.message, "the tunnel endpoint refused the connection (HTTP 403): give CAN_USE");
  // An empty explanation leaves the message without a trailing ": ".
  const auto e401 = rejection(&cred, 401);
  EXPECT_EQ(e401.message, "the tunnel endpoint refused the connection (HTTP 401)");
  // Both the 403 and the 401 invalidated the credential, once each.
  EXPECT_EQ(cred.invalidated, 2);
  EXPECT_TRUE(rejected(e401));
  EXPECT_TRUE(rejected(e401.with_context("dial")));
  EXPECT_FALSE(rejected(corvane::Error("websocket: bad handshake (HTTP 404 Not Found)")));
  // The text equals that of a real rejection, yet it does not count: `rejected` goes by the
  // error's identity, not its wording.
  EXPECT_FALSE(rejected(corvane::Error("the tunnel endpoint refused the connection (HTTP 403)")));
  snowauth::None none;
  EXPECT_EQ(rejection(&none, 302).message, "the tunnel endpoint refused the connection (HTTP 302)");
}

// With keep-alive on, the write timeout is twice the interval, 2 * 20s = 40s. A keep-alive of zero
// turns it off and sets a fixed 10s. Both configurations must also pass yamux's own validation.
TEST(YamuxConfig, FollowsTheKeepAlive) {
  const auto on = yamuxConfig(20s);
  EXPECT_TRUE(on.EnableKeepalive);
  EXPECT_EQ(on.KeepaliveInterval, 20s);
  EXPECT_EQ(on.ConnectionWriteTimeout, 40s);
  EXPECT_EQ(on.AcceptBacklog, 256u);
  EXPECT_EQ(on.MaxStreamWindow, 262144u);
  EXPECT_EQ(on.StreamOpenTimeout, 75s);
  EXPECT_EQ(on.StreamCloseTimeout, 300s);
  const auto off = yamuxConfig(0s);
  EXPECT_FALSE(off.EnableKeepalive);
  EXPECT_EQ(off.ConnectionWriteTimeout, 10s);
  EXPECT_TRUE(yamux::Validate(on));
  EXPECT_TRUE(yamux::Validate(off));
}

TEST(Apply, RefusesWhatOneDeclarationCannotCarry) {
  Config cfg;
  cfg.Endpoint = "http://127.0.0.1:1/rerudad-tunnel";  // nothing listens: no session
  cfg.Slot = 5;
  // The wildcard covers every host generated below, so the size of the declaration is the only
  // ground for refusal.
  cfg.Ceiling = policy::NewCeiling(5, true, {"*.example"});
  cfg.Ceiling.control_host = "127.0.0.1";
  cfg.Ceiling.control_port = 9;
  cfg.Dialer = std::make_shared<guard::Dialer>();
  cfg.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  Manager m(cfg);
  std::vector<std::string> specs;
  // 3000 distinct routes, with ports 1000 to 3999, are more than one DECLARE can hold.
  for (int i = 0; i < 3000; ++i) {
    specs.push_back("R:127.77.5.2:" + std::to_string(1000 + i) + ":host" + std::to_string(i) +
                    ".example:443");
  }
  const auto r = m.Apply(specs);
  ASSERT_FALSE(r.refused.empty());
  // Each spec ends up in exactly one of the two lists; none is dropped silently. Without a session
  // the admitted ones are pending.
  ASSERT_EQ(r.pending.size() + r.refused.size(), specs.size());
  EXPECT_EQ(r.pending.front(), specs.front());  // kept in order, the overflow refused
  EXPECT_EQ(r.refused.front().spec, specs[r.pending.size()]);
  for (const auto& refusal : r.refused) EXPECT_EQ(refusal.reason, kTooManyRoutesReason);
  const auto declare = tunnelproto::EncodeMessage(tunnelproto::Declare{r.pending});
  ASSERT_TRUE(declare);  // what is admitted fits into one DECLARE
  // Adding the first refused route must make the encoding fail. This shows that the cut is exact
  // and `Apply` does not refuse routes that would still have fitted.
  std::vector<std::string> one_more = r.pending;
  one_more.push_back(r.refused.front().spec);
  EXPECT_FALSE(tunnelproto::EncodeMessage(tunnelproto::Declare{one_more}));
  m.Close();
}

TEST(Apply, ThePolicyLineWritesRefusalsAsPairsAndEmptyListsAsNull) {
  auto sink = std::make_shared<logging::MemorySink>();
  Config cfg;
  cfg.Endpoint = "http://127.0.0.1:1/rerudad-tunnel";  // nothing listens: no session
  cfg.Slot = 5;
  cfg.Ceiling = policy::NewCeiling(5, true, {"db.example:5432"});
  cfg.Ceiling.control_host = "127.0.0.1";
  cfg.Ceiling.control_port = 9;
  cfg.Dialer = std::make_shared<guard::Dialer>();
  cfg.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  cfg.Audit = logging::Logger(logging::Format::kJson, sink, corvane::system_clock());
  Manager m(cfg);
  // One spec per outcome: allowed, well-formed but outside the ceiling, and not parseable as a
  // route.
  m.Apply({"R:127.77.5.2:1:db.example:5432", "R:127.77.5.3:1:other.example:1", "bogus"});
  // An empty set still writes a policy line, the second one checked below.
  m.Apply({});
  m.Close();
  std::vector<nlohmann::json> lines;
  for (const auto& line : sink->Lines()) {
    // Other log lines may be mixed in, so only those whose msg is "policy" are kept. On a line
    // without msg, `j["msg"]` gives null, which does not match.
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "policy") lines.push_back(j);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["held"], nullptr);
  EXPECT_EQ(lines[0]["pending"], nlohmann::json({"R:127.77.5.2:1:db.example:5432"}));
  // Each refusal is a [spec, reason] pair, in the order in which the specs were applied.
  EXPECT_EQ(lines[0]["refused"],
            nlohmann::json::parse(R"([["R:127.77.5.3:1:other.example:1",)"
                                  R"("destination not in ALLOWED_DESTINATIONS"],)"
                                  R"(["bogus","not a reverse remote"]])"));
  for (const char* key : {"held", "pending", "refused"}) {
    // `contains` is checked first because operator[] on a non-const json object inserts null for a
    // missing key, and the comparison below would then pass without the key having been written.
    EXPECT_TRUE(lines[1].contains(key)) << key;
    EXPECT_EQ(lines[1][key], nullptr) << key;
  }
}

}  // namespace
}  // namespace rerudad::tunnel
