/*
 * Makes and recognises the session's kind errors through the common helpers; four of the five
 * kinds count as rejections, while errRouteRefused does not.
 */
#include "tunnel/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::tunnel {

corvane::Error KindError(std::string_view kind, std::string_view detail) {
  return corvane::make_kind_error(kind, detail);
}

bool IsKind(const corvane::Error& error, std::string_view kind) {
  return corvane::error_is(error, kind);
}

bool rejected(const corvane::Error& error) {
  return IsKind(error, errKeyRefused) || IsKind(error, errEndpointRefused) ||
         IsKind(error, errWrongProtocol) || IsKind(error, errEndpointUnproven);
}

}  // namespace rerudad::tunnel
