#pragma once
// The protocol's one error kind. Every decoding and checking failure is a `ProtocolError`, whose
// text is "protocol error: " and the detail; `IsProtocolError` recognises it through any context
// that callers put in front. Thread-safe.

#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::tunnelproto {

inline constexpr std::string_view ErrProtocol = "protocol error";

corvane::Error ProtocolError(std::string_view detail);
bool IsProtocolError(const corvane::Error& error);

}  // namespace rerudad::tunnelproto
