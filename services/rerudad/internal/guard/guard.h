#pragma once
// The guarded dialer: every outbound TCP connection made on the service's behalf. Whatever
// ALLOWED_DESTINATIONS says it refuses cloud-metadata services and link-local, unspecified and
// multicast addresses (guard/address.h); on a desktop host it also refuses this computer (its
// loopback and its own interface addresses) and the ports reserved for the desktop shell and the
// control API, and it turns the capability gateway's reserved name into a connection to the
// gateway's real address. It resolves names itself, checks every resolved address before dialing
// any, and checks the address of each connection attempt once more just before it connects: the
// address checked is the address dialed, and nothing is resolved at connect time.
//
// Refusals are errors of kind `ErrForbidden` (guard/errors.h); lookup and connection failures
// are other errors. A `Dialer` is built once and never changed; its operations may run at once
// from any number of coroutines, and it must outlive every operation it started. Nothing is
// cached between calls.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"
#include "guard/address.h"
#include "guard/errors.h"
#include "guard/interface_addrs.h"
#include "guard/resolver.h"

namespace rerudad::guard {

using Socket = boost::asio::ip::tcp::socket;
using Endpoint = boost::asio::ip::tcp::endpoint;

// The time limit of one connection attempt.
inline constexpr std::chrono::seconds kDialTimeout{15};

// What a desktop host adds to the rules.
struct Desktop {
  std::uint16_t control_port = 0;   // the control API's port, reserved
  std::optional<Endpoint> gateway;  // the capability gateway, when the shell gave one
  // This computer's addresses; unset means `InterfaceAddrs`.
  std::function<corvane::Result<std::vector<Address>>()> local_addrs;
};

struct Dialer {
  // Name lookup; unset means the system resolver.
  std::shared_ptr<Resolver> resolver;
  // On a server: whether a destination that resolves to a loopback address may be dialed; unset
  // means no loopback test.
  std::function<bool(std::string_view host, std::uint16_t port)> loopback_allowed;
  // Set on a desktop host only.
  std::optional<Desktop> desktop;
  // The limit of each attempt in `Dial`; tests shorten it.
  std::chrono::nanoseconds dial_timeout = kDialTimeout;

  // Connects to a route destination (every route but the control route), trying the resolved
  // addresses in order; the first connection made is returned, else the last failure.
  boost::asio::awaitable<corvane::Result<Socket>> Dial(std::string host, std::uint16_t port) const;

  // The control API's route check: on a server exactly `DialAddr`; on a desktop also refused by
  // `Refusal`'s desktop rules, and dialed through the desktop's connect check.
  boost::asio::awaitable<corvane::Result<Socket>> DialChecked(Address address, std::uint16_t port,
                                                              std::chrono::nanoseconds limit) const;

  // Why this address and port may not be dialed, or nullopt.
  std::optional<corvane::Error> Refusal(const Address& address, std::uint16_t port) const;

  // An IP literal (brackets trimmed) stands for itself; a name is looked up. A lookup error is
  // returned unchanged; no answer is "<host> resolved to no addresses".
  boost::asio::awaitable<corvane::Result<std::vector<Address>>> Resolve(std::string host) const;

  // The check run on each connection attempt with the address being connected to ("a.b.c.d:p"
  // or "[v6]:p"): the text must parse, the address must not be forbidden, and on a desktop the
  // desktop rules apply.
  std::optional<corvane::Error> ConnectCheck(std::string_view address) const;
};

// The plain checked dial, for the control route, whose destination is the control API's own
// address: refuses forbidden addresses only, then connects within `limit`.
boost::asio::awaitable<corvane::Result<Socket>> DialAddr(Address address, std::uint16_t port,
                                                         std::chrono::nanoseconds limit);

}  // namespace rerudad::guard
