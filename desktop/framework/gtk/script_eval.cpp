#include "corvane/framework/gtk/script_eval.h"

#include <nlohmann/json.hpp>

namespace corvane::framework::gtk {
namespace {

// Values are stringified in the page: a function or undefined drops out of the report (and
// reads as undefined), where WebKit's own transfer would refuse the whole result.
constexpr std::string_view kReport = R"JS(
function __corvaneReport(k, v, e) {
  var out = { k: k };
  if (v !== undefined && typeof v !== "function" && typeof v !== "symbol") out.v = v;
  if (e !== undefined) out.e = e;
  try { return JSON.stringify(out); } catch (x) { return JSON.stringify({ k: "v" }); }
}
function __corvaneText(e) {
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}
)JS";

}  // namespace

std::string expression_eval_body(std::string_view js) {
  std::string body(kReport);
  body += "var __corvaneValue;\ntry {\n__corvaneValue = (\n";
  body += js;
  body +=
      "\n);\n} catch (e) { return __corvaneReport(\"t\", undefined, __corvaneText(e)); }\n"
      "if (__corvaneValue && typeof __corvaneValue.then === \"function\") {\n"
      "  try { return __corvaneReport(\"r\", await __corvaneValue); }\n"
      "  catch (e) { return __corvaneReport(\"j\"); }\n"
      "}\n"
      "return __corvaneReport(\"v\", __corvaneValue);\n";
  return body;
}

std::string statement_eval_script(std::string_view js) {
  // The completion value of a try statement is its block's: the script's own last value. A
  // throw completes with a marker object the window reads back as the thrown text.
  std::string s = "try {\n";
  s += js;
  s += "\n} catch (__corvaneError) { ({ __corvaneThrown: (__corvaneError && typeof "
       "__corvaneError.message === \"string\") ? __corvaneError.message : "
       "String(__corvaneError) }); }";
  return s;
}

ScriptResult read_eval_report(std::string_view json_text) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("k") || !j.at("k").is_string()) {
    return ScriptResult::undefined();
  }
  std::string k = j.at("k").get<std::string>();
  bool has_v = j.contains("v");
  nlohmann::json v = has_v ? j.at("v") : nlohmann::json(nullptr);
  if (k == "t") {
    return ScriptResult::thrown(j.contains("e") && j.at("e").is_string()
                                    ? j.at("e").get<std::string>()
                                    : std::string("script error"));
  }
  if (k == "r") return {ScriptResult::Kind::PromiseResolved, v, {}};
  if (k == "j") return {ScriptResult::Kind::PromiseRejected, nullptr, {}};
  return has_v ? ScriptResult::of(v) : ScriptResult::undefined();
}

}  // namespace corvane::framework::gtk
