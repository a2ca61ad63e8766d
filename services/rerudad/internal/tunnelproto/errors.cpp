#include "tunnelproto/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::tunnelproto {

corvane::Error ProtocolError(std::string_view detail) {
  return corvane::make_kind_error(ErrProtocol, detail);
}

bool IsProtocolError(const corvane::Error& error) { return corvane::error_is(error, ErrProtocol); }

bool IsHex(std::string_view text, std::size_t size) {
  if (size == 0 || text.size() != size) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace rerudad::tunnelproto
