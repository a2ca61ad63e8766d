/*
 * Parses route specs and checks them against a `Ceiling`. `Decide` puts the control route in
 * unasked, then passes each new spec to `Admit`, which matches the text, picks out the control
 * route by exact comparison, and then asks in a fixed order: tunnel switch, listen address,
 * gateway name, forbidden host, desktop ports, this machine, allow list. The first check that
 * fails gives the reason, so moving one changes both the text a caller sees and which checks a
 * route skips. The exact-listing test reuses `DestinationAllowed` on a filtered list, so case and
 * port rules stay the same.
 */
#include "policy/policy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "corvane/common/ascii.h"
#include "corvane/common/error_kind.h"
#include "guard/address.h"
#include "policy/glob.h"

namespace rerudad::policy {
namespace {

constexpr std::uint16_t kDesktopPorts[] = {47080, 47081, 47082, 47083};

std::string_view trim(std::string_view s) {
  // `isspace` is undefined for most negative values, which a plain `char` above 127 can become,
  // hence the cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

corvane::Result<Remote> refuse(std::string_view reason) {
  return std::unexpected(corvane::make_kind_error(ErrRemoteRefused, reason));
}

// A decimal port of 1 to 65535 (leading zeros read as usual).
std::optional<std::uint16_t> Port(std::string_view digits) {
  unsigned value = 0;
  // `from_chars` stops at the first non-digit, so `end` must reach the end of the text; "05432"
  // gives 5432 and "00000" is refused as 0.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A name or literal that means this machine.
bool loopbackName(std::string_view host) {
  std::string name = corvane::ascii_lower(host);
  std::string_view trimmed = name;
  // Brackets go first, then one trailing dot, so "[::1]" and "LOCALHOST." are both recognised.
  while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  if (trimmed == "localhost" || trimmed.ends_with(".localhost")) return true;
  const auto literal = guard::ParseAddr(trimmed);
  if (!literal) return false;
  if (literal->is_v6() && literal->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, literal->to_v6())
        .is_loopback();
  }
  return literal->is_loopback();
}

bool isDesktopPort(const Ceiling& ceiling, std::uint16_t port) {
  return port == ceiling.control_port ||
         std::find(std::begin(kDesktopPorts), std::end(kDesktopPorts), port) !=
             std::end(kDesktopPorts);
}

}  // namespace

bool isRemoteRefused(const corvane::Error& error) {
  return corvane::error_is(error, ErrRemoteRefused);
}

Ceiling NewCeiling(int slot, bool tunnel, std::vector<std::string> allowed) {
  Ceiling c;
  c.listen_prefix = fmt::format("127.77.{}.", slot);
  c.control_listen = c.listen_prefix + "1";
  c.tunnel = tunnel;
  c.allowed = std::move(allowed);
  return c;
}

std::string ControlRemote(const Ceiling& c) {
  return fmt::format("R:{}:{}:{}:{}", c.control_listen, c.control_port, c.control_host,
                     c.control_port);
}

corvane::Result<Remote> Admit(const Ceiling& ceiling, std::string_view spec) {
  static const RE2 kSpec(
      R"(R:(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5}):([A-Za-z0-9.-]+):(\d{1,5}))");
  std::string listen_host, listen_port, host, port;
  // The whole text must match, so a trailing space is refused; the pattern bounds the digit
  // counts, and `Port` then bounds the values.
  if (!RE2::FullMatch(spec, kSpec, &listen_host, &listen_port, &host, &port)) {
    return refuse("not a reverse remote");
  }
  const auto lport = Port(listen_port);
  const auto dport = Port(port);
  if (!lport || !dport) return refuse("not a reverse remote");
  Remote r{
      std::string(spec), listen_host, *lport, corvane::ascii_lower(host), *dport, false, false};

  // Compared as text and before the tunnel switch, so the control route works with the tunnel off.
  // Another spelling, such as port 09000 for 9000, is not taken as the control route and is
  // refused below.
  if (spec == ControlRemote(ceiling)) {
    r.control = true;
    return r;
  }
  if (!ceiling.tunnel) return refuse("tunnel capability is off");
  // The prefix ends in a dot, so slot 5 ("127.77.5.") does not take in 127.77.50.2.
  if (!r.listen_host.starts_with(ceiling.listen_prefix) ||
      r.listen_host == ceiling.control_listen) {
    return refuse("listens outside this Rerudad's loopback range");
  }
  // Returning here skips the port, loopback and allow-list checks, so the gateway needs no entry
  // and may use port 47080. On a server such a name goes through the later checks like other
  // hosts.
  if (ceiling.desktop && guard::GatewayName(r.host)) {
    if (!ceiling.gateway) {
      return refuse("destination names a capability gateway, and Desktop gave this Rerudad none");
    }
    r.gateway = true;
    return r;
  }
  // Comes before the allow list, so no entry can open these hosts.
  if (guard::ForbiddenHost(r.host))
    return refuse("destination is a metadata or link-local address");
  if (ceiling.desktop && isDesktopPort(ceiling, r.port)) {
    return refuse("destination port is reserved on a Desktop (47080-47083 and the control port)");
  }
  if (LoopbackRefused(ceiling, r.host, r.port)) return refuse(ThisMachineReason(ceiling));
  if (DestinationAllowed(r.host, r.port, ceiling.allowed)) return r;
  return refuse("destination not in ALLOWED_DESTINATIONS");
}

Decision Decide(const Ceiling& ceiling, const std::vector<std::string>& specs) {
  Decision d;
  const std::string control = ControlRemote(ceiling);
  d.admitted.push_back(control);
  std::set<std::string, std::less<>> seen{control};
  for (const std::string& spec : specs) {
    // Refused specs are remembered too, so a bad spec given twice yields one refusal.
    if (!seen.insert(spec).second) continue;
    auto admitted = Admit(ceiling, spec);
    if (admitted) {
      d.admitted.push_back(spec);
    } else {
      d.refusals.push_back({spec, Reason(admitted.error())});
    }
  }
  return d;
}

bool DestinationAllowed(std::string_view host, std::uint16_t port,
                        const std::vector<std::string>& patterns) {
  // Must come before the globs: "*" matches control characters as well.
  if (guard::HostHasControl(host)) return false;
  const std::string name = corvane::ascii_lower(host);
  const std::string port_text = std::to_string(port);
  for (const std::string& entry : patterns) {
    const std::string pattern = corvane::ascii_lower(trim(entry));
    // The first colon splits host from port, so "::1" reads as an empty host and does not list
    // that address.
    const auto colon = pattern.find(':');
    const std::string_view host_pattern = std::string_view(pattern).substr(0, colon);
    const std::string_view want_port = colon == std::string::npos
                                           ? std::string_view()
                                           : std::string_view(pattern).substr(colon + 1);
    if (!globMatch(host_pattern, name)) continue;
    // The port is compared as text: "db:80" fits port 80, "db:080" doesn't.
    if (want_port.empty() || want_port == port_text) return true;
  }
  return false;
}

bool ListedExactly(const Ceiling& ceiling, std::string_view host, std::uint16_t port) {
  std::vector<std::string> literal;
  // Entries with a wildcard are left out, so "*" alone doesn't open this machine.
  for (const std::string& entry : ceiling.allowed) {
    if (entry.find_first_of("*?[") == std::string::npos) literal.push_back(entry);
  }
  return DestinationAllowed(host, port, literal);
}

bool MayReachThisMachine(const Ceiling& ceiling, std::string_view host, std::uint16_t port) {
  // Tested before the list, so naming localhost:9000 doesn't open a control port of 9000.
  if (ceiling.desktop || port == ceiling.control_port) return false;
  return ListedExactly(ceiling, host, port);
}

bool LoopbackRefused(const Ceiling& ceiling, std::string_view host, std::uint16_t port) {
  return loopbackName(host) && !MayReachThisMachine(ceiling, host, port);
}

bool BroadAllowance(const Ceiling& ceiling) {
  return std::any_of(ceiling.allowed.begin(), ceiling.allowed.end(), [](const std::string& e) {
    const std::string_view entry = trim(e);
    const std::string_view host = entry.substr(0, entry.find(':'));
    // `npos` means stars alone or nothing before the colon; "db:*" has a narrow host.
    return host.find_first_not_of('*') == std::string_view::npos;
  });
}

std::string ThisMachineReason(const Ceiling& ceiling) {
  if (ceiling.desktop) {
    return "destination is this computer: an Rerudad Corvane Desktop runs never reaches it (only "
           "the capability gateway, by its reserved name)";
  }
  return "destination is this machine: list it by its exact name in ALLOWED_DESTINATIONS (the "
         "control port is never a destination)";
}

std::string Destination(const Remote& remote) {
  if (remote.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", remote.host, remote.port);
  }
  return fmt::format("{}:{}", remote.host, remote.port);
}

std::string Reason(const corvane::Error& error) {
  const std::string prefix = std::string(ErrRemoteRefused) + ": ";
  if (error.message.starts_with(prefix)) return error.message.substr(prefix.size());
  return error.message;
}

}  // namespace rerudad::policy
