/*
 * Splits an absolute URL into scheme, user info, host, port, path, query and fragment, with extra
 * leniency for the special schemes. The input is cleaned, and then `rest` shrinks as parts are cut
 * off, so the order of the cuts decides which part a delimiter belongs to. `rest` is a view into
 * local strings, while the parts stored in Url are copies. Parsing stops at the first error, and
 * percent-escapes are kept as written, apart from escaped dot segments in the path.
 */
#include "corvane/common/url.h"

#include <algorithm>
#include <vector>

namespace corvane::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Trims C0 controls and blanks at both ends and drops tabs and line breaks anywhere.
std::string clean_input(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // trimmed as if they were controls.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool is_forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Non-ASCII hosts are refused, not converted, so an international name must arrive already in
  // its ASCII form.
  if (u <= 0x20 || u == 0x7F || u >= 0x80) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool valid_ipv6_body(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
  });
}

// "/a/./b/../c" -> "/a/c"; a trailing "." or ".." segment leaves a trailing slash.
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 1;  // path starts with '/'
  bool trailing_slash = false;
  // The bound is inclusive so that a final slash yields one last empty segment: "/a/" gives "a"
  // and "", which join back to "/a/".
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    std::string seg = to_lower(path.substr(pos, end - pos));
    // The lowercased copy serves just to recognise forms such as %2E; the segment is stored with
    // its original case.
    const std::string raw(path.substr(pos, end - pos));
    const bool last = end == path.size();
    if (seg == "." || seg == "%2e") {
      trailing_slash = last;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") {
      // A ".." at the root has nothing to remove, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(raw);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  // In "/a/b/.." the last segment removes "b" and leaves "/a/"; when nothing is left, the result
  // is a single "/".
  if (trailing_slash || result.empty()) result += "/";
  return result;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // No default means that an explicit port is kept in parse_url.
  return std::nullopt;
}

Result<Url> parse_url(std::string_view input) {
  const std::string text = clean_input(input);
  std::string_view rest(text);

  const std::size_t colon = rest.find(':');
  // Any well-formed name before the first colon counts as a scheme, so "localhost:80/x" parses
  // with scheme "localhost" and path "80/x".
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0]))
    return fail("relative URL without a base");
  for (char c : rest.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return fail("relative URL without a base");
  Url url;
  url.scheme = to_lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool special = is_special_scheme(url.scheme);

  // Declared outside the branch because `rest` may point into it until the function returns.
  std::string normalised;
  if (special) {
    normalised.assign(rest);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    rest = normalised;
  }

  // The fragment and query end every form, so they are split off first.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first so that a question mark inside it stays there: "#b?c" is the
    // fragment "b?c" with no query.
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (special || rest.starts_with("//")) {
    url.has_authority = true;
    if (special) {
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The last '@' ends the user info and the first ':' splits it, so "a:b@c@host" gives user "a"
    // and password "b@c".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const auto sep = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, sep));
      if (sep != std::string_view::npos) url.password = std::string(userinfo.substr(sep + 1));
      authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // Bracketed hosts are handled first because the search for the last colon below would cut an
    // IPv6 address in two.
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return fail("invalid IPv6 address");
        port = after.substr(1);
        has_port = true;
      }
      if (!valid_ipv6_body(host.substr(1, host.size() - 2))) return fail("invalid IPv6 address");
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      has_port = true;
    }
    if (!host.starts_with('[')) {
      // The port was cut at the last colon, so "a:b:80" leaves the host "a:b", which is refused
      // here because of its colon.
      for (char ch : host)
        if (is_forbidden_host_char(ch)) return fail("invalid domain character");
    }
    url.host = to_lower(host);
    // An empty host is allowed for file and for schemes that are not special.
    if (url.host.empty() && special && url.scheme != "file") return fail("empty host");

    if (has_port && !port.empty()) {
      unsigned long value = 0;
      for (char ch : port) {
        if (!is_digit(ch)) return fail("invalid port number");
        value = value * 10 + static_cast<unsigned long>(ch - '0');
        // Testing inside the loop keeps the value small, so a long run of digits cannot overflow
        // it. Leading zeros are accepted: "0080" is 80.
        if (value > 65535) return fail("invalid port number");
      }
      const auto p = static_cast<std::uint16_t>(value);
      // A port equal to the scheme's default is dropped: https with 443 stores none, while http
      // with 443 keeps it.
      if (default_port(url.scheme) != p) url.port = p;
    }

    if (rest.empty()) {
      url.path = special ? "/" : "";
    } else {
      url.path = resolve_dot_segments(rest);
    }
  } else {
    // Without an authority the path is kept as written, and its dot segments are not resolved.
    url.path = std::string(rest);
  }
  return url;
}

}  // namespace corvane::url
