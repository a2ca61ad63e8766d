/*
 * Decides from text or bytes alone whether a host or address may be a destination; nothing here
 * resolves a name. Host tests first bring the text to one spelling, then compare it with names or
 * parse it as a literal. Address tests first go through `carriedAddress`, so one prefix table
 * covers both plain IPv4 and its IPv6 wrappings. `ForbiddenHost` joins the two: a name that parses
 * as an address is handed to `ForbiddenAddr`.
 */
#include "guard/address.h"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "corvane/common/ascii.h"

namespace rerudad::guard {
namespace {

namespace ip = boost::asio::ip;

// The metadata services' names: Google Cloud ("metadata", "metadata.google.internal",
// "metadata.goog") and AWS EC2 ("instance-data", "instance-data.ec2.internal").
constexpr std::string_view kMetadataNames[] = {"metadata", "metadata.google.internal",
                                               "metadata.goog", "instance-data",
                                               "instance-data.ec2.internal"};

// `network` must be a literal that `make_address` reads, since an entry that fails to parse
// matches nothing. `bits` counts from the top bit.
struct Prefix {
  std::string_view network;
  unsigned bits;
};
// Link-local (which holds 169.254.169.254), AWS's IPv6 metadata and time endpoints, Google
// Cloud's IPv6 metadata, Alibaba Cloud's metadata, Azure's wire server, Oracle Cloud's metadata
// (192.0.0.192), and "this network".
constexpr Prefix kForbiddenPrefixes[] = {
    {"169.254.0.0", 16},   {"fe80::", 10},        {"fd00:ec2::254", 128},
    {"fd00:ec2::23", 128}, {"fd20:ce::254", 128}, {"100.100.100.200", 32},
    {"168.63.129.16", 32}, {"192.0.0.192", 32},   {"0.0.0.0", 8}};

// Only one dot goes, so "metadata.." becomes "metadata." and matches no name.
std::string dropOneDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Compares whole bytes, then the top bits of the last one. For fe80::/10 the second byte has 2
// bits left and the mask 0xC0: 0xbf gives 0x80 and matches, 0xc0 gives 0xc0 and does not.
template <std::size_t N>
bool inPrefix(const std::array<unsigned char, N>& addr, const std::array<unsigned char, N>& net,
              unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool inPrefix(const Address& a, const Prefix& p) {
  boost::system::error_code ec;
  const Address net = ip::make_address(std::string(p.network), ec);
  // The two families have different byte lengths, so an entry of the other family can't match.
  if (ec || net.is_v4() != a.is_v4()) return false;
  if (a.is_v4()) return inPrefix(a.to_v4().to_bytes(), net.to_v4().to_bytes(), p.bits);
  return inPrefix(a.to_v6().to_bytes(), net.to_v6().to_bytes(), p.bits);
}

}  // namespace

std::optional<Address> ParseAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto percent = text.find('%');
  const std::string_view bare = text.substr(0, percent);
  boost::system::error_code ec;
  if (percent == std::string_view::npos) {
    // Without a colon the text must be a strict dotted quad; with one it must be IPv6.
    if (bare.find(':') == std::string_view::npos) {
      const auto v4 = ip::make_address_v4(std::string(bare), ec);
      if (ec) return std::nullopt;
      return Address(v4);
    }
    const auto v6 = ip::make_address_v6(std::string(bare), ec);
    if (ec) return std::nullopt;
    return Address(v6);
  }
  const std::string_view zone = text.substr(percent + 1);
  if (zone.empty() || bare.find(':') == std::string_view::npos) return std::nullopt;
  auto v6 = ip::make_address_v6(std::string(bare), ec);
  if (ec) return std::nullopt;
  const std::string zone_text(zone);
  unsigned long scope = if_nametoindex(zone_text.c_str());
  // Interface names go first, then plain numbers. At most nine digits are read, so the value fits
  // 32 bits and `stoul` can't overflow. Any other unknown zone leaves scope 0, and the address
  // still parses.
  if (scope == 0 && std::all_of(zone.begin(), zone.end(), ::isdigit) && zone.size() < 10) {
    scope = std::stoul(zone_text);
  }
  v6.scope_id(static_cast<ip::scope_id_type>(scope));
  return Address(v6);
}

Address carriedAddress(const Address& address) {
  if (address.is_v4()) return address;
  ip::address_v6 v6 = address.to_v6();
  // Equality of IPv6 addresses includes the scope id, so it is cleared to let fe80::1%7 equal
  // fe80::1.
  v6.scope_id(0);
  const auto b = v6.to_bytes();
  auto v4_at = [&b](std::size_t at) {
    return Address(
        ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]}));
  };
  // The length of `head` sets the prefix length: 12 bytes test a /96, 6 bytes a /48, 2 bytes a
  // /16.
  auto starts = [&b](std::initializer_list<unsigned char> head) {
    return std::equal(head.begin(), head.end(), b.begin());
  };
  // ::ffff:a.b.c.d (mapped), ::ffff:0:a.b.c.d (SIIT), 64:ff9b::/96 and the local-use
  // 64:ff9b:1::/48 (NAT64), all with the IPv4 address in the last four bytes.
  if (starts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
      starts({0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}) ||
      starts({0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts({0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return v4_at(12);
  }
  // IPv4-compatible ::a.b.c.d; :: and ::1 keep their IPv6 meaning.
  if (starts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) && !v6.is_unspecified() && !v6.is_loopback()) {
    return v4_at(12);
  }
  // 6to4 2002:aabb:ccdd::/48 carries a.b.c.d right after its prefix.
  if (starts({0x20, 0x02})) return v4_at(2);
  return Address(v6);
}

bool HostHasControl(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass for control
    // characters, so "é" would be refused.
    const auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < host.size()) {
      const auto next = static_cast<unsigned char>(host[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool IsLoopback(const Address& address) { return carriedAddress(address).is_loopback(); }

bool ForbiddenAddr(const Address& address) {
  // From here on only the carried form counts: 64:ff9b::a9fe:a9fe is tested as 169.254.169.254.
  const Address a = carriedAddress(address);
  if (a.is_unspecified() || a.is_multicast()) return true;
  return std::any_of(std::begin(kForbiddenPrefixes), std::end(kForbiddenPrefixes),
                     [&](const Prefix& p) { return inPrefix(a, p); });
}

bool ForbiddenHost(std::string_view host) {
  // Brackets go before the dot, since a dot inside them only becomes the last character once they
  // are gone.
  const std::string name = dropOneDot(corvane::ascii_lower(trimBrackets(host)));
  if (std::find(std::begin(kMetadataNames), std::end(kMetadataNames), name) !=
      std::end(kMetadataNames)) {
    return true;
  }
  const auto literal = ParseAddr(name);
  return literal && ForbiddenAddr(*literal);
}

bool GatewayName(std::string_view host) {
  const std::string name = dropOneDot(corvane::ascii_lower(host));
  if (name.size() <= kGatewaySuffix.size() || !name.ends_with(kGatewaySuffix)) return false;
  // The label before the suffix must not end in a dot. In "a..corvane-desktop.invalid" the
  // character just before the 24 of the suffix is ".", so the name is refused.
  return name[name.size() - kGatewaySuffix.size() - 1] != '.';
}

bool localhostName(std::string_view host) {
  const std::string name = dropOneDot(corvane::ascii_lower(host));
  // The leading dot in the suffix keeps "mylocalhost" out.
  return name == "localhost" || name.ends_with(".localhost");
}

std::string addrText(const Address& address) {
  if (address.is_v4()) return address.to_string();
  ip::address_v6 v6 = address.to_v6();
  v6.scope_id(0);
  return v6.to_string();
}

}  // namespace rerudad::guard
