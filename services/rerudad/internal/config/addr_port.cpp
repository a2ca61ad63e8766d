/*
 * Parses, classifies and prints addresses held in one 16-byte array. ParseAddrPort sends the
 * bracketed form to inet_pton and the other to parseV4, and reads either port with parseDecimal.
 * IPv4 leaves the last 12 bytes zero, which equality relies on because it compares the whole
 * array.
 */
#include "config/addr_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace rerudad::config {
namespace {

bool parseDecimal(std::string_view s, std::uint32_t max, std::uint32_t& out) {
  // Ten digits at most cannot overflow 64 bits, so one range check after the loop is enough.
  // Leading zeros pass: 08080 is 8080.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool parseV4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    // The fourth part takes all that is left: 127.0.0.1.5 leaves "1.5", which parseDecimal refuses
    // at the dot.
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = s.substr(0, dot);
    if (part.size() > 1 && part[0] == '0') return false;
    std::uint32_t v = 0;
    if (part.size() > 3 || !parseDecimal(part, 255, v)) return false;
    out[i] = static_cast<std::uint8_t>(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return true;
}

}  // namespace

bool AddrPort::IsV4Mapped() const {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return is_v6 && std::memcmp(bytes.data(), prefix, 12) == 0;
}

AddrPort AddrPort::Unmapped() const {
  if (!IsV4Mapped()) return *this;
  // Starting from a fresh value keeps the tail zero, so the result equals the same address parsed
  // from dotted text.
  AddrPort v4;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  v4.port = port;
  return v4;
}

bool AddrPort::IsLoopback() const {
  if (!is_v6) return bytes[0] == 127;
  // The unmapped copy has is_v6 false, so this recurses only once.
  if (IsV4Mapped()) return Unmapped().IsLoopback();
  static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

std::string AddrPort::IPText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string AddrPort::Text() const {
  return (is_v6 ? "[" + IPText() + "]" : IPText()) + ":" + std::to_string(port);
}

std::optional<AddrPort> ParseAddrPort(std::string_view s) {
  AddrPort out;
  std::string_view host;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:5000" `close` is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    const std::string h(host);
    if (h.find('%') != std::string::npos || ::inet_pton(AF_INET6, h.c_str(), out.bytes.data()) != 1)
      return std::nullopt;
    out.is_v6 = true;
  } else {
    // Splitting at the last colon gives "::1:5000" the host "::1", which parseV4 refuses: IPv6
    // needs its brackets.
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (!parseV4(host, out.bytes.data())) return std::nullopt;
  }
  std::uint32_t p = 0;
  if (!parseDecimal(port, 65535, p)) return std::nullopt;
  out.port = static_cast<std::uint16_t>(p);
  return out;
}

}  // namespace rerudad::config
