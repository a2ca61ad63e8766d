/*
 * Exercises the control API handler in process, with no HTTP layer or socket. The fixture builds a
 * `Server` around in-memory secrets, tokens and log sink plus a state directory per test; `call`
 * signs a request, and `send` passes it through `Door` and then `Serve`, checking the headers and
 * any proof on the way back. Tests compare status and body, then look at the side effects the
 * fakes recorded: applied route lists, store lookups, issuer sessions, the saved policy.json and
 * the audit lines. Settings are fixed when the server is built, so a test that changes the key,
 * key id or capabilities must call `build` again.
 */
#include "control/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "control/mac.h"
#include "corvane/common/atomic_file.h"
#include "corvane/common/error_kind.h"
#include "secrets/naming.h"

namespace rerudad::control {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Signs requests in `head` and checks proofs in `send`; `build` gives the same text to the server
// as its ProofKey, through key_.
const std::string kKey = "test-tunnel-key-0123456789abcdefghijkl";
// The route back to the control API itself: its target matches the ceiling's control_host and
// control_port. It is held from the start and stays in the applied list even when a policy does
// not name it.
constexpr char kControl[] = "R:127.77.5.1:9000:127.0.0.1:9000";
// Admitted by the ceiling entry `db.internal:5432`, which names both host and port.
constexpr char kDb[] = "R:127.77.5.2:5432:db.internal:5432";
// Admitted by the entry `other.internal`, which names no port, so port 22 passes.
constexpr char kOther[] = "R:127.77.5.3:22:other.internal:22";

// Gives the three outcomes the handler must tell apart: a value, a refusal of the name itself and
// a plain failure. Names are recorded before the answer is chosen, so failed lookups count too.
class FakeSecrets final : public secrets::Source {
 public:
  corvane::Result<std::string> Get(std::string_view name) override {
    asked.push_back(std::string(name));
    // The second argument marks the error's kind. The handler answers this one with 400 and the
    // bare message, while the unmarked failure below becomes 502 with a "secret store (...)"
    // prefix.
    if (name == "team/bad--name") {
      // The store's own refusal, in the form the sources give it.
      return corvane::fail(
          corvane::Error("invalid secret name \"team/bad--name\" for the store: no",
                         std::string(secrets::ErrInvalidSecretName)));
    }
    if (name == "team/db") return std::string("s3cr3t<&>");
    return corvane::fail("no secret named " + std::string(name) + " in secrets.json");
  }
  // This text reappears as "source" in refusals and audit records, and inside the 502 message.
  std::string Kind() const override { return "local-file (evaluation only)"; }
  std::vector<std::string> asked;
};

// Records the session name the handler settled on and returns fixed credentials. The role is
// ignored here because the handler decides which roles are allowed before it asks the issuer.
class FakeIssuer final : public awstokens::Issuer {
 public:
  corvane::Result<awstokens::Credentials> AssumeRole(std::string_view role,
                                                     std::string_view session) override {
    sessions.push_back(std::string(session));
    if (fail) return corvane::fail("AccessDenied: not authorized");
    awstokens::Credentials c{"AKIA1", "secret-key", "session-token", {}};
    // 4 May 2031 at 17:30 UTC, which the answer must print as 2031-05-04T17:30:00+00:00.
    c.Expiration = std::chrono::sys_days{std::chrono::year{2031} / 5 / 4} + std::chrono::hours(17) +
                   std::chrono::minutes(30);
    (void)role;
    return c;
  }
  bool fail = false;
  std::vector<std::string> sessions;
};

// `build` may run several times in one test. Each run replaces the routes, the store and the
// server, while the sink, the fakes, the challenge counter and the directory carry over, so counts
// and log checks span all servers of a test.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time from sharing a
    // policy.json.
    dir_ = fs::temp_directory_path() /
           ("rerudad-control-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run could otherwise supply an
    // old policy.json.
    fs::remove_all(dir_);
    build();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Copies the fixture's current key, key id and capabilities into the server's settings; later
  // changes to those members have no effect until the next call.
  void build() {
    Server::Parts p;
    p.settings.Version = "0.8.0";
    p.settings.TunnelKeyID = key_id_;
    p.settings.ProofKey = key_;
    p.settings.Slot = 5;
    p.settings.Capabilities = capabilities_;
    p.settings.Ceiling = policy::NewCeiling(5, true, {"db.internal:5432", "other.internal"});
    p.settings.Ceiling.control_host = "127.0.0.1";
    p.settings.Ceiling.control_port = 9000;
    // Names must start with this: `team/db` passes, `other/db` and the empty name get 403.
    p.settings.SecretPrefix = "team/";
    p.settings.RoleARNs = {"arn:aws:iam::1:role/ok"};
    // Stands in for the tunnel: each list handed over for applying becomes one entry in applied_.
    // The callback captures the fixture, which therefore has to outlive the routes.
    routes_ = std::make_shared<Routes>(
        [this](const std::vector<std::string>& specs) { applied_.push_back(specs); });
    // Seeds the held list without going through the callback; tests that expect applied_ to be
    // empty depend on that.
    routes_->Init({kControl});
    p.routes = routes_;
    p.store = std::make_shared<state::Store>(dir_.string(), logger());
    p.secrets = secrets_;
    p.tokens = issuer_;
    // Each name lookup fails at once, so tests need no DNS. The 200 for `db.internal:5432` in the
    // route-check test is thus given although the name does not resolve.
    p.probe.resolve = [](const std::string& h) -> corvane::Result<std::vector<guard::Address>> {
      return corvane::fail("lookup " + h + ": no such host");
    };
    // Reads the member at the time of the request, so tests can change tunnel_refused_ without a
    // rebuild.
    p.refusals = [this] { return tunnel_refused_; };
    p.audit = logger();
    server_ = std::make_unique<Server>(std::move(p));
  }
  // The store and the audit records share one sink, which is why `auditLines` has to filter by
  // logger name.
  logging::Logger logger() const {
    return logging::Logger(logging::Format::kJson, sink_, corvane::system_clock());
  }

  struct Out {
    int status = 0;
    json body;
    std::string raw;
    std::optional<std::string> proof;
  };
  // Builds a valid request whose MAC covers challenge, method, target and body. The body given
  // here must be the one sent, but Host, Origin and the media type can be changed afterwards
  // without spoiling the MAC.
  RequestHead head(const std::string& method, const std::string& target, const std::string& body) {
    RequestHead h;
    h.method = method;
    h.target = target;
    h.host = "127.0.0.1:9000";
    if (method == "POST") h.content_type = "application/json";
    h.challenge = nextChallenge();
    h.request_mac = RequestMAC(key_, *h.challenge, method, target, body);
    return h;
  }
  // Follows the order of the HTTP layer: an answer from `Door` is final, and only nullopt leads on
  // to `Serve`.
  Out send(const RequestHead& h, const RequestBody& body) {
    Out out;
    Answer a;
    if (auto door = server_->Door(h)) {
      a = *door;
    } else {
      a = server_->Serve(h, body);
    }
    out.status = a.status;
    out.raw = a.body;
    // Throws on a body that is not JSON, so each answer that passes here, refusals included, is
    // valid JSON.
    out.body = json::parse(a.body);
    std::string content_type, length;
    for (const auto& [k, v] : a.headers) {
      if (k == kProofHeader) out.proof = v;
      if (k == "Content-Type") content_type = v;
      if (k == "Content-Length") length = v;
    }
    EXPECT_EQ(content_type, "application/json");
    EXPECT_EQ(length, std::to_string(a.body.size()));
    // Checks a proof only if one came; whether one must be there is for each test to assert. The
    // proof binds the answer's status and body to the request, with a missing challenge counted as
    // "".
    if (out.proof) {
      EXPECT_EQ(*out.proof, Proof(key_, h.challenge.value_or(""), h.method, h.target, a.status,
                                  body.bytes, a.body))
          << "every proof must verify";
    }
    return out;
  }
  Out call(const std::string& method, const std::string& target, const std::string& body = "") {
    return send(head(method, target, body), RequestBody{body, std::nullopt});
  }
  // Pads the counter to 32 hex digits, the first being 31 zeros and a 1. One digit fewer would
  // fail the door's length check. The counter is not reset by `build`, so no challenge repeats
  // within a test.
  std::string nextChallenge() {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", ++counter_);
    return buf;
  }
  std::vector<std::string> auditLines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) {
      if (l.find(R"("logger":"corvane_rerudad.audit")") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  fs::path dir_;
  std::string key_ = kKey;
  std::string key_id_ = "0123456789abcdef";
  // Deliberately not in alphabetical order: the health answer must list secrets, tokens, tunnel.
  std::vector<std::string> capabilities_ = {"tunnel", "tokens", "secrets"};
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
  std::shared_ptr<Routes> routes_;
  // One entry for each time the held list changed; posting an unchanged policy adds none.
  std::vector<std::vector<std::string>> applied_;
  std::map<std::string, std::string> tunnel_refused_;
  std::shared_ptr<FakeSecrets> secrets_ = std::make_shared<FakeSecrets>();
  std::shared_ptr<FakeIssuer> issuer_ = std::make_shared<FakeIssuer>();
  std::unique_ptr<Server> server_;
  unsigned counter_ = 0;
};

const json kNotAuthenticatedBody = {{"error", std::string(kNotAuthenticated)}};

// Each case takes a correctly signed POST and spoils one thing, so the expected status can come
// only from that change.
TEST_F(ServerTest, DoorsAnswerFirstAndWithoutProof) {
  struct Case {
    const char* name;
    std::function<void(RequestHead&)> change;
    int status;
    // `kNotAuthenticated.data()` can serve as a C string because the view covers a whole literal,
    // which ends in a null character.
    const char* error;
  } cases[] = {
      {"foreign host", [](RequestHead& h) { h.host = "10.0.0.5:9000"; }, 403,
       "the control API answers only on its loopback address"},
      {"rebinding name", [](RequestHead& h) { h.host = "attacker.example"; }, 403,
       "the control API answers only on its loopback address"},
      {"origin", [](RequestHead& h) { h.origin = "http://evil.example"; }, 403,
       "the control API does not answer browsers"},
      {"fetch site", [](RequestHead& h) { h.sec_fetch_site = "cross-site"; }, 403,
       "the control API does not answer browsers"},
      {"form post", [](RequestHead& h) { h.content_type = "text/plain"; }, 415,
       "the control API takes application/json"},
      {"no media type", [](RequestHead& h) { h.content_type.reset(); }, 415,
       "the control API takes application/json"},
      {"short challenge", [](RequestHead& h) { h.challenge = std::string(31, 'a'); }, 401,
       kNotAuthenticated.data()},
      {"long challenge", [](RequestHead& h) { h.challenge = std::string(129, 'a'); }, 401,
       kNotAuthenticated.data()},
      {"no challenge", [](RequestHead& h) { h.challenge.reset(); }, 401, kNotAuthenticated.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead h = head("POST", "/policy", "");
    c.change(h);
    const Out out = send(h, {});
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, json({{"error", c.error}}));
    EXPECT_FALSE(out.proof.has_value());
  }
  EXPECT_TRUE(applied_.empty());
  // An empty Origin is no browser's; GET needs no media type.
  RequestHead h = head("GET", "/health", "");
  h.origin = "";
  EXPECT_EQ(send(h, {}).status, 200);
}

// The same challenge is sent four times: with a wrong MAC, with none, correctly, and as an exact
// repeat. The order matters, since only the third request may use it up.
TEST_F(ServerTest, AuthenticationAndSingleUseChallenges) {
  RequestHead h = head("GET", "/health", "");
  RequestHead wrong = h;
  // Signed for the body "x" while an empty body is sent, so the MAC is well formed but does not
  // match.
  wrong.request_mac = RequestMAC(key_, *h.challenge, "GET", "/health", "x");
  Out out = send(wrong, {});
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, kNotAuthenticatedBody);
  EXPECT_TRUE(out.proof.has_value()) << "answers from the body read on carry a proof";
  RequestHead missing = h;
  missing.request_mac.reset();
  EXPECT_EQ(send(missing, {}).status, 401);

  EXPECT_EQ(send(h, {}).status, 200) << "a refused MAC does not use up the challenge";
  out = send(h, {});
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, json({{"error", "request challenge was already used"}}));
  EXPECT_TRUE(out.proof.has_value());

