/*
 * Turns a script's outcome into a JSON value or an error; the receiver cannot tell a rejected
 * Promise, undefined and a real null apart.
 */
#include "corvane/framework/script_result.h"

namespace corvane::framework {

Result<nlohmann::json> map_script_result(const ScriptResult& r) {
  switch (r.kind) {
    case ScriptResult::Kind::Value:
    case ScriptResult::Kind::PromiseResolved:
      return r.value;
    case ScriptResult::Kind::Thrown:
      return fail(r.error);
    case ScriptResult::Kind::Undefined:
    case ScriptResult::Kind::PromiseRejected:
      break;
  }
  return nlohmann::json(nullptr);
}

}  // namespace corvane::framework
