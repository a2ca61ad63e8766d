#include "corvane/common/error_kind.h"

namespace corvane {

Error make_kind_error(std::string_view kind, std::string_view detail) {
  std::string m(kind);
  if (!detail.empty()) {
    m += ": ";
    m += detail;
  }
  return Error(std::move(m));
}

bool error_is(const Error& error, std::string_view kind) {
  if (kind.empty()) return false;
  const std::string_view m = error.message;
  std::size_t at = 0;
  while ((at = m.find(kind, at)) != std::string_view::npos) {
    const bool starts = at == 0 || (at >= 2 && m.substr(at - 2, 2) == ": ");
    const std::string_view rest = m.substr(at + kind.size());
    if (starts && (rest.empty() || rest.starts_with(": "))) return true;
    ++at;
  }
  return false;
}

}  // namespace corvane
