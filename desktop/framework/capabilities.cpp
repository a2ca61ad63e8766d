/*
 * Compiles label and URL patterns once, then decides for each call whether its command may run for
 * the given window, web view and origin. Parsing splits a URL pattern into lower-cased scheme and
 * host, port rule and path glob, so matching only compares parts of the parsed URL. The table
 * keeps a list of entries per command; filling adds entries or denials, and admission checks
 * denials first, then looks for one entry that fits both the caller and the origin. Whatever
 * matches nothing is refused.
 */
#include "corvane/framework/capabilities.h"

#include <algorithm>
#include <cctype>

#include "corvane/common/ascii.h"
#include "corvane/common/url.h"

namespace corvane::framework {
namespace {

// `*` matches any run of characters; backtracks only to the last star, so the cost stays
// proportional to pattern × text at worst.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // On a star, remember its place and first let it match nothing. Example: "a*c" against "abcc"
    // skips "b", matches the first "c", runs out of pattern with one "c" left, widens the star
    // once more and matches the last "c".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: the star swallows one more character and the rest of the pattern is
      // tried again from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only trailing stars may remain; "popup-*" therefore matches "popup-"
  // too.
  return p == pattern.size();
}

}  // namespace

Result<LabelPattern> LabelPattern::parse(std::string_view pattern) {
  if (pattern.empty()) return fail("empty window label pattern");
  LabelPattern out;
  out.text_ = std::string(pattern);
  return out;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    return fail("invalid URL pattern " + std::string(pattern) + ": " + std::string(why));
  };
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("no scheme");
  UrlPattern out;
  out.text_ = std::string(pattern);
  out.scheme_ = ascii_lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find_first_of("?#@") != std::string_view::npos) return bad("bad host");
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // A bracketed host holds colons of its own, so the port is looked for only after the closing
  // bracket, and the brackets stay part of the host.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("bad host");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return bad("bad host");
      port = authority.substr(close + 2);
      has_port = true;
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  if (host.empty()) return bad("no host");
  out.host_ = ascii_lower(host);
  if (has_port && port == "*") {
    out.any_port_ = true;
  } else if (has_port) {
    // Five digits at most keep the number within int, so stoi cannot throw; 65536 to 99999 are
    // caught by the range check below.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return bad("bad port");
    }
    int p = std::stoi(std::string(port));
    if (p > 65535) return bad("bad port");
    out.port_ = p;
  } else if (auto d = url::default_port(out.scheme_)) {
    out.port_ = *d;
  }
  if (path.find_first_of("?#") != std::string_view::npos) return bad("query or fragment");
  // A lone "/" is stored as the empty path, which matches() takes as every path.
  if (path != "/") out.path_ = std::string(path);
  return out;
}

bool UrlPattern::matches(std::string_view text) const {
  auto u = url::parse_url(text);
  if (!u || !u->has_authority || u->scheme != scheme_ || u->host != host_) return false;
  if (!any_port_) {
    std::optional<int> port;
    if (u->port) {
      port = *u->port;
    } else if (auto d = url::default_port(u->scheme)) {
      port = *d;
    }
    // Both sides fall back to the scheme's default, so an explicit default port equals a missing
    // one. Two nullopts are equal as well: a scheme without a default port matches when neither
    // side names one.
    if (port != port_) return false;
  }
  return path_.empty() || glob_match(path_, u->path.empty() ? "/" : u->path);
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<void> CapabilityTable::allow(std::string command, const std::vector<std::string>& windows,
                                    const std::vector<std::string>& webviews,
                                    const std::optional<std::string>& remote_url) {
  // The entry is built aside and stored only after every pattern has compiled, so a failure leaves
  // the table unchanged.
  Entry e;
  for (const auto& w : windows) {
    auto p = LabelPattern::parse(w);
    if (!p) return fail(p.error().with_context("capability for " + command));
    e.windows.push_back(*std::move(p));
  }
  for (const auto& w : webviews) {
    auto p = LabelPattern::parse(w);
    if (!p) return fail(p.error().with_context("capability for " + command));
    e.webviews.push_back(*std::move(p));
  }
  if (remote_url) {
    auto p = UrlPattern::parse(*remote_url);
    if (!p) return fail(p.error().with_context("capability for " + command));
    e.remote = *std::move(p);
  }
  // Entries for the same command add up: a later call widens what is admitted and replaces
  // nothing.
  rows_[std::move(command)].push_back(std::move(e));
  return {};
}

void CapabilityTable::deny(std::string command) { denied_[std::move(command)] = true; }

bool CapabilityTable::admits(std::string_view command, std::string_view window_label,
                             std::string_view webview_label, const Origin& origin) const {
  if (denied_.find(command) != denied_.end()) return false;
  auto row = rows_.find(command);
  if (row == rows_.end()) return false;
  for (const Entry& e : row->second) {
    // Either list is enough: a matching window label admits the call whatever the web view's
    // label. An entry with both lists empty matches nobody.
    bool who = std::any_of(e.windows.begin(), e.windows.end(),
                           [&](const LabelPattern& p) { return p.matches(window_label); }) ||
               std::any_of(e.webviews.begin(), e.webviews.end(),
                           [&](const LabelPattern& p) { return p.matches(webview_label); });
    if (!who) continue;
    // The two contexts exclude each other: an entry with a URL pattern never admits a local page,
    // and one without never admits a remote page.
    bool where =
        e.remote ? (!origin.is_local() && e.remote->matches(origin.url)) : origin.is_local();
    if (where) return true;
  }
  return false;
}

}  // namespace corvane::framework