  RequestHead upper = head("GET", "/health", "");
  // 128 characters is the longest challenge accepted; the door test shows 129 refused.
  upper.challenge = std::string(128, 'C');
  upper.request_mac = RequestMAC(key_, *upper.challenge, "GET", "/health", "");
  EXPECT_EQ(send(upper, {}).status, 200) << "upper-case hex enters the MAC as sent";
}

// The requests are still signed, with the empty key the server also holds, so a matching MAC under
// an empty key must not count. Even the unknown target gets 401 rather than 404, and no answer has
// a proof.
TEST_F(ServerTest, WithoutATunnelKeyNothingAuthenticates) {
  key_ = "";
  build();
  for (const char* target : {"/health", "/secret/team/db", "/nope"}) {
    const Out out = call("GET", target);
    EXPECT_EQ(out.status, 401) << target;
    EXPECT_EQ(out.body, kNotAuthenticatedBody);
    EXPECT_FALSE(out.proof.has_value());
  }
}

TEST_F(ServerTest, BodyLimitAndReadErrors) {
  const std::string exact(kMaxBody, ' ');
  Out out = call("POST", "/policy", exact);
  EXPECT_EQ(out.status, 200) << "a body of exactly 1 MiB is read (blanks decode as empty)";

  // 1048577 bytes is the most the HTTP layer hands over, and that one extra byte is how `Serve`
  // can tell an oversized body from one that just fits.
  const std::string over(kMaxBody + 1, ' ');
  out = call("POST", "/policy", over);
  EXPECT_EQ(out.status, 413);
  EXPECT_EQ(out.body, json({{"error", "request body too large"}}));
  EXPECT_TRUE(out.proof.has_value());

  // The bytes and the MAC agree, so the 400 comes from the read error and quotes it. The last
  // request sends the same "{" without a read error and gets its 400 for being broken JSON.
  RequestHead h = head("POST", "/policy", "{");
  out = send(h, RequestBody{"{", "unexpected end of stream"});
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, json({{"error", "request body: unexpected end of stream"}}));
  EXPECT_TRUE(out.proof.has_value());
  EXPECT_EQ(send(head("POST", "/policy", "{"), RequestBody{"{", std::nullopt}).status, 400);
}

