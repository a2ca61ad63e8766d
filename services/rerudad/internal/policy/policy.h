#pragma once
// Route policy: which reverse routes this connector may offer through the tunnel. A route spec
// "R:<listen IPv4>:<listen port>:<destination host>:<destination port>" names where the service
// listens and what the connector dials. `Admit` checks one spec against the `Ceiling` and gives
// the parsed `Remote` or a refusal; `Decide` runs a list through `Admit`, control route first.
// Every function is pure (no state, no I/O) and thread-safe.
//
// A refusal is an error of kind `ErrRemoteRefused`: "remote refused: <reason>"; `Reason` gives
// the text after that prefix.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"

namespace rerudad::policy {

inline constexpr std::string_view ErrRemoteRefused = "remote refused";
bool isRemoteRefused(const corvane::Error& error);

// Everything admission needs; passed by value.
struct Ceiling {
  std::string listen_prefix;   // "127.77.<slot>."
  std::string control_listen;  // listen_prefix + "1": the control route's listen address
  std::string control_host;    // IP of the control API's address, as text
  std::uint16_t control_port = 0;
  bool tunnel = false;               // the "tunnel" capability is on
  std::vector<std::string> allowed;  // the ALLOWED_DESTINATIONS entries
  bool desktop = false;              // runs on a desktop host
  bool gateway = false;              // a desktop host that was given a capability gateway
};

// One admitted route.
struct Remote {
  std::string spec;         // exactly as given
  std::string listen_host;  // as written in the spec
  std::uint16_t listen_port = 0;
  std::string host;  // destination host, lower-cased
  std::uint16_t port = 0;
  bool control = false;  // the control route
  bool gateway = false;  // leads to the capability gateway
  friend bool operator==(const Remote&, const Remote&) = default;
};

struct Refusal {
  std::string spec;
  std::string reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A ceiling with listen_prefix, control_listen, tunnel and allowed set; the wiring fills the
// rest.
Ceiling NewCeiling(int slot, bool tunnel, std::vector<std::string> allowed);

// The control route's spec: "R:<control_listen>:<control_port>:<control_host>:<control_port>".
std::string ControlRemote(const Ceiling& ceiling);

corvane::Result<Remote> Admit(const Ceiling& ceiling, std::string_view spec);

struct Decision {
  std::vector<std::string> admitted;  // the control route first, then admitted specs in order
  std::vector<Refusal> refusals;      // in input order
};
// Repeats (and the control route itself) are skipped silently; specs compare as exact texts.
Decision Decide(const Ceiling& ceiling, const std::vector<std::string>& specs);

// Whether any ALLOWED_DESTINATIONS pattern ("host-glob[:port]") allows host and port. The host
// glob has "*" (any run of characters but "/"), "?", classes "[a-z]" / "[^a-z]" and "\" escapes;
// a malformed pattern matches nothing; no port allows every port. The first match allows.
bool DestinationAllowed(std::string_view host, std::uint16_t port,
                        const std::vector<std::string>& patterns);

// The tests about this machine, reused by the control API's route check. A server reaches a
// service on this machine only through an entry that names it exactly, never on the control
// port; a desktop never reaches it through a route.
bool LoopbackRefused(const Ceiling& ceiling, std::string_view host, std::uint16_t port);
bool MayReachThisMachine(const Ceiling& ceiling, std::string_view host, std::uint16_t port);
bool ListedExactly(const Ceiling& ceiling, std::string_view host, std::uint16_t port);
// Some entry allows every host ("*", "*:443", ":80" ...).
bool BroadAllowance(const Ceiling& ceiling);
std::string ThisMachineReason(const Ceiling& ceiling);

// "host:port", the host in square brackets when it holds a colon.
std::string Destination(const Remote& remote);

// The error's text without a leading "remote refused: " (other texts are returned whole).
std::string Reason(const corvane::Error& error);

}  // namespace rerudad::policy
