#include "yamux/errors.h"

#include <string>

namespace rerudad::yamux {

bool is(const corvane::Error& error, std::string_view kind) {
  std::string_view m = error.message;
  if (!m.starts_with(kind)) return false;
  m.remove_prefix(kind.size());
  return m.empty() || m.starts_with(": ");
}

corvane::Error make_error(std::string_view kind) { return corvane::Error(std::string(kind)); }

corvane::Error make_error(std::string_view kind, std::string_view detail) {
  std::string m(kind);
  m += ": ";
  m += detail;
  return corvane::Error(std::move(m));
}

}  // namespace rerudad::yamux