TEST_F(ServerTest, UnknownRoutesAreNotFoundAfterAuthentication) {
  // The first pair is spelled out to fix the list's element type. Methods and paths must match
  // exactly: HEAD does not stand in for GET, a trailing slash makes another path, and a malformed
  // escape such as %zz gives 404, not 400.
  for (auto [method, target] : {std::pair{"GET", "/nope"},
                                {"HEAD", "/health"},
                                {"PUT", "/policy"},
                                {"GET", "/policy"},
                                {"POST", "/health"},
                                {"GET", "/health/"},
                                {"GET", "/bad%zz"}}) {
    const Out out = call(method, target);
    EXPECT_EQ(out.status, 404) << method << " " << target;
    EXPECT_EQ(out.body, json({{"error", "not found"}}));
    EXPECT_TRUE(out.proof.has_value());
  }
}

TEST_F(ServerTest, HealthReportsHeldRoutesMinusTheTunnelsRefusals) {
  // The query is part of the signed target but plays no part in finding the endpoint.
  Out out = call("GET", "/health?x=1");
  EXPECT_EQ(out.status, 200);
  // Compares raw bytes to pin the key order and the sorted capabilities. With no refusals, the
  // tunnel_refused key is left out altogether.
  EXPECT_EQ(out.raw, R"({"allowed_destinations":["db.internal:5432","other.internal"],)"
                     R"("capabilities":["secrets","tokens","tunnel"],"ok":true,)"
                     R"("remotes":["R:127.77.5.1:9000:127.0.0.1:9000"],"slot":5,)"
                     R"("tunnel_key_id":"0123456789abcdef","version":"0.8.0"})");

  // Changes the held list directly, without a policy request, so nothing is audited.
  routes_->Set({kControl, kDb, kOther});
  // kDb is held and refused, so it moves from remotes to tunnel_refused. "R:gone" is refused but
  // not held, so it appears in neither.
  tunnel_refused_ = {{kDb, "unknown host"}, {"R:gone", "old"}};
  // Has no effect on the running server, as the next answer shows; after `build` the key
  // disappears instead of being sent empty.
  key_id_ = "";
  out = call("GET", "/health");
  EXPECT_EQ(out.body["remotes"], json({kControl, kOther}));
  EXPECT_EQ(out.body["tunnel_refused"], json({{kDb, "unknown host"}}));
  EXPECT_EQ(out.body["tunnel_key_id"], "0123456789abcdef");
  build();
  EXPECT_FALSE(call("GET", "/health").body.contains("tunnel_key_id"));
  EXPECT_TRUE(auditLines().empty()) << "health is not audited";
}

