/*
 * Dials TCP only to destinations that pass the rules, as coroutines that return a socket or an
 * error. `Dial` takes a name: it checks the text, resolves it once, judges every address found and
 * then tries them in order. `DialChecked` and `DialAddr` start from an address and skip the name
 * steps. All of them end in `Connect`, which runs a last check on the very address it is about to
 * dial. With `desktop` set, the computer's own addresses and the reserved ports are refused as
 * well.
 */
#include "guard/guard.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include "corvane/common/quote.h"

namespace rerudad::guard {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using ConnectCheckFn = std::function<std::optional<corvane::Error>(std::string_view)>;

// Writes the form that `splitHostPort` reads back. IPv6 needs the brackets, or its last group
// could not be told from the port.
std::string endpointText(const Address& address, std::uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", addrText(address), port);
  return fmt::format("[{}]:{}", addrText(address), port);
}

// "a.b.c.d:port" or "[v6]:port" (a zone allowed inside the brackets).
std::optional<std::pair<Address, std::uint16_t>> splitHostPort(std::string_view text) {
  // The last colon starts the port. For "::1:80" the rest is "::1", which still holds a colon and
  // is refused below for lack of brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  // Read into a wider type so that 65536 is seen and refused before the cast to 16 bits.
  // `from_chars` stops at the first non-digit, and the `end` test then refuses "80x".
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() ||
      port > 65535) {
    return std::nullopt;
  }
  auto address = ParseAddr(host);
  if (!address) return std::nullopt;
  return std::pair(*address, static_cast<std::uint16_t>(port));
}

// The rules that hold with or without `desktop`. Text it can't read is refused, not let through.
std::optional<corvane::Error> plainCheck(std::string_view text) {
  const auto parsed = splitHostPort(text);
  if (!parsed) {
    return Forbidden(fmt::format("unparseable connect address {}", corvane::quoted_text(text)));
  }
  if (ForbiddenAddr(parsed->first)) {
    return Forbidden(fmt::format("connect to {}", addrText(parsed->first)));
  }
  return std::nullopt;
}

corvane::Error metadataAddress(const Address& address) {
  return Forbidden(fmt::format("{} is a metadata or link-local address", addrText(address)));
}

// The desktop's own rules for one address and port.
std::optional<corvane::Error> desktopRefusal(const Desktop& desktop, const Address& address,
                                             std::uint16_t port) {
  const Address carried = carriedAddress(address);
  const std::string shown = addrText(carried);
  // The port is tested before the address, so these ports are refused on any host, remote ones
  // included.
  if (port == desktop.control_port ||
      std::find(std::begin(kDesktopReservedPorts), std::end(kDesktopReservedPorts), port) !=
          std::end(kDesktopReservedPorts)) {
    return Forbidden(fmt::format(
        "port {} is Corvane Desktop's or the Rerudad's own (47080-47083 and the control port)",
        port));
  }
  if (carried.is_loopback()) return Forbidden(fmt::format("{} is this computer", shown));
  auto local = desktop.local_addrs ? desktop.local_addrs() : InterfaceAddrs();
  // Without the list nobody can tell whether the address is this computer, so a failed listing
  // refuses the dial.
  if (!local) {
    return Forbidden(fmt::format("cannot list this computer's addresses to check {}: {}", shown,
                                 local.error().message));
  }
  for (const Address& own : *local) {
    if (carriedAddress(own) == carried) return Forbidden(fmt::format("{} is this computer", shown));
  }
  return std::nullopt;
}

// One connection attempt: the check, then a connect bounded by `limit`.
asio::awaitable<corvane::Result<Socket>> Connect(Address address, std::uint16_t port,
                                                 std::chrono::nanoseconds limit,
                                                 ConnectCheckFn check) {
  // The zone is dropped from the address dialed as well, so it matches `text`, which never shows
  // one.
  Address target = address;
  if (target.is_v6()) {
    auto v6 = target.to_v6();
    v6.scope_id(0);
    target = Address(v6);
  }
  const std::string text = endpointText(target, port);
  // Runs before the socket is made, so a refused address sees no traffic.
  if (auto refused = check(text)) co_return std::unexpected(std::move(*refused));
  const auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  auto outcome =
      co_await (socket.async_connect(Endpoint(target, port), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return corvane::fail(fmt::format("dial tcp {}: i/o timeout", text));
  const auto [ec] = std::get<0>(outcome);
  if (ec) co_return corvane::fail(fmt::format("dial tcp {}: {}", text, ec.message()));
  co_return std::move(socket);
}

}  // namespace

std::optional<corvane::Error> Dialer::ConnectCheck(std::string_view address) const {
  // Must come first: it refuses whatever `splitHostPort` can't read, so `parsed` below always
  // holds a value.
  if (auto refused = plainCheck(address)) return refused;
  if (!desktop) return std::nullopt;
  const auto parsed = splitHostPort(address);
  return desktopRefusal(*desktop, parsed->first, parsed->second);
}

// Gives the verdict without dialing. Without `desktop` it lets loopback pass, as
// `loopback_allowed` needs a host name and is asked in `Dial`.
std::optional<corvane::Error> Dialer::Refusal(const Address& address, std::uint16_t port) const {
  if (ForbiddenAddr(address)) return metadataAddress(address);
  if (desktop) return desktopRefusal(*desktop, address, port);
  return std::nullopt;
}

// Returns a literal as it stands, brackets trimmed, without asking the resolver. It judges
// nothing: callers must check the addresses. Success always means at least one address.
asio::awaitable<corvane::Result<std::vector<Address>>> Dialer::Resolve(std::string host) const {
  std::string_view literal = host;
  while (!literal.empty() && (literal.front() == '[' || literal.front() == ']')) {
    literal.remove_prefix(1);
  }
  while (!literal.empty() && (literal.back() == '[' || literal.back() == ']')) {
    literal.remove_suffix(1);
  }
  if (auto address = ParseAddr(literal)) co_return std::vector<Address>{*address};
  const std::shared_ptr<Resolver> r = resolver ? resolver : systemResolver();
  auto found = co_await r->LookupNetIP(host);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty()) co_return corvane::fail(fmt::format("{} resolved to no addresses", host));
  co_return std::move(*found);
}

