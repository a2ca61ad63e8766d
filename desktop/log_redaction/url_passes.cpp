#include "corvane/log_redaction/url_passes.h"

#include <algorithm>
#include <array>

#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/replace.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

constexpr std::string_view kPathWithheld = "/[path withheld]";

constexpr std::array<std::string_view, 26> kKeptApiPaths = {
    "/",
    "/v1",
    "/mcp",
    "/sse",
    "/models",
    "/metrics",
    "/v1/models",
    "/model/info",
    "/embeddings",
    "/v1/metrics",
    "/v1/messages",
    "/proxy/models",
    "/v1/responses",
    "/openai/models",
    "/v1/embeddings",
    "/api/v1/models",
    "/api/v2/models",
    "/chat/completions",
    "/serving-endpoints",
    "/openai/model/info",
    "/api/v2/statements",
    "/v1/chat/completions",
    "/.well-known/jwks.json",
    "/.well-known/openid-configuration",
    "/api/v2/cortex/v1/chat/completions",
    "/.well-known/oauth-authorization-server",
};

constexpr std::array<std::string_view, 35> kRootDirNames = {
    "mnt",     "app",       "usr",         "var",          "etc",
    "tmp",     "opt",       "sys",         "lib",          "bin",
    "dev",     "run",       "srv",         "nix",          "dbfs",
    "home",    "proc",      "sbin",        "root",         "repos",
    "Repos",   "Users",     "lib64",       "Shared",       "System",
    "bot_git", "runtime",   "uploads",     "Volumes",      "private",
    "Library", "Workspace", "bot_storage", "Applications", "downloaded_files"};

constexpr std::string_view kPydanticHost = "errors.pydantic.dev";
constexpr std::string_view kSqlalchemyHost = "sqlalche.me";

// White space of this pass also counts the information separators U+001C..U+001F.
bool holds_whitespace(std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    size_t n = 0;
    char32_t c = decode_at(s, off, &n);
    if (is_edge(c)) return true;
    off += n;
  }
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool is_archive_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == '-';
}

}  // namespace

UrlTail split_url_tail(std::string_view tail) {
  size_t q = tail.find_first_of("?#");
  if (q != std::string_view::npos) return {tail.substr(0, q), tail.substr(q), {}};
  size_t keep = tail.size();
  while (keep > 1 && std::string_view(").,;]}").find(tail[keep - 1]) != std::string_view::npos) {
    --keep;
  }
  return {tail.substr(0, keep), {}, tail.substr(keep)};
}

std::optional<std::string> kept_api_path(std::string_view tail) {
  if (tail.empty() || tail[0] != '/' || holds_whitespace(tail)) return std::nullopt;
  UrlTail t = split_url_tail(tail);
  std::string_view cmp = t.path;
  if (cmp.size() > 1 && cmp.back() == '/') cmp.remove_suffix(1);
  if (std::find(kKeptApiPaths.begin(), kKeptApiPaths.end(), cmp) == kKeptApiPaths.end()) {
    return std::nullopt;
  }
  std::string out(t.path);
  if (!t.query.empty()) out += "?[withheld]";
  out += t.punctuation;
  return out;
}

bool is_root_dir_name(std::string_view name) {
  return std::find(kRootDirNames.begin(), kRootDirNames.end(), name) != kRootDirNames.end();
}

namespace {
// Appends what replaces one match of the URL pattern.
void append_url_replacement(const Match& m, std::string& out);
}  // namespace

// The engine's group search costs about ten times its plain search on this pattern, so the
// match is found without groups and the groups are taken from the prefix pattern, anchored at
// the match's start: the tail after the prefix's separator always matches (every part of it is
// optional), so the first way the prefix and its separator match is the one the whole pattern
// takes. The plain search's end is the match's end unless the tail's optional file-name part
// took part, whose trailing boundary reads one character more; that part starts with a
// horizontal space, which nothing else in the pattern matches, so a match holding a space, a
// tab or a non-ASCII byte is searched again with groups.
bool next_url(std::string_view text, size_t pos, Match* m) {
  const Pattern& url = url_pattern();
  if (!url.find_extent(text, pos, m)) return false;
  std::string_view whole = m->group(0);
  bool plain = std::none_of(whole.begin(), whole.end(), [](char c) {
    return c == ' ' || c == '\t' || static_cast<unsigned char>(c) >= 0x80;
  });
  Match prefix;
  if (!plain || !url_prefix_pattern().match_at(text, m->start, &prefix, true)) {
    return url.match_at(text, m->start, m, true);
  }
  m->groups.assign(static_cast<size_t>(url.group_count()) + 1, std::string_view());
  m->groups[0] = whole;
  for (int g = 1; g <= url.group_count(); ++g) m->groups[g] = prefix.group(g);
  return true;
}

