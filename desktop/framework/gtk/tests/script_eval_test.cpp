/*
 * Checks both ends of running a script in a page: the wrappers put around the caller's code, and
 * the reading of the JSON report that comes back, whose k member selects the result kind.
 */
#include "corvane/framework/gtk/script_eval.h"

#include <gtest/gtest.h>

namespace corvane::framework::gtk {
namespace {

using nlohmann::json;
using Kind = ScriptResult::Kind;

// A missing v depends on the kind: "v" without it is Undefined, while "r" without it is still a
// resolved promise, with null. Text that is not JSON reads as Undefined.
TEST(ScriptEval, ReadsEveryReportKind) {
  struct Case {
    const char* report;
    Kind kind;
    json value;
    std::string error;
  };
  const Case cases[] = {
      {R"({"k":"v","v":[1,2]})", Kind::Value, json{1, 2}, ""},
      {R"({"k":"v"})", Kind::Undefined, nullptr, ""},
      {R"({"k":"t","e":"boom"})", Kind::Thrown, nullptr, "boom"},
      {R"({"k":"r","v":7})", Kind::PromiseResolved, 7, ""},
      {R"({"k":"r"})", Kind::PromiseResolved, nullptr, ""},
      {R"({"k":"j"})", Kind::PromiseRejected, nullptr, ""},
      {"garbage", Kind::Undefined, nullptr, ""},
  };
  for (const Case& c : cases) {
    ScriptResult r = read_eval_report(c.report);
    EXPECT_EQ(r.kind, c.kind) << c.report;
    EXPECT_EQ(r.value, c.value) << c.report;
    EXPECT_EQ(r.error, c.error) << c.report;
  }
}

TEST(ScriptEval, ScriptsEmbedTheCallersCodeOnItsOwnLines) {
  // A trailing line comment in the caller's script must not swallow the wrapper's closing parts.
  std::string body = expression_eval_body("1 // note");
  // The newline before the parenthesis ends the comment; in "(1 // note)" it would never close.
  EXPECT_NE(body.find("(\n1 // note\n)"), std::string::npos);
  std::string stmt = statement_eval_script("x = 1 // note");
  EXPECT_NE(stmt.find("try {\nx = 1 // note\n}"), std::string::npos);
}

}  // namespace
}  // namespace corvane::framework::gtk
