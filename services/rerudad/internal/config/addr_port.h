#pragma once
// Addresses with a port, as the settings write them: "1.2.3.4:80" or "[v6]:80". IPv4 is read
// strictly (four decimal parts 0-255, no leading zeros); the port is a decimal number up to
// 65535 (0 is read; callers refuse it where it matters). Pure; thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rerudad::config {

struct AddrPort {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::uint16_t port = 0;

  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // The IPv4 address inside a mapped IPv6 one; itself otherwise.
  AddrPort Unmapped() const;
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  // "127.0.0.1" or the IPv6 text.
  std::string IPText() const;
  // "127.0.0.1:9000" or "[::1]:9000".
  std::string Text() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

std::optional<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace rerudad::config
