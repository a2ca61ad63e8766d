#pragma once
// The error texts of the multiplexer. Every failure is a corvane::Error whose message begins with
// one of these texts (context may follow after ": "), so callers tell them apart with `Is`.

#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::yamux {

inline constexpr std::string_view kErrSessionShutdown = "session shutdown";
inline constexpr std::string_view kErrStreamClosed = "stream closed";
inline constexpr std::string_view kErrStreamReset = "stream reset";
inline constexpr std::string_view kErrTimeout = "i/o deadline reached";
inline constexpr std::string_view kErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr std::string_view kErrStreamsExhausted = "streams exhausted";
inline constexpr std::string_view kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr std::string_view kErrWriteTimeout = "connection write timeout";
inline constexpr std::string_view kErrProtocol = "yamux protocol error";
inline constexpr std::string_view kErrRemoteProtocol =
    "remote yamux peer reported a protocol error";
inline constexpr std::string_view kErrRemoteInternal =
    "remote yamux peer reported an internal error";

// True when `error` is of `kind` ("kind" or "kind: detail"), behind any added context.
bool Is(const corvane::Error& error, std::string_view kind);

corvane::Error MakeError(std::string_view kind);
corvane::Error MakeError(std::string_view kind, std::string_view detail);

}  // namespace rerudad::yamux
