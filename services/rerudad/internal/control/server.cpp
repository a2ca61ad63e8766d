/*
 * Answers the control API's requests in two steps. `Door` judges the head alone; `Serve` then
 * authenticates the request with its body, spends the challenge, hands it to `route` and adds a
 * proof to the answer. `Serve` does not repeat the tests of `Door`, so a head must pass there
 * first. The handlers check the settings' policy, write an audit record, and reach the tunnel,
 * secret store or token issuer through the optional members of `p_`.
 */
#include "control/server.h"

#include <algorithm>
#include <ctime>

#include "control/doors.h"
#include "control/mac.h"
#include "corvane/common/crypto.h"
#include "corvane/common/error_kind.h"
#include "secrets/naming.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/stream_message.h"

namespace rerudad::control {
namespace {

using nlohmann::json;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query values. nullopt on a broken escape.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the `%`: in `%2` the last index needed is 2 and the size is 2, so
      // it is broken.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // `%2F` gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query stays raw because it must be split at `&` and `=` before decoding; an escaped `%26`
// inside a value would otherwise end it.
struct Target {
  std::optional<std::string> path;  // decoded; nullopt when it does not decode
  std::string query;                // raw
};

Target splitTarget(std::string_view target) {
  // The absolute form ("http://127.0.0.1:9000/health") names the same path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      const auto slash = target.find('/', scheme.size());
      // With no slash after the scheme, the path is the root.
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
      break;
    }
  }
  Target t;
  const auto q = target.find('?');
  // Cut at the `?` first and decoded after, so an escaped `%3F` stays part of the path. A `+` in a
  // path is kept as it is.
  t.path = unescape(target.substr(0, q), false);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  return t;
}

// The first value of `key` in the query; "" when absent.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const auto k = unescape(pair.substr(0, eq), true);
    // Keys are compared decoded; one with a broken escape is passed over. The first match ends the
    // search, so later repeats have no effect.
    if (k && *k == key) {
      if (eq == std::string_view::npos) return "";
      return unescape(pair.substr(eq + 1), true).value_or("");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Reads a port from 0 to 65535, with an optional sign. Empty text is 0, `+80` is 80 and `-0` is 0;
// `-1`, `65536` and a lone sign give nullopt.
std::optional<std::uint16_t> parsePort(std::string text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Ten digits at most, leading zeros included, so the sum below cannot overflow 64 bits.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535 || (negative && value != 0)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Seconds precision; the offset is literal text, true because `gmtime_r` gives UTC. Time zero
// reads `1970-01-01T00:00:00+00:00`.
std::string utcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Refusal pairs as the log writes them: "spec: reason".
// [spec, reason] pairs for the audit record.
std::vector<std::vector<std::string>> refusalPairs(const std::vector<policy::Refusal>& refusals) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : refusals) out.push_back({r.spec, r.reason});
  return out;
}

