#pragma once
// Absolute URL parsing after the rules browsers use, as far as this system needs them: the
// scheme and host in lower case, the scheme's default port dropped, an empty path of an http(s),
// ws(s), ftp or file URL read as "/", dot segments of the path resolved, tabs and line breaks
// removed and C0 controls and blanks trimmed at both ends. Hosts are ASCII names, IPv4
// addresses or bracketed IPv6 addresses; hosts that would need IDNA are refused. URLs without an
// authority ("about:blank", "mailto:x") keep their opaque path. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::url {

struct Url {
  std::string scheme;          // lower case, without ":"
  bool has_authority = false;  // "scheme://..." (always true for special schemes)
  std::string username;
  std::string password;
  std::string host;                   // lower case; IPv6 with its brackets; empty when none
  std::optional<std::uint16_t> port;  // an explicit port other than the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Fails with a short reason ("relative URL without a base", "invalid port number", ...).
Result<Url> parse_url(std::string_view text);

// The default port of http, https, ws, wss and ftp; nullopt for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

}  // namespace corvane::url