// In the table, %2B decodes to a plus sign, and "+5432" is read as 5432. A missing or empty port
// counts as 0, which the entry `db.internal:5432` does not admit, hence 403 and not 400.
TEST_F(ServerTest, RouteCheckPortsStatusAndAudit) {
  struct Case {
    const char* query;
    int status;
    const char* destination;
  } cases[] = {
      {"?host=db.internal&port=5432", 200, "db.internal:5432"},
      {"?host=db.internal&port=%2B5432", 200, "db.internal:5432"},
      {"?host=db.internal", 403, "db.internal:0"},
      {"?host=db.internal&port=", 403, "db.internal:0"},
      {"?host=nowhere.internal&port=1", 403, "nowhere.internal:1"},
      {"", 403, ":0"},
  };
  for (const auto& c : cases) {
    const Out out = call("GET", std::string("/route-check") + c.query);
    EXPECT_EQ(out.status, c.status) << c.query;
    EXPECT_EQ(out.body["destination"], c.destination) << c.query;
  }
  // One below the range, one above it, two that are not whole numbers and one too large for 32
  // bits; all must give the same 400.
  for (const char* port : {"-1", "65536", "x", "1.5", "99999999999"}) {
    const Out out = call("GET", std::string("/route-check?host=a&port=") + port);
    EXPECT_EQ(out.status, 400) << port;
    EXPECT_EQ(out.body, json({{"error", "port must be a number from 0 to 65535"}}));
  }
  const auto lines = auditLines();
  // One audit line per table case: the five malformed ports were turned away before a check took
  // place and leave no record.
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_NE(lines[0].find(R"("msg":"route_check","logger":"corvane_rerudad.audit",)"
                          R"("kind":"route_check","destination":"db.internal:5432",)"
                          R"("allowed":true})"),
            std::string::npos)
      << lines[0];
}

