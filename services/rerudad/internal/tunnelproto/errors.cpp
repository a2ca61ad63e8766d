/*
 * Makes and recognises errors through the same kind text, so the two functions must keep using one
 * constant.
 */
#include "tunnelproto/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::tunnelproto {

corvane::Error ProtocolError(std::string_view detail) {
  return corvane::make_kind_error(ErrProtocol, detail);
}

bool IsProtocolError(const corvane::Error& error) { return corvane::error_is(error, ErrProtocol); }

}  // namespace rerudad::tunnelproto