std::string withhold_url_paths(std::string_view text) {
  // Every form of the pattern has a ':' followed by a separator.
  if (!contains_any(text, {":/", ":\\"})) return std::string(text);
  // Matches are never empty (a scheme, ':' and a separator at least).
  return replace_found(text, next_url, append_url_replacement);
}

namespace {
void append_url_replacement(const Match& m, std::string& out) {
  std::string_view whole = m.group(0);
  std::string_view prefix = m.group(1);
  std::string_view tail = whole.substr(prefix.size());
  if (m.has(2) && (is_root_dir_name(m.group(2)) || prefix.substr(0, 5) == "dbfs:")) {
    out.append(whole);
    return;
  }
  if (tail.size() >= 6 && tail.substr(0, 6) == "/[path") {
    out.append(whole);
    return;
  }
  if (whole.size() > 21 && starts_with_ci(whole, "tool-param-archive://") &&
      std::all_of(whole.begin() + 21, whole.end(), is_archive_char) &&
      whole.find("..") == std::string_view::npos) {
    out.append(whole);
    return;
  }
  size_t sep = prefix.find("://");
  if (sep != std::string_view::npos && (iequals_ascii(prefix.substr(0, sep), "http") ||
                                        iequals_ascii(prefix.substr(0, sep), "https"))) {
    if (auto kept = kept_api_path(tail)) {
      out.append(prefix).append(*kept);
      return;
    }
    std::string_view host = prefix.substr(sep + 3);
    if (!holds_whitespace(tail) && (host == kPydanticHost || host == kSqlalchemyHost)) {
      UrlTail t = split_url_tail(tail);
      const Pattern& link = host == kPydanticHost ? pydantic_help_link() : sqlalchemy_help_link();
      if (t.query.empty() && link.search(t.path)) {
        out.append(prefix).append(t.path).append(t.punctuation);
        return;
      }
    }
  }
  out.append(prefix).append(kPathWithheld);
}
}  // namespace

std::string withhold_hostless_paths(std::string_view text) {
  if (!contains_any(text, {"dbfs:/", "@", "with url: "})) return std::string(text);
  return replace_all(hostless_path_pattern(), text, [&](const Match& m, std::string& out) {
    std::string_view whole = m.group(0);
    if (whole.find("[path") != std::string_view::npos) {
      out.append(whole);
    } else if (m.has(4)) {
      out.append(m.group(4));
      auto kept = kept_api_path(whole.substr(m.group(4).size()));
      out.append(kept ? *kept : std::string("[path withheld]"));
    } else if (m.has(1)) {
      out.append(m.group(1)).append(kPathWithheld);
    } else {
      out.append(m.group(2)).append(m.group(3)).append(kPathWithheld);
    }
  });
}

// The next match of the hostless URL pattern at or after `pos`. Every match is a scheme, then
// the first ':' after the match's start; so the engine is asked only for an anchored match at the
// scheme that ends before each ':', in the order of the ':'s (a scheme holds no ':', so the
// starts come in the same order).
bool next_hostless_url(std::string_view text, size_t pos, Match* m) {
  const Pattern& re = hostless_url_pattern();
  for (size_t c = text.find(':', pos); c != std::string_view::npos; c = text.find(':', c + 1)) {
    size_t start = hostless_scheme_start(text, c);
    if (start != std::string_view::npos && start >= pos && re.match_at(text, start, m, true)) {
      return true;
    }
  }
  return false;
}

std::string withhold_hostless_urls(std::string_view text) {
  // Matches are never empty (a scheme and a ':' at least).
  return replace_found(text, next_hostless_url, [&](const Match& m, std::string& out) {
    char before = m.start > 0 ? text[m.start - 1] : '\0';
    if (m.start > 0 && (before == '+' || before == '-' || before == '.')) {
      out.append(m.group(0));
    } else {
      out.append(m.group(1)).append(":[withheld]");
    }
  });
}

}  // namespace corvane::log_redaction
