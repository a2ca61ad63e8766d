/*
 * Checks how the backend's answer to a launch request is turned into one of four outcomes: a
 * launch, not wanted, unreachable or refused with a reason. The answers are serialised to text
 * first, so parse_rerudad_launch goes through its JSON parsing as well as its field checks. The
 * field tests start from one good answer and spoil a single value, which ties each reason to its
 * field. The last two tests cover the naming of transport errors and the escaping of text for the
 * log.
 */
#include "corvane/shell/server_link/launch_answer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/platform/os_error.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// Each field here passes its check, so a test that changes one of them knows that a refusal comes
// from that change.
json good_data() {
  return {{"run", true},
          {"fingerprint", "fp-1"},
          {"endpoint", "https://corvane.example/tunnel"},
          {"slot", 3},
          {"control_address", "127.0.0.1:9100"},
          {"tunnel_key", "Ab1-_"}};
}

Result<BackendAnswer> answer_with(const json& data) {
  // Wraps the data in the success envelope with status 200, so only the data decides the outcome.
  return BackendAnswer{200, json{{"success", true}, {"data", data}}.dump()};
}

// The refusal text for `data` with `key` set to `value`; "" when it is accepted.
std::string refusal(const char* key, const json& value) {
  json data = good_data();
  data[key] = value;
  auto a = parse_rerudad_launch(answer_with(data));
  if (std::holds_alternative<RerudadLaunch>(a)) return "";
  if (auto* r = std::get_if<LaunchRefused>(&a)) return r->text;
  // Stands for the outcomes that are neither a launch nor a refusal. It matches no expected text,
  // so such a row fails visibly.
  return "other";
}

TEST(ParseRerudadLaunchTest, AcceptsAGoodLaunchWithEveryField) {
  auto a = parse_rerudad_launch(answer_with(good_data()));
  ASSERT_TRUE(std::holds_alternative<RerudadLaunch>(a));
  const auto& l = std::get<RerudadLaunch>(a);
  EXPECT_EQ(l.fingerprint, "fp-1");
  EXPECT_EQ(l.endpoint, "https://corvane.example/tunnel");
  EXPECT_EQ(l.slot, 3);
  // The address is stored as separate IP bytes and a port; writing it out again shows that both
  // were read correctly.
  EXPECT_EQ(control_address_text(l), "127.0.0.1:9100");
  EXPECT_EQ(l.tunnel_key, "Ab1-_");
}

