// An assignment call that reports its output settled lets the pipeline skip rerunning the header
// and assignment steps on it. The report must never be given where the reference would change
// that output again; these tests hold it to that on the shapes where a rerun does change it, on
// log lines where it must be given (or the skip never happens), and on random texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/log_redaction/secret_assignments.h"
#include "differential.h"
#include "reference/credential_headers.h"
#include "reference/secret_assignments.h"

namespace corvane::log_redaction {
namespace {

using testing::expect_matches_reference;
using testing::expect_settled_output_is_fixed;

// The header step, then the assignment step, as the pipeline runs them before its URL passes.
std::string keys_step(std::string_view text) {
  return reference::redact_secret_assignments(reference::redact_credential_headers(text), true);
}

struct Shape {
  std::string input;
  bool settled;
  bool rerun_changes;  // the reference's second run of both steps changes the first's output
  std::string why;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"2025-06-24 install dbus-session-bus-common:all <none> 1.14.10-1~deb12u1", true, false,
       "a package log's key, a plain value, a space after it"},
      {"Unpacking libsecret-1-0:amd64.\nnext line", true, false, "a value ending a sentence"},
      {"Selecting libsecret-1-0:amd64.\r\nnext line", true, false,
       "a sentence ending in a carriage return, as a terminal log's lines do"},
      {"session=abc", true, false, "a value at the end of the text"},
      {"user=bob password=hunter2\tid=4", true, false, "a tab after the placeholder"},
      {"nothing to see: here", true, false, "no value placed at all"},
      {"password=\"abc\"session=x", false, true,
       "a wrapped value whose closing quote opens the next key"},
      {"password: a\"b session\": x", false, true,
       "a quoted key that begins inside the replaced value and ends past it"},
      {"cookie=\"\"abc x=1", false, true,
       "a key naming a header: the header step takes the placeholder and the rest of the line"},
      {"\"coo\xE2\x84\xAAie\"=\"\"abc x=1", false, true,
       "a key with a byte beyond ASCII, which the header pattern folds to a header name"},
      {"'sid': [a, b]pin(none) ", false, true,
       "a bracket value with text glued to it: the rerun takes the text as the value's tail"},
      {"auth:[]:[withheld: control sequence].", false, true,
       "a placeholder right before the control placeholder"},
      {"token]:\\__countPermission denied'(unset)api_keyx===[a, b]signature:1x=digest'=#", false,
       true, "a name-pass value that held the closing quote of a long quoted key"},
      {"password=abc : xyz", false, false, "a sign right after the placeholder"},
      {"password=[REDACTED]x", false, false, "a placeholder glued to text"},
  };
  return s;
}

TEST(SettledAssignments, ReportedOnlyWhereARerunCannotChangeTheOutput) {
  for (const auto& c : shapes()) {
    SCOPED_TRACE(c.why);
    AssignmentMemo memo;
    bool settled = !c.settled;
    std::optional<std::string> out =
        maybe_redact_secret_assignments(c.input, true, &memo, &settled);
    EXPECT_EQ(settled, c.settled) << ::testing::PrintToString(c.input);
    // The row shows what it says: the reference's rerun does (or does not) move the output.
    const std::string once = keys_step(c.input);
    EXPECT_EQ(keys_step(once) != once, c.rerun_changes) << ::testing::PrintToString(once);
    if (c.settled && out) {
      // The memo learns the settled output, so the rerun and the secret pass's call skip it.
      EXPECT_TRUE(memo.knows_unchanged(*out, true));
    }
    expect_settled_output_is_fixed(c.input);
  }
}

// The pipeline against the reference on the same shapes, with a path so that the rerun branch is
// taken, and with header-step changes, after which the rerun must stay. Without a path (the
// empty tail) a settled text skips the secret pass's header step: header words near the placed
// values, without a header's shape, must not change that.
TEST(SettledAssignments, PipelineMatchesTheReferenceWhereItSkipsOrReruns) {
  std::vector<std::string> inputs = {
      "Bearer /has_[withheld: control sequence]\npassword=abc def",
      "Authorization: abc\npassword=x",
      "x-api-key: k1 session=abc",
      "session=abc bearer xyz/uvw",
      "secret=abc Authorization abc",
      "pwd=abc cookie= x",
      "api_key=v x-api-key k\nsession=w",
  };
  for (const auto& c : shapes()) inputs.push_back(c.input);
  for (const auto& input : inputs) {
    for (const char* tail : {"", "\n/usr/lib/x", " a/b", " https://h.example.com/p?sig=1"}) {
      expect_matches_reference(input + tail);
    }
  }
}

// Random texts: keys with each kind of sign and value, glued to what follows them in every way,
// and loose pieces between them.
TEST(SettledAssignments, RandomTextsKeepThePromise) {
  const std::vector<std::string> keys = {"password",
                                         "session",
                                         "dbus-session-bus",
                                         "libsecret-1-0",
                                         "token",
                                         "auth",
                                         "x",
                                         "count",
                                         "api_key",
                                         "\"token\"",
                                         "'sid'",
                                         "\\\"pwd\\\"",
                                         "has_token",
                                         "Cookie",
                                         "authorization",
                                         "x-api-key",
                                         "bearer",
                                         "pin",
                                         "signature",
                                         "a/password",
                                         "\\session",
                                         "sessionid",
                                         "\xC3\xA9_token"};
  const std::vector<std::string> signs = {"=",    ":",     ": ", " = ", "==",       ":\n",
                                          "=\n ", "\t:\t", "=:", " : ", "\xC2\xA0="};
  const std::vector<std::string> values = {"abc",
                                           "amd64",
                                           "\"abc\"",
                                           "'a b'",
                                           "[a, b]",
                                           "{x}",
                                           "{\"a\":{\"b\":1}}",
                                           "[REDACTED]",
                                           "(none)",
                                           "true",
                                           "no",
                                           "Bearer xyz",
                                           "a=b=token=x",
                                           "password=q",
                                           "x:1",
                                           "abc def",
                                           "abc/def",
                                           "\"\"",
                                           "Permission denied",
                                           "[withheld: control sequence]",
                                           "sid=q",
                                           "a\"b",
                                           "digest abc",
                                           "Basic Zm9vYmFyYmF6",
                                           ""};
  const std::vector<std::string> ends = {
      " ", "\n", ".", ". ", ".\n", ".\r\n", "\r", ",",     "",     "\"", "'",          "&",
      ";", "]",  "}", "/",  "\\",  "\t",    ": ", " x=1 ", "\r\n", ")",  "[REDACTED]", "token"};
  const std::vector<std::string> loose = {"\"",
                                          "'",
                                          "\\",
                                          ":",
                                          "=",
                                          " ",
                                          "\n",
                                          "{",
                                          "}",
                                          "[",
                                          "]",
                                          "(unset)",
                                          "secret",
                                          "Cookie: ",
                                          "'sid': ",
                                          "[a, b]",
                                          "&",
                                          "%2F",
                                          "signature_shape",
                                          "_count"};
  std::mt19937 rng(29);
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  int settled = 0, unsettled = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(1, 6)(rng); n > 0; --n) {
      if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
        text += pick(loose);
      } else {
        text += pick(keys) + pick(signs) + pick(values) + pick(ends);
      }
    }
    (expect_settled_output_is_fixed(text) ? settled : unsettled)++;
    if (::testing::Test::HasFailure()) return;
  }
  // Both answers are reached, so the checks above saw settled outputs.
  EXPECT_GT(settled, 1000);
  EXPECT_GT(unsettled, 1000);
}

}  // namespace
}  // namespace corvane::log_redaction