// Returns the parser's message, or nullopt on success; `doc` is meant to be read only in the
// second case.
std::optional<std::string> decodeError(const std::string& body, json& doc) {
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

Server::Server(Parts parts) : p_(std::move(parts)) {}

// Returns the answer that turns a request away, or nullopt to let it go on to `Serve`. Answers
// from here carry no proof header.
std::optional<Answer> Server::Door(const RequestHead& head) const {
  if (head.host_headers > 1) return errorAnswer(400, "a request carries one Host header");
  // A web page that reaches loopback through a DNS name of its own still sends that name as Host.
  if (!loopbackHost(head.host)) {
    return errorAnswer(403, "the control API answers only on its loopback address");
  }
  // Browsers set these headers themselves. Present but empty counts as absent; `Origin: null` is
  // not empty and is refused.
  if ((head.origin && !head.origin->empty()) ||
      (head.sec_fetch_site && !head.sec_fetch_site->empty())) {
    return errorAnswer(403, "the control API does not answer browsers");
  }
  if (head.method == "POST" && !jsonMediaType(head.content_type)) {
    return errorAnswer(415, "the control API takes application/json");
  }
  // One answer for a missing key, a missing challenge and a malformed one, the same as for a wrong
  // MAC in `Serve`, so the caller is not told which it was.
  if (p_.settings.ProofKey.empty() || !head.challenge || !validChallenge(*head.challenge)) {
    return errorAnswer(401, kNotAuthenticated);
  }
  return std::nullopt;
}

// The order of the tests matters: the body must be whole and within its limit before its MAC means
// anything, and nothing is routed until the MAC and the challenge have passed.
Answer Server::Serve(const RequestHead& head, const RequestBody& body) {
  const std::string challenge = head.challenge.value_or("");
  const std::string& key = p_.settings.ProofKey;
  Answer answer;
  if (body.read_error) {
    answer = errorAnswer(400, "request body: " + *body.read_error);
  } else if (body.bytes.size() > kMaxBody) {
    answer = errorAnswer(413, "request body too large");
  } else if (!head.request_mac || !corvane::crypto::constant_time_equal(
                                      *head.request_mac, RequestMAC(key, challenge, head.method,
                                                                    head.target, body.bytes))) {
    answer = errorAnswer(401, kNotAuthenticated);
  } else if (!challenges_.firstUse(challenge)) {
    // Asked after the MAC because `firstUse` records the challenge: a request with a wrong MAC
    // neither spends one nor pushes older ones out of memory.
    answer = errorAnswer(401, "request challenge was already used");
  } else {
    answer = route(head, body.bytes);
  }
  // Errors from the branches above get a proof as well. It covers the status and the body, so
  // neither may change after this point.
  answer.headers.emplace_back(
      std::string(kProofHeader),
      Proof(key, challenge, head.method, head.target, answer.status, body.bytes, answer.body));
  return answer;
}

// Matches the decoded path and the exact method; a known path with another method is also a 404.
Answer Server::route(const RequestHead& head, const std::string& body) {
  const Target target = splitTarget(head.target);
  if (!target.path) return errorAnswer(404, "not found");
  const std::string& path = *target.path;
  if (head.method == "GET") {
    if (path == "/health") return health();
    if (path == "/route-check") return routeCheck(target.query);
    constexpr std::string_view kSecret = "/secret/";
    // The rest of the path is the name, slashes included: `/secret/db/pass` asks for `db/pass`.
    if (path.compare(0, kSecret.size(), kSecret) == 0) return secret(path.substr(kSecret.size()));
  } else if (head.method == "POST") {
    if (path == "/policy") return policy(body);
    if (path == "/token/aws") return awsToken(body);
  }
  return errorAnswer(404, "not found");
}

// The tunnel's refusals, spec to reason, narrowed to `specs`, so that reasons for other routes are
// left out. Empty when no source of refusals is set.
std::map<std::string, std::string> Server::refusedAmong(
    const std::vector<std::string>& specs) const {
  std::map<std::string, std::string> out;
  if (!p_.refusals) return out;
  const auto all = p_.refusals();
  for (const auto& spec : specs) {
    if (auto it = all.find(spec); it != all.end()) out.emplace(spec, it->second);
  }
  return out;
}

Answer Server::health() {
  // No route object, or a list not yet set, reads as no routes.
  const std::vector<std::string> held = p_.routes
                                            ? p_.routes->Held().value_or(std::vector<std::string>{})
                                            : std::vector<std::string>{};
  // Taken after Held has released the routes lock.
  const auto refused = refusedAmong(held);
  std::vector<std::string> remotes;
  for (const auto& spec : held) {
    // Held routes the tunnel refused are left out of `remotes` and show up with their reasons in
    // `tunnel_refused`: with `a` and `b` held and `b` refused, `remotes` is `a` alone.
    if (!refused.contains(spec)) remotes.push_back(spec);
  }
  // A copy, so that sorting leaves the settings as they are.
  std::vector<std::string> capabilities = p_.settings.Capabilities;
  std::sort(capabilities.begin(), capabilities.end());
  json out{{"ok", true},
           {"version", p_.settings.Version},
           {"slot", p_.settings.Slot},
           {"capabilities", capabilities},
           {"remotes", remotes},
           {"allowed_destinations", p_.settings.Ceiling.allowed}};
  if (!refused.empty()) out["tunnel_refused"] = refused;
  if (!p_.settings.TunnelKeyID.empty()) out["tunnel_key_id"] = p_.settings.TunnelKeyID;
  return jsonAnswer(200, out);
}

Answer Server::routeCheck(const std::string& query) {
  // A request without a port is checked as port 0; nullopt means the text was not a port.
  const auto port = parsePort(queryValue(query, "port"));
  if (!port) return errorAnswer(400, "port must be a number from 0 to 65535");
  const std::string host = queryValue(query, "host");
  json out = RouteCheck(p_.settings.Ceiling, p_.probe, *p_.clock, host, *port);
  const bool allowed = out["allowed"].get<bool>();
  p_.audit.Audit().Info("route_check", {{"kind", "route_check"},
                                        {"destination", out["destination"].get<std::string>()},
                                        {"allowed", allowed}});
  // The status follows policy alone: a failed lookup or dial still answers 200, with the error in
  // the body.
  return jsonAnswer(allowed ? 200 : 403, out);
}

Answer Server::secret(const std::string& name) {
  const std::string kind = p_.secrets ? p_.secrets->Kind() : std::string("none");
  const std::string& prefix = p_.settings.SecretPrefix;
  // An empty prefix would match every name, so it is taken to allow none.
  const bool allowed =
      p_.settings.has("secrets") && !prefix.empty() && name.compare(0, prefix.size(), prefix) == 0;
  // Written before the store is asked, so refused and failed requests leave a record too. It holds
  // the name, not the value.
  p_.audit.Audit().Info(
      "secret", {{"kind", "secret"}, {"name", name}, {"allowed", allowed}, {"source", kind}});
  // Refused before the lookup, so the answer does not tell whether the secret exists.
  if (!allowed) {
    return jsonAnswer(403,
                      json{{"error", "secret not allowed by Rerudad policy"}, {"source", kind}});
  }
  if (!p_.secrets) {
    return jsonAnswer(502,
                      json{{"error", "secret store (" + kind + "): no secret store is configured"},
                           {"source", kind}});
  }
  auto value = p_.secrets->Get(name);
  if (!value) {
    // A malformed name is the caller's mistake, 400; other store errors are 502.
    if (secrets::IsInvalidSecretName(value.error())) {
      return jsonAnswer(400, json{{"error", value.error().message}, {"source", kind}});
    }
    return jsonAnswer(502, json{{"error", "secret store (" + kind + "): " + value.error().message},
                                {"source", kind}});
  }
  return jsonAnswer(200, json{{"value", *value}});
}

// Replaces the whole route list. Specs the ceiling refuses do not fail the request: the admitted
// ones are applied and the others come back with reasons. A malformed body or a list too long for
// the tunnel changes nothing.
Answer Server::policy(const std::string& body) {
  std::vector<std::string> specs;
  // An empty body, or one of white space alone, is the empty list.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    json doc;
    std::optional<std::string> bad = decodeError(body, doc);
    if (!bad && !doc.is_object()) bad = "the body is not a JSON object";
    if (!bad) {
      // A missing or null `remotes` means the empty list, which withdraws the routes held so far.
      const auto it = doc.find("remotes");
      if (it != doc.end() && !it->is_null()) {
        if (!it->is_array()) {
          bad = "remotes is not a list";
        } else {
          for (const auto& item : *it) {
            if (!item.is_string()) {
              bad = "remotes holds a value that is not a string";
              break;
            }
            specs.push_back(item.get<std::string>());
          }
        }
      }
    }
    if (bad) return errorAnswer(400, "policy must be {\"remotes\": [...]}: " + *bad);
  }

  policy::Decision decision = policy::Decide(p_.settings.Ceiling, specs);
  // A list one DECLARE cannot carry would be cut by the tunnel; refuse it whole, before anything
  // is applied or saved.
  if (auto encoded = tunnelproto::EncodeMessage(tunnelproto::Declare{decision.admitted});
      !encoded) {
    return errorAnswer(400, "policy has more routes than one tunnel declaration carries (" +
                                std::to_string(tunnelproto::kMaxStreamMessage) +
                                " bytes): send fewer routes");
  }

  Routes::Outcome outcome;
  // Waits for another update in progress and for the tunnel to take the list. Without a route
  // object, `outcome` keeps its defaults: unchanged, generation 0.
  if (p_.routes) outcome = p_.routes->Set(decision.admitted);
  // Runs after `Set` has released its lock, so two requests may save out of order; the generation
  // shows that list 4 arriving after list 5 is the older one.
  if (p_.store) p_.store->Save(decision.admitted, outcome.generation);

  p_.audit.Audit().Info("policy", {{"kind", "policy"},
                                   {"applied", decision.admitted},
                                   {"refused", refusalPairs(decision.refusals)},
                                   {"changed", outcome.changed}});
  json reasons = json::object();
  std::vector<std::string> refused;
  for (const auto& r : decision.refusals) {
    refused.push_back(r.spec);
    // Keyed by spec, so a spec refused twice has one entry here but two in `refused` and in the
    // audit record.
    reasons[r.spec] = r.reason;
  }
  json out{{"applied", decision.admitted},
           {"refused", refused},
           {"reasons", reasons},
           {"reconnected", false}};
  // These routes stay in `applied`, since policy admitted them; `health` leaves them out of
  // `remotes`.
  if (auto tunnel_refused = refusedAmong(decision.admitted); !tunnel_refused.empty()) {
    out["tunnel_refused"] = tunnel_refused;
  }
  return jsonAnswer(200, out);
}