TEST_F(ServerTest, SecretsFollowCapabilityPrefixAndStoreAnswers) {
  Out out = call("GET", "/secret/team/db");
  EXPECT_EQ(out.status, 200);
  // Raw comparison, because the parsed value would look the same with or without the escapes.
  EXPECT_EQ(out.raw, R"({"value":"s3cr3t\u003c\u0026\u003e"})");

  out = call("GET", "/secret/team%2Fdb");
  EXPECT_EQ(out.status, 200) << "the name is the decoded path";

  const json source = "local-file (evaluation only)";
  out = call("GET", "/secret/other/db");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body,
            json({{"error", "secret not allowed by Rerudad policy"}, {"source", source}}));
  EXPECT_EQ(call("GET", "/secret/").status, 403);

  // Has the allowed prefix, so it gets as far as the store, and the refusal is the store's own.
  out = call("GET", "/secret/team/bad--name");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body["error"], "invalid secret name \"team/bad--name\" for the store: no");
  out = call("GET", "/secret/team/missing");
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.body, json({{"error",
                             "secret store (local-file (evaluation only)): no secret "
                             "named team/missing in secrets.json"},
                            {"source", source}}));
  // The fake is shared with the rebuilt server, so an unchanged count shows that the capability is
  // checked before the store is asked.
  const std::size_t asked = secrets_->asked.size();

  capabilities_ = {"tunnel"};
  build();
  EXPECT_EQ(call("GET", "/secret/team/db").status, 403) << "without the secrets capability";
  EXPECT_EQ(secrets_->asked.size(), asked) << "a refused secret never reaches the store";

  const auto lines = auditLines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("kind":"secret","name":"team/db","allowed":true,)"
                          R"x("source":"local-file (evaluation only)"})x"),
            std::string::npos)
      << lines[0];
  // Searches the whole sink, not just the audit lines: the secret's value must not show up in any
  // log line.
  for (const auto& l : sink_->Lines()) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST_F(ServerTest, PolicyAppliesSavesAndAnswers) {
  // An empty body asks for no routes, yet the control route stays applied.
  Out out = call("POST", "/policy", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.raw, std::string(R"({"applied":[")") + kControl +
                         R"("],"reasons":{},"reconnected":false,"refused":[]})");
  EXPECT_TRUE(applied_.empty()) << "the held list did not change";
  EXPECT_EQ(corvane::files::read_file(dir_ / "policy.json").value_or(""),
            std::string(R"({"remotes":[")") + kControl + R"("]})")
      << "saved even when unchanged";

  tunnel_refused_ = {{kOther, "unknown host"}};
  // Holds two admissible routes, one to a destination outside the ceiling, a repeat of kDb and an
  // unknown key. The repeat is dropped, the unknown key ignored, and the refused route does not
  // stop the others.
  const std::string body = std::string(R"({"remotes":[")") + kDb + R"(",")" + kOther +
                           R"(","R:127.77.5.4:1:evil.example:1",")" + kDb + R"("],"other":true})";
  out = call("POST", "/policy", body);
  EXPECT_EQ(out.status, 200);
  // Compared as JSON values, so key order is free here. The inner braces decide the type: a list
  // of plain strings becomes an array, while a list of string pairs, as in reasons, becomes an
  // object.
  EXPECT_EQ(out.body,
            json({{"applied", {kControl, kDb, kOther}},
                  {"refused", {"R:127.77.5.4:1:evil.example:1"}},
                  {"reasons",
                   {{"R:127.77.5.4:1:evil.example:1", "destination not in ALLOWED_DESTINATIONS"}}},
                  {"reconnected", false},
                  {"tunnel_refused", {{kOther, "unknown host"}}}}));
  // Only the second post changed the held list. kOther was applied although the tunnel reports it
  // refused; that is told separately in tunnel_refused.
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], (std::vector<std::string>{kControl, kDb, kOther}));
  EXPECT_EQ(routes_->Held(), (std::vector<std::string>{kControl, kDb, kOther}));
  EXPECT_NE(corvane::files::read_file(dir_ / "policy.json").value_or("").find(kOther),
            std::string::npos);

  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 2u);
  // The audit record keeps refusals as [route, reason] pairs, unlike the answer, which splits them
  // into refused and reasons.
  const std::string expected = std::string(R"("kind":"policy","applied":[")") + kControl +
                               R"(",")" + kDb + R"(",")" + kOther +
                               R"("],"refused":[["R:127.77.5.4:1:evil.example:1","destination )"
                               R"(not in ALLOWED_DESTINATIONS"]],"changed":true})";
  EXPECT_NE(lines[1].find(expected), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find(R"("changed":false)"), std::string::npos);
}

