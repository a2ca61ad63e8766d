#pragma once
// The guard's name and address tests, also used by route admission and the control API's route
// check. Pure functions; thread-safe.
//
// An address is judged in its carried form: an IPv4 address written in IPv6 form (mapped
// ::ffff:a.b.c.d, SIIT ::ffff:0:a.b.c.d, compatible ::a.b.c.d), inside a NAT64 prefix
// (64:ff9b::/96, the local-use 64:ff9b:1::/48) or in a 6to4 address (2002::/16) is the IPv4
// address it carries, and an IPv6 zone is dropped. Forbidden, whatever else allows it:
// unspecified, multicast and link-local addresses, 0.0.0.0/8, and the cloud-metadata addresses
// (AWS, Google Cloud, Azure, Alibaba Cloud, Oracle Cloud).

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace rerudad::guard {

using Address = boost::asio::ip::address;

// The reserved name form of the desktop's capability gateway: "<label>.corvane-desktop.invalid".
inline constexpr std::string_view kGatewaySuffix = ".corvane-desktop.invalid";
// The desktop shell's own ports; the control API's port is reserved beside them.
inline constexpr std::uint16_t kDesktopReservedPorts[] = {47080, 47081, 47082, 47083};

// An IP literal (IPv4 dotted quad or IPv6, an IPv6 zone after "%" allowed); nullopt otherwise.
// The zone is kept as the scope id when it is numeric or names an interface of this computer.
std::optional<Address> ParseAddr(std::string_view text);

// The address as the guard judges it (see above).
Address carriedAddress(const Address& address);

// Loopback in the carried form (127.0.0.0/8, ::1).
bool IsLoopback(const Address& address);

bool ForbiddenAddr(const Address& address);

// A host text holding NUL or another control character (bytes 0 to 31 and 127, U+0080 to U+009F).
// Such a host is refused before any other check: parsers and resolvers stop at a NUL, so the
// host checked would not be the host dialed.
bool HostHasControl(std::string_view host);

// A cloud-metadata name, or an IP literal that `ForbiddenAddr` refuses; compared after trimming
// "[" and "]" from both ends, lower-casing and dropping one trailing ".". Other names pass here:
// their addresses are checked when they are dialed.
bool ForbiddenHost(std::string_view host);

// The capability gateway's reserved name form (case-insensitive, one trailing "." allowed).
bool GatewayName(std::string_view host);

// "localhost" or a name under ".localhost" (case-insensitive, one trailing "." allowed).
bool localhostName(std::string_view host);

// The usual written form of an address (IPv6 without brackets, zone dropped).
std::string addrText(const Address& address);

}  // namespace rerudad::guard
