#include "tunnel/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::tunnel {

corvane::Error kind_error(std::string_view kind, std::string_view detail) {
  return corvane::make_kind_error(kind, detail);
}

bool is_kind(const corvane::Error& error, std::string_view kind) {
  return corvane::error_is(error, kind);
}

bool rejected(const corvane::Error& error) {
  return is_kind(error, errKeyRefused) || is_kind(error, errEndpointRefused) ||
         is_kind(error, errWrongProtocol) || is_kind(error, errEndpointUnproven);
}

}  // namespace rerudad::tunnel
