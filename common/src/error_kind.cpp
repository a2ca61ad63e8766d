/*
 * Builds errors that carry a kind and recognises them by that code alone.
 */
#include "corvane/common/error_kind.h"

namespace corvane {

Error make_kind_error(std::string_view kind, std::string_view detail) {
  std::string m(kind);
  if (!detail.empty()) {
    m += ": ";
    m += detail;
  }
  return Error(std::move(m), std::string(kind));
}

bool error_is(const Error& error, std::string_view kind) {
  // An empty kind matches nothing, not even an error without a kind.
  return !kind.empty() && error.kind == kind;
}

}  // namespace corvane
