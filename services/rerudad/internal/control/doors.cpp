/*
 * Decides from header text alone whether a Host value names this machine and whether a
 * Content-Type is JSON. loopbackHost splits off a port, strips brackets, then compares the name or
 * parses it as an address. jsonMediaType checks the syntax of the type, then of each parameter,
 * and compares the type itself last.
 */
#include "control/doors.h"

#include <algorithm>
#include <string>

#include "corvane/common/ascii.h"
#include "guard/address.h"

namespace rerudad::control {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  // An empty text passes, so "localhost:" gives "localhost".
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host:port", "[v6]:port" or ":port" give the host; anything else is taken whole.
std::string_view splitHost(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close != std::string_view::npos && close + 1 < value.size() && value[close + 1] == ':' &&
        allDigits(value.substr(close + 2))) {
      return value.substr(1, close - 1);
    }
    return value;
  }
  const auto colon = value.find(':');
  // A second colon means a bare IPv6 address such as "::1", which must stay whole; a port that is
  // not all digits also leaves the value whole.
  if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos &&
      allDigits(value.substr(colon + 1))) {
    return value.substr(0, colon);
  }
  return value;
}

bool tokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

}  // namespace

bool loopbackHost(std::string_view host) {
  std::string_view name = splitHost(host);
  while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
  if (corvane::ascii_lower(name) == "localhost") return true;
  const auto addr = guard::ParseAddr(name);
  if (!addr) return false;
  if (addr->is_v6() && addr->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr->to_v6())
        .is_loopback();
  }
  return addr->is_loopback();
}

bool jsonMediaType(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view rest = *content_type;
  const auto semi = rest.find(';');
  const std::string_view type = trim(rest.substr(0, semi));
  const auto slash = type.find('/');
  // Both halves must be non-empty tokens: "application/" fails, and so does "a/b/c", since "/" is
  // no token character.
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) ||
      !isToken(type.substr(slash + 1))) {
    return false;
  }
  // Parameters must at least have the key=value form.
  while (semi != std::string_view::npos && !rest.empty()) {
    // Each pass drops the text up to the next ";": first the media type, then the parameter
    // checked in the pass before.
    rest = rest.substr(rest.find(';') + 1);
    const auto next = rest.find(';');
    const std::string_view param = trim(rest.substr(0, next));
    // Empty parameters are allowed, so a trailing ";" passes; only the name before "=" must be a
    // token, the value is not checked.
    if (!param.empty()) {
      const auto eq = param.find('=');
      if (eq == std::string_view::npos || !isToken(trim(param.substr(0, eq)))) return false;
    }
    if (next == std::string_view::npos) break;
  }
  return corvane::ascii_lower(type) == "application/json";
}

}  // namespace rerudad::control
