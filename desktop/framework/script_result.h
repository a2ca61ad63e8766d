#pragma once
// The outcome of a script a web view evaluated, as a backend reports it, and its mapping to the
// value that `eval_with_result` callbacks receive. Pure; thread-safe.

#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"

namespace corvane::framework {

struct ScriptResult {
  enum class Kind {
    Value,            // the script's last value, serialisable as JSON
    Undefined,        // undefined (or a value without a JSON form, such as a function)
    Thrown,           // the script threw; `error` holds the error's text
    PromiseResolved,  // a Promise that resolved; `value` (null for undefined)
    PromiseRejected,  // a Promise that rejected
  };
  Kind kind = Kind::Undefined;
  nlohmann::json value;
  std::string error;

  static ScriptResult of(nlohmann::json v) { return {Kind::Value, std::move(v), {}}; }
  static ScriptResult undefined() { return {Kind::Undefined, nullptr, {}}; }
  static ScriptResult thrown(std::string text) { return {Kind::Thrown, nullptr, std::move(text)}; }
};

// Value → the value; Undefined → null; Thrown → an error with the thrown text; a resolved
// Promise → its value; a rejected Promise → null (a Promise answers its value or nothing).
Result<nlohmann::json> map_script_result(const ScriptResult& r);

}  // namespace corvane::framework