asio::awaitable<corvane::Result<Socket>> Dialer::Dial(std::string host, std::uint16_t port) const {
  if (HostHasControl(host)) {
    co_return std::unexpected(Forbidden("the destination host holds a control character"));
  }
  // Must come before the lookup, since this name is reserved and stands for the configured
  // endpoint. That endpoint gets only `plainCheck`, because the desktop rules would refuse a
  // gateway on this computer.
  if (desktop && GatewayName(host)) {
    if (!desktop->gateway) {
      co_return std::unexpected(Forbidden(
          fmt::format("{} names the capability gateway, and this Rerudad was given none", host)));
    }
    // The gateway is reached on its own port, whatever port the route names.
    co_return co_await Connect(desktop->gateway->address(), desktop->gateway->port(), dial_timeout,
                               plainCheck);
  }
  if (desktop && localhostName(host)) {
    co_return std::unexpected(Forbidden(fmt::format("{} is this computer", host)));
  }
  // Refuses by name before any lookup, so a metadata name never reaches the resolver.
  if (ForbiddenHost(host)) {
    co_return std::unexpected(
        Forbidden(fmt::format("{} is a metadata or link-local destination", host)));
  }
  auto addresses = co_await Resolve(host);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));

  // Every address is judged before any is dialed, so one bad answer refuses the whole name.
  for (const Address& address : *addresses) {
    if (ForbiddenAddr(address)) {
      co_return std::unexpected(
          Forbidden(fmt::format("{} resolves to {}", host, addrText(address))));
    }
    // With `desktop` set, loopback is refused outright and `loopback_allowed` is not asked.
    // Otherwise that callback decides by host and port, and when it is unset loopback passes.
    if (desktop) {
      if (auto refused = desktopRefusal(*desktop, address, port)) {
        co_return std::unexpected(refused->with_context(fmt::format("{}:{}", host, port)));
      }
    } else if (IsLoopback(address) && loopback_allowed && !loopback_allowed(host, port)) {
      co_return std::unexpected(Forbidden(
          fmt::format("{}:{} resolves to this machine and may not reach it: it needs an exact "
                      "entry, and never the control port",
                      host, port)));
    }
  }

  // Repeats the address rules just before each connect, so an interface address added since the
  // loop above is still caught.
  const ConnectCheckFn check = [this](std::string_view text) { return ConnectCheck(text); };
  // A starting value only: `Resolve` fails on an empty list, so the loop replaces it at least
  // once.
  corvane::Result<Socket> last = corvane::fail(fmt::format("{} resolved to no addresses", host));
  for (const Address& address : *addresses) {
    // The addresses found above are dialed directly, with no second lookup that could answer
    // differently. Each attempt gets the full `dial_timeout`, so three silent addresses take up to
    // three times as long. The first success wins; if none succeeds, the last error is returned.
    last = co_await Connect(address, port, dial_timeout, check);
    if (last) co_return std::move(last);
    // A cancelled dial ends here instead of going on to the next address.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return std::move(last);
}

// For callers that already hold an address. `loopback_allowed` is not consulted, and without
// `desktop` this is the same as `DialAddr`.
asio::awaitable<corvane::Result<Socket>> Dialer::DialChecked(Address address, std::uint16_t port,
                                                             std::chrono::nanoseconds limit) const {
  if (!desktop) co_return co_await DialAddr(address, port, limit);
  if (ForbiddenAddr(address)) co_return std::unexpected(metadataAddress(address));
  if (auto refused = desktopRefusal(*desktop, address, port)) {
    co_return std::unexpected(std::move(*refused));
  }
  co_return co_await Connect(address, port, limit,
                             [this](std::string_view text) { return ConnectCheck(text); });
}

// Needs no `Dialer` and knows no desktop rules, so loopback and the computer's own addresses pass;
// only `ForbiddenAddr` refuses.
asio::awaitable<corvane::Result<Socket>> DialAddr(Address address, std::uint16_t port,
                                                  std::chrono::nanoseconds limit) {
  if (ForbiddenAddr(address)) co_return std::unexpected(metadataAddress(address));
  co_return co_await Connect(address, port, limit, plainCheck);
}

}  // namespace rerudad::guard