TEST_F(ServerTest, PolicyRefusesBadBodiesAndOversizedListsWithoutApplying) {
  // A bare null document is refused, whereas {"remotes":null} further down is accepted as an empty
  // list.
  for (const char* body : {"[]", "{", R"({"remotes":"x"})", R"({"remotes":[1]})", "null"}) {
    const Out out = call("POST", "/policy", body);
    EXPECT_EQ(out.status, 400) << body;
    EXPECT_EQ(
        out.body["error"].get<std::string>().rfind("policy must be {\"remotes\": [...]}: ", 0), 0u)
        << out.raw;
  }
  EXPECT_EQ(call("POST", "/policy", R"({"remotes":null})").status, 200);

  // 3000 admissible routes do not fit one 64 KiB declaration.
  std::vector<std::string> many;
  // Ports run from 1000 to 3999, so no two routes are equal and none is dropped as a repeat. Each
  // is at least 34 characters, making 102000 or more in all against a limit of 65536.
  for (int i = 0; i < 3000; ++i) {
    many.push_back("R:127.77.5." + std::to_string(2 + i % 200) + ":" + std::to_string(1000 + i) +
                   ":db.internal:5432");
  }
  const Out out = call("POST", "/policy", json{{"remotes", many}}.dump());
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body["error"],
            "policy has more routes than one tunnel declaration carries (65536 bytes): send "
            "fewer routes");
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(routes_->Held(), std::vector<std::string>{kControl});
  // "1000:" occurs in the first generated route but not in the control route, so its absence shows
  // that the refused list was not saved.
  EXPECT_EQ(corvane::files::read_file(dir_ / "policy.json").value_or("").find("1000:"),
            std::string::npos);
}

