/*
 * Decides from environment variables whether a WebSocket dial goes through an HTTP proxy, and
 * through which one. ProxyFor picks the variable by the target's TLS flag, asks NoProxyMatches
 * whether the host is exempt, and only then parses the value into a ProxyURL. An empty optional
 * means a direct dial, while an error means a proxy was configured but cannot be used. No state is
 * kept between calls; the environment comes in through the EnvLookup the caller passes.
 */
#include "tunnel/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <vector>

#include "corvane/common/ascii.h"
#include "corvane/common/encoding.h"
#include "corvane/common/env.h"
#include "corvane/common/quote.h"
#include "corvane/common/url.h"

namespace rerudad::tunnel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The upper-case name wins, but a value made only of blanks counts as unset and falls through to
// the lower-case name. The value comes back trimmed.
std::optional<std::string> firstSet(const EnvLookup& env, const char* upper, const char* low) {
  for (const char* name : {upper, low}) {
    if (auto v = env(name); v && !trim(*v).empty()) return std::string(trim(*v));
  }
  return std::nullopt;
}

std::string stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// An address inside "ip/bits".
bool inPrefix(const boost::asio::ip::address& addr, std::string_view cidr) {
  const auto slash = cidr.find('/');
  boost::system::error_code ec;
  const auto net = boost::asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return false;
  int bits = -1;
  const auto bits_text = cidr.substr(slash + 1);
  auto [p, err] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (err != std::errc() || p != bits_text.data() + bits_text.size()) return false;
  auto bytesOf = [](const boost::asio::ip::address& a) {
    std::vector<unsigned char> b;
    if (a.is_v4()) {
      auto v = a.to_v4().to_bytes();
      b.assign(v.begin(), v.end());
    } else {
      auto v = a.to_v6().to_bytes();
      b.assign(v.begin(), v.end());
    }
    return b;
  };
  const auto x = bytesOf(addr);
  const auto n = bytesOf(net);
  // Differing byte counts keep an IPv4 address from matching an IPv6 range and the reverse. The
  // bound on bits keeps the index below inside both vectors; 0 bits is valid and matches every
  // address of that family.
  if (x.size() != n.size() || bits < 0 || bits > static_cast<int>(x.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

EnvLookup ProcessEnv() { return corvane::process_env; }

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, std::uint16_t port) {
  // Lower-casing the host here and the entries below makes names compare without regard to case;
  // dropping the brackets lets "[::1]" parse as an address.
  const std::string host = corvane::ascii_lower(stripBrackets(host_in));
  boost::system::error_code ec;
  const auto host_addr = boost::asio::ip::make_address(host, ec);
  const bool host_is_ip = !ec;
  std::size_t start = 0;
  // The <= admits one more pass when the list is empty or ends in a comma; that entry is empty and
  // is skipped.
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = corvane::ascii_lower(trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Ranges apply to literal addresses only: a host name is not resolved to test it.
    if (entry.find('/') != std::string::npos) {
      if (host_is_ip && inPrefix(host_addr, entry)) return true;
      continue;
    }
    // An optional ":port"; a bare IPv6 address has several colons and no port.
    std::optional<std::uint16_t> entry_port;
    std::string entry_host = entry;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      entry_host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        int p = 0;
        const auto s = std::string_view(entry).substr(close + 2);
        if (std::from_chars(s.data(), s.data() + s.size(), p).ec != std::errc()) continue;
        entry_port = static_cast<std::uint16_t>(p);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      entry_host = entry.substr(0, colon);
      int p = 0;
      const auto s = std::string_view(entry).substr(colon + 1);
      if (std::from_chars(s.data(), s.data() + s.size(), p).ec != std::errc()) continue;
      entry_port = static_cast<std::uint16_t>(p);
    }
    // An entry without a port exempts the host on every port.
    if (entry_port && *entry_port != port) continue;
    if (host_is_ip) {
      // Addresses are compared in parsed form, so "0:0:0:0:0:0:0:1" matches "::1". A literal
      // address never reaches the suffix rule below.
      const auto entry_addr = boost::asio::ip::make_address(entry_host, ec);
      if (!ec && entry_addr == host_addr) return true;
      continue;
    }
    if (!entry_host.empty() && entry_host.front() == '.') entry_host.erase(0, 1);
    if (entry_host.empty()) continue;
    if (host == entry_host) return true;
    // The dot check holds a suffix match to a label boundary: for the entry "example.com",
    // "api.example.com" matches and "badexample.com" does not.
    if (host.size() > entry_host.size() && host.ends_with(entry_host) &&
        host[host.size() - entry_host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

corvane::Result<std::optional<ProxyURL>> ProxyFor(const WebSocketURL& target,
                                                  const EnvLookup& env) {
  auto value = target.tls ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                          : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (!value) return std::optional<ProxyURL>();
  if (auto no = firstSet(env, "NO_PROXY", "no_proxy");
      no && NoProxyMatches(*no, target.host, target.port)) {
    return std::optional<ProxyURL>();
  }
  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = corvane::url::parse_url(text);
  if (!u) {
    return corvane::fail(u.error().with_context("proxy URL " + corvane::quoted_text(*value)));
  }
  if (u->scheme != "http") {
    return corvane::fail("proxy scheme " + corvane::quoted_text(u->scheme) +
                         " is not supported (use http://)");
  }
  if (u->host.empty()) {
    return corvane::fail("proxy URL " + corvane::quoted_text(*value) + ": no host");
  }
  ProxyURL p;
  p.host = stripBrackets(u->host);
  p.port = u->port ? *u->port : 80;
  // Either half alone is enough to send credentials; the missing one stays empty beside the colon.
  if (!u->username.empty() || !u->password.empty()) {
    p.authorization = "Basic " + corvane::encoding::base64_encode(u->username + ":" + u->password);
  }
  return std::optional<ProxyURL>(p);
}

}  // namespace rerudad::tunnel
