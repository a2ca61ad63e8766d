#pragma once
// The tunnel session's own error kinds. Each is recognised by its kind code through any context
// put in front of it, never by the words of the message (a peer's refusal code can spell any
// of these texts). A session error
// is a rejection when the service or the endpoint refused this Rerudad: the run loop then waits at
// least `RejectedRetry`. Pure; thread-safe.

#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::tunnel {

inline constexpr std::string_view errKeyRefused = "Corvane refused the tunnel key";
inline constexpr std::string_view errEndpointRefused = "the tunnel endpoint refused the connection";
inline constexpr std::string_view errWrongProtocol =
    "the tunnel endpoint does not speak corvane-rerudad.v1";
inline constexpr std::string_view errEndpointUnproven =
    "the tunnel endpoint did not prove it holds this Rerudad's key";
inline constexpr std::string_view errRouteRefused = "Corvane refused route";

// "<kind>: <detail>", or the kind alone when `detail` is empty.
corvane::Error KindError(std::string_view kind, std::string_view detail = {});

// True when `error` carries `kind`, however it was wrapped.
bool IsKind(const corvane::Error& error, std::string_view kind);

bool rejected(const corvane::Error& error);

}  // namespace rerudad::tunnel
