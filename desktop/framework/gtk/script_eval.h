#pragma once
// How eval_with_result runs a script so that its outcome can be told apart: first as an
// expression inside an async function (a Promise is awaited; a rejection answers null), and
// when that does not compile, as statements whose completion value is taken. The expression
// form reports a JSON text {"k": kind, "v": value, "e": error}; a thrown error answers its
// text. Pure; the window runs the scripts. Thread-safe.

#include <string>
#include <string_view>

#include "corvane/framework/script_result.h"

namespace corvane::framework::gtk {

// The body of the async function for the expression form.
std::string expression_eval_body(std::string_view js);
// The script for the statement form: its completion value is the script's own, or
// {"__corvaneThrown": text} when it threw.
std::string statement_eval_script(std::string_view js);

// Reads a report of the expression form. A text that is no report becomes Undefined.
ScriptResult read_eval_report(std::string_view json_text);

}  // namespace corvane::framework::gtk
