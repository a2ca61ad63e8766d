#pragma once
// The route check: whether a destination would be reachable through this connector, and if not
// why, as the explanation map GET /route-check answers. It runs the policy's and the guard's
// tests in order, then resolves the name and dials the lowest address once (5 s limit). The
// probe's operations are the guard's; tests replace them. Thread-safe when the probe is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "guard/address.h"
#include "policy/policy.h"

namespace rerudad::control {

struct RouteProbe {
  // A non-empty list of addresses, or an error.
  std::function<corvane::Result<std::vector<guard::Address>>(const std::string& host)> resolve;
  // Connects within `limit` and closes the connection at once; an error wraps ErrForbidden when
  // the guard refused it.
  std::function<corvane::Result<void>(const guard::Address& address, std::uint16_t port,
                                      std::chrono::nanoseconds limit)>
      dial;
  // Why the guard would refuse this address and port; may be unset.
  std::function<std::optional<corvane::Error>(const guard::Address&, std::uint16_t)> refusal;
};

inline constexpr std::chrono::seconds kRouteCheckDialLimit{5};

// Keys: destination, allowed always; refusal and reason when refused; resolved once resolution
// succeeded; at most one of dns_error, tcp_error, tcp_ms.
nlohmann::json RouteCheck(const policy::Ceiling& ceiling, const RouteProbe& probe,
                          const corvane::Clock& clock, const std::string& host, std::uint16_t port);

}  // namespace rerudad::control