// Checks the requested role against the configured list, then has the issuer assume it.
Answer Server::awsToken(const std::string& body) {
  json doc;
  std::optional<std::string> bad =
      body.empty() ? std::optional<std::string>("the body is empty") : decodeError(body, doc);
  std::string role_arn;
  std::string session_name;
  if (!bad && !doc.is_object()) bad = "the body is not a JSON object";
  if (!bad) {
    for (auto [key, out] : {std::pair{"role_arn", &role_arn}, {"session_name", &session_name}}) {
      const auto it = doc.find(key);
      // An absent field stays empty: a missing role is left to the role list below, a missing
      // session name gets the default.
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) {
        bad = std::string(key) + " is not a string";
        break;
      }
      *out = it->get<std::string>();
    }
  }
  if (bad) return errorAnswer(400, "request must be {\"role_arn\": ...}: " + *bad);

  const auto& roles = p_.settings.RoleARNs;
  // The whole ARN must equal a listed one; there are no prefixes or wildcards. The `tokens`
  // capability is needed as well.
  const bool allowed =
      p_.settings.has("tokens") && std::find(roles.begin(), roles.end(), role_arn) != roles.end();
  p_.audit.Audit().Info("aws_token",
                        {{"kind", "aws_token"}, {"role_arn", role_arn}, {"allowed", allowed}});
  if (!allowed) {
    return jsonAnswer(
        403, json{{"error", "role not allowed by Rerudad policy"}, {"role_arn", role_arn}});
  }
  if (session_name.empty()) session_name = "corvane-rerudad";
  // AWS STS takes session names of up to 64 characters, so a longer one is cut instead of refused:
  // of 100, the first 64 remain.
  if (session_name.size() > 64) session_name.resize(64);
  if (!p_.tokens) {
    return jsonAnswer(
        502, json{{"error", "sts: no token issuer is configured"}, {"role_arn", role_arn}});
  }
  auto creds = p_.tokens->AssumeRole(role_arn, session_name);
  // A failure at the issuer is a 502, apart from the 403 that means policy said no.
  if (!creds) {
    return jsonAnswer(502,
                      json{{"error", "sts: " + creds.error().message}, {"role_arn", role_arn}});
  }
  return jsonAnswer(200, json{{"access_key_id", creds->AccessKeyID},
                              {"secret_access_key", creds->SecretAccessKey},
                              {"session_token", creds->SessionToken},
                              {"expiration", utcText(creds->Expiration)}});
}

}  // namespace rerudad::control
