#include "tunnel/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::tunnel {

corvane::Error kind_error(std::string_view kind, std::string_view detail) {
  return corvane::make_kind_error(kind, detail);
}

bool is_kind(const corvane::Error& error, std::string_view kind) {
  if (corvane::error_is(error, kind)) return true;
  // "%w (HTTP %d)" keeps the kind but follows it with a parenthesis, not a colon.
  const std::string_view m = error.message;
  for (std::size_t at = m.find(kind); at != std::string_view::npos; at = m.find(kind, at + 1)) {
    const bool starts = at == 0 || (at >= 2 && m.substr(at - 2, 2) == ": ");
    if (starts && m.substr(at + kind.size()).starts_with(" (")) return true;
  }
  return false;
}

bool rejected(const corvane::Error& error) {
  return is_kind(error, errKeyRefused) || is_kind(error, errEndpointRefused) ||
         is_kind(error, errWrongProtocol) || is_kind(error, errEndpointUnproven);
}

}  // namespace rerudad::tunnel