TEST_F(ServerTest, AwsTokens) {
  // Unlike /policy, an empty body is an error here, because a role is required.
  Out out = call("POST", "/token/aws", "");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body["error"].get<std::string>().rfind("request must be {\"role_arn\": ...}: ", 0),
            0u);
  EXPECT_EQ(call("POST", "/token/aws", R"({"role_arn":7})").status, 400);

  out = call("POST", "/token/aws", R"({"role_arn":"arn:aws:iam::1:role/other"})");
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, json({{"error", "role not allowed by Rerudad policy"},
                            {"role_arn", "arn:aws:iam::1:role/other"}}));

  // Session names are cut to 64 characters, so 70 become 64; a request without a name uses
  // "corvane-rerudad".
  const std::string long_name(70, 'n');
  out = call("POST", "/token/aws",
             json{{"role_arn", "arn:aws:iam::1:role/ok"}, {"session_name", long_name}}.dump());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.raw, R"({"access_key_id":"AKIA1","expiration":"2031-05-04T17:30:00+00:00",)"
                     R"("secret_access_key":"secret-key","session_token":"session-token"})");
  call("POST", "/token/aws", R"({"role_arn":"arn:aws:iam::1:role/ok"})");
  // Exactly two entries: the malformed requests and the role not on the list did not reach the
  // issuer.
  EXPECT_EQ(issuer_->sessions, (std::vector<std::string>{std::string(64, 'n'), "corvane-rerudad"}));

  issuer_->fail = true;
  out = call("POST", "/token/aws", R"({"role_arn":"arn:aws:iam::1:role/ok"})");
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(out.body, json({{"error", "sts: AccessDenied: not authorized"},
                            {"role_arn", "arn:aws:iam::1:role/ok"}}));

  // The issuer is still set to fail, so a 403 in place of 502 shows that it was not asked.
  capabilities_ = {"tunnel"};
  build();
  EXPECT_EQ(call("POST", "/token/aws", R"({"role_arn":"arn:aws:iam::1:role/ok"})").status, 403);
  for (const auto& l : sink_->Lines()) {
    EXPECT_EQ(l.find("secret-key"), std::string::npos) << l;
  }
  EXPECT_NE(auditLines().back().find(
                R"("kind":"aws_token","role_arn":"arn:aws:iam::1:role/ok","allowed":false})"),
            std::string::npos);
}

}  // namespace
}  // namespace rerudad::control