TEST(ParseRerudadLaunchTest, TellsTransportAndStatusAndShapeFaultsInOrder) {
  struct Case {
    Result<BackendAnswer> answer;
    RerudadLaunchAnswer want;
  };
  // Its slot and endpoint would be refused in a wanted launch, so the row using it proves that run
  // is looked at before the other fields.
  const json not_run = {{"run", false}, {"slot", "bad"}, {"endpoint", 5}};
  // The checks go from the outside in: transport, status, JSON, success, then run. A transport
  // error or a 503 counts as unreachable, while a 200 with unusable content counts as refused.
  // Types are strict, so "true" is not success and "yes" is not run. Data that is absent or is a
  // list gives the same reason as a missing run.
  const Case cases[] = {
      {fail(platform::os_error(ECONNREFUSED)),
       LaunchUnreachable{"backend unreachable (ConnectionRefused)"}},
      {fail(platform::os_error(EAGAIN)), LaunchUnreachable{"backend unreachable (TimedOut)"}},
      {BackendAnswer{503, "{}"}, LaunchUnreachable{"backend answered HTTP 503"}},
      {BackendAnswer{200, "not json"}, LaunchRefused{"the answer is not JSON"}},
      {BackendAnswer{200, R"({"success":"true","data":{"run":true}})"},
       LaunchRefused{"the answer is not a success"}},
      {BackendAnswer{200, R"([1])"}, LaunchRefused{"the answer is not a success"}},
      {BackendAnswer{200, R"({"success":true})"}, LaunchRefused{"run is missing"}},
      {BackendAnswer{200, R"({"success":true,"data":[]})"}, LaunchRefused{"run is missing"}},
      {BackendAnswer{200, R"({"success":true,"data":{"run":"yes"}})"},
       LaunchRefused{"run is missing"}},
      // run = false wins whatever else the answer holds.
      {answer_with(not_run), LaunchNotWanted{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rerudad_launch(c.answer), c.want) << (c.answer ? c.answer->body : "error");
  }
}

// Each reason names its field and the rule, and a spoiled value must give exactly that text.
TEST(ParseRerudadLaunchTest, ChecksEachLaunchField) {
  constexpr std::string_view kFp = "fingerprint is missing";
  constexpr std::string_view kEndpoint = "endpoint is not an https:// URL";
  constexpr std::string_view kSlot = "slot is not a number from 1 to 250";
  constexpr std::string_view kControl = "control_address is not an IPv4 loopback ip:port";
  constexpr std::string_view kKey = "tunnel_key is empty or not URL-safe";
  struct Case {
    const char* key;
    json value;
    std::string_view want;  // "" accepted
  };
  const Case cases[] = {
      {"fingerprint", "", kFp},
      {"fingerprint", 7, kFp},
      {"endpoint", "https://", kEndpoint},
      {"endpoint", "HTTPS://corvane.example", kEndpoint},
      {"endpoint", "http://corvane.example", kEndpoint},
      {"endpoint", "https://user@corvane.example/", kEndpoint},
      {"endpoint", "https://corvane.example/a b", kEndpoint},
      {"endpoint", "https://corvane.example/a\u00a0b", kEndpoint},
      {"endpoint", "https://corvane.example/\u0085", kEndpoint},
      {"endpoint", "https:///path", kEndpoint},
      {"endpoint", "https://corvane.example/@team", ""},
      {"endpoint", "https://corvane.example?x=@", ""},
      {"slot", 0, kSlot},
      {"slot", 251, kSlot},
      {"slot", -1, kSlot},
      {"slot", 3.5, kSlot},
      {"slot", 3.0, kSlot},
      {"slot", "3", kSlot},
      {"slot", 250, ""},
      {"slot", 1, ""},
      {"control_address", "127.0.0.1:0", kControl},
      {"control_address", "10.0.0.1:80", kControl},
      {"control_address", "localhost:80", kControl},
      {"control_address", "[::1]:80", kControl},
      {"control_address", "127.0.0.1", kControl},
      {"control_address", "127.0.0.256:80", kControl},
      {"control_address", "127.0.0:80", kControl},
      {"control_address", "127.0.0.1:65536", kControl},
      {"control_address", "127.0.0.1:+80", kControl},
      {"control_address", "127.5.6.7:9000", ""},
      {"tunnel_key", "", kKey},
      {"tunnel_key", "ab+c", kKey},
      {"tunnel_key", "ab/c", kKey},
      {"tunnel_key", "ab c", kKey},
      {"tunnel_key", 12, kKey},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.key, c.value), c.want) << c.key << " = " << c.value.dump();
  }
}

TEST(ParseRerudadLaunchTest, NamesTheFirstFaultWhenSeveralFieldsAreWrong) {
  json data = good_data();
  // Three fields are wrong at once and only the fingerprint is named, so the order of the checks
  // decides what the log says.
  data["slot"] = 0;
  data["tunnel_key"] = "";
  data.erase("fingerprint");
  EXPECT_EQ(parse_rerudad_launch(answer_with(data)),
            RerudadLaunchAnswer(LaunchRefused{"fingerprint is missing"}));
}

TEST(TransportFailureKindTest, NamesTheKindOfTheClientsErrors) {
  struct Case {
    Error error;
    std::string_view want;
  };
  // The first three errors come from an errno. The others carry just a message, so the kind has to
  // be found from its text, and a message that is not recognised becomes "Other".
  const Case cases[] = {
      {platform::os_error(ECONNREFUSED), "ConnectionRefused"},
      {platform::os_error(ETIMEDOUT), "TimedOut"},
      {platform::os_error(ECONNRESET), "ConnectionReset"},
      {Error("the backend did not finish answering within 30000 ms"), "TimedOut"},
      {Error("stream did not contain valid UTF-8"), "InvalidData"},
      {Error("refused an unsafe request path"), "InvalidInput"},
      {Error("something else"), "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_failure_kind(c.error), c.want) << c.error.message;
}

TEST(LogSafeTextTest, EscapesWhatCouldBreakOrForgeALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain-fp", "plain-fp"},
      {"a\n1700000000.000 rerudad started", "a\\x0a1700000000.000 rerudad started"},
      {"cr\rtab\t", "cr\\x0dtab\\x09"},
      {"del\x7f", "del\\x7f"},
      {"nel\u0085", "nel\\u0085"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xff", "bad\\xff"},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe_text(c.in), c.want);
}

}  // namespace
}  // namespace corvane::desktop
