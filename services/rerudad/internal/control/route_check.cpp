/*
 * Decides whether policy lets a host and port through, then tries the connection and reports both
 * in one JSON map. Tests on the written host come first and need no network; the lookup follows,
 * then tests on the addresses it gave, and a single dial last. A refusal at any of these stages
 * ends the check with `allowed` false, while a failed lookup or dial leaves it true and adds an
 * error key.
 */
#include "control/route_check.h"

#include <algorithm>
#include <cmath>

#include "guard/errors.h"

namespace rerudad::control {
namespace {

bool desktopReservedPort(const policy::Ceiling& ceiling, std::uint16_t port) {
  return (port >= 47080 && port <= 47083) || port == ceiling.control_port;
}

// The written form, an IPv6 zone included.
std::string addressText(const guard::Address& address) { return address.to_string(); }

}  // namespace

nlohmann::json RouteCheck(const policy::Ceiling& ceiling, const RouteProbe& probe,
                          const corvane::Clock& clock, const std::string& host,
                          std::uint16_t port) {
  nlohmann::json out;
  // An IPv6 host gets brackets so its colons stay apart from the port's: `fe80::1` and 22 give
  // `[fe80::1]:22`.
  out["destination"] =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  out["allowed"] = false;
  auto refuse = [&](std::string_view refusal, const std::string& reason) {
    // Needed for refusals after the lookup, when `allowed` has already been set to true;
    // `resolved` stays in the map then.
    out["allowed"] = false;
    out["refusal"] = std::string(refusal);
    out["reason"] = reason;
    return out;
  };
  const std::string_view this_machine_refusal = ceiling.desktop ? "blocked" : "not_allowed";

  // Comes before the list is consulted: a host with a NUL inside can end in `.corp` for a
  // wildcard, while C functions would stop reading at the NUL.
  if (guard::HostHasControl(host)) {
    return refuse("blocked", "destination host holds a control character");
  }
  // Ahead of the list too, so a `*` entry does not admit these addresses.
  if (guard::ForbiddenHost(host)) {
    return refuse("blocked", "destination is a metadata or link-local address");
  }
  if (!policy::DestinationAllowed(host, port, ceiling.allowed)) {
    return refuse("not_allowed", "destination not in ALLOWED_DESTINATIONS");
  }
  if (policy::LoopbackRefused(ceiling, host, port)) {
    return refuse(this_machine_refusal, policy::ThisMachineReason(ceiling));
  }
  if (ceiling.desktop && desktopReservedPort(ceiling, port)) {
    return refuse("blocked",
                  "destination port is reserved on a Desktop (47080-47083 and the control port)");
  }
  // From here on `allowed` speaks of policy, not of reachability.
  out["allowed"] = true;
  auto resolved = probe.resolve(host);
  if (!resolved) {
    out["dns_error"] = resolved.error().message;
    return out;
  }
  std::vector<std::string> texts;
  for (const auto& a : *resolved) texts.push_back(addressText(a));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  out["resolved"] = texts;

  const bool loopback_refused_here = ceiling.desktop || port == ceiling.control_port ||
                                     !policy::ListedExactly(ceiling, host, port);
  for (const auto& a : *resolved) {
    if (guard::ForbiddenAddr(a)) {
      return refuse("blocked", "resolves to a metadata or link-local address");
    }
    if (guard::IsLoopback(a) && loopback_refused_here) {
      return refuse(this_machine_refusal, policy::ThisMachineReason(ceiling));
    }
    if (probe.refusal) {
      if (auto why = probe.refusal(a, port)) return refuse("blocked", why->message);
    }
  }

  // The lowest address in sort order, as `resolved` lists it.
  std::vector<guard::Address> sorted = *resolved;
  // Compares texts, as above, so that `front()` is the first entry of `resolved`. It relies on
  // `resolve` giving a non-empty list.
  std::sort(sorted.begin(), sorted.end(), [](const guard::Address& x, const guard::Address& y) {
    return addressText(x) < addressText(y);
  });
  const auto started = clock.now();
  auto dialed = probe.dial(sorted.front(), port, kRouteCheckDialLimit);
  if (!dialed) {
    // The guard can still refuse at connect time; that turns the answer into a refusal, unlike an
    // ordinary connection error.
    if (guard::IsForbidden(dialed.error())) return refuse("blocked", dialed.error().message);
    out["tcp_error"] = dialed.error().message;
    return out;
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started).count();
  // Milliseconds to one decimal: 1250 µs / 100 = 12.5, rounded to 13, gives 1.3.
  out["tcp_ms"] = std::round(static_cast<double>(micros) / 100.0) / 10.0;
  return out;
}

}  // namespace rerudad::control
