#include "corvane/log_redaction/url_passes.h"

#include <algorithm>
#include <array>
#include <optional>

#include "corvane/log_redaction/byte_blocks.h"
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
    auto b = static_cast<unsigned char>(s[off]);
    if (b < 0x80) {
      if ((b >= 0x09 && b <= 0x0D) || b == ' ' || (b >= 0x1C && b <= 0x1F)) return true;
      ++off;
      continue;
    }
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
  if (tail.empty() || tail[0] != '/') return std::nullopt;
  UrlTail t = split_url_tail(tail);
  std::string_view cmp = t.path;
  if (cmp.size() > 1 && cmp.back() == '/') cmp.remove_suffix(1);
  // The list first: few tails are on it, and every one must also hold no white space.
  if (std::find(kKeptApiPaths.begin(), kKeptApiPaths.end(), cmp) == kKeptApiPaths.end() ||
      holds_whitespace(tail)) {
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

namespace {

// Whether the URL pattern's plain extent is its match: the tail's optional file-name part, whose
// trailing boundary reads one character more, starts with a horizontal space, which nothing else
// in the pattern matches; a match holding a space, a tab or a non-ASCII byte is searched again
// with groups.
bool plain_match(std::string_view whole) {
  return std::none_of(whole.begin(), whole.end(), [](char c) {
    return c == ' ' || c == '\t' || static_cast<unsigned char>(c) >= 0x80;
  });
}

// The engine's own search, for what the hand-written one below leaves open. Its group search
// costs about ten times its plain search on this pattern, so the match is found without groups
// and the groups are taken from the prefix pattern, anchored at the match's start: the tail after
// the prefix's separator always matches (every part of it is optional), so the first way the
// prefix and its separator match is the one the whole pattern takes.
bool next_url_by_engine(std::string_view text, size_t pos, Match* m) {
  const Pattern& url = url_pattern();
  if (!url.find_extent(text, pos, m)) return false;
  std::string_view whole = m->group(0);
  Match prefix;
  if (!plain_match(whole) || !url_prefix_pattern().match_at(text, m->start, &prefix, true)) {
    return url.match_at(text, m->start, m, true);
  }
  m->groups.assign(static_cast<size_t>(url.group_count()) + 1, std::string_view());
  m->groups[0] = whole;
  for (int g = 1; g <= url.group_count(); ++g) m->groups[g] = prefix.group(g);
  return true;
}

// The URL prefix by hand. Its four forms, tried in this order at a start:
//   A  (<scheme>|\b scheme) "://" then <host> | [REDACTED EMAIL] | host run
//   B  \b scheme2 ":" 1-2 separators, dotted labels, an optional port
//   C  \b one of the storage schemes ":" 1-2 separators, a host run
//   D  \b scheme2 ":/" then a host run (group 2)
// each followed by one of / \ ? # (where group 1 ends). A scheme is [A-Za-z_][A-Za-z0-9_+.-]*,
// scheme2 the same of two characters or more, a host run characters that are none of
// / \ ? # " ' < > or white space (in A possibly none, in C and D one or more); \b is the ASCII
// boundary. Each form can match in one way only (every run is followed by a byte its class
// excludes, which must be the next part's first), so the first form that matches is the
// engine's. None holds a ':' before the one after its scheme, which a separator follows: every
// match starts in the scheme run before such a ':'. Where a host run meets a byte of 0x80 or
// more (Unicode white space ends a run, other characters do not), or such a byte stands right
// before the scheme run (the engine folds U+017F onto a storage scheme's 's'), the answer is left
// to the engine.

bool is_scheme_byte(char c) {
  return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '.' ||
         c == '-';
}
bool is_scheme_first(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_byte(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_label_byte(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool ends_prefix(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }
bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

enum class Found { kNo, kYes, kUnknown };

// The end of the host run at `i` (possibly `i`), or npos where a non-ASCII byte leaves it open.
size_t host_run_end(std::string_view t, size_t i) {
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::string_view::npos;
    if (ends_prefix(c) || c == '"' || c == '\'' || c == '<' || c == '>' || is_ascii_space(c)) break;
  }
  return i;
}

// What follows the ':' at `c` in each form, the same for every start before it. `end` is where
// group 1 ends (the prefix's separator).
struct AfterColon {
  Found found = Found::kNo;
  size_t end = 0;
  size_t host = 0;  // form D: group 2 is [host, end)
};

AfterColon after_a(std::string_view t, size_t c) {
  if (t.substr(c, 3) != "://") return {};
  size_t i = c + 3;
  if (i < t.size() && t[i] == '<') {
    size_t j = i + 1;
    for (; j < t.size(); ++j) {
      char b = t[j];
      if (static_cast<unsigned char>(b) >= 0x80) return {Found::kUnknown};
      if (b == '<' || b == '>' || b == '/' || is_ascii_space(b)) break;
    }
    if (j + 1 < t.size() && t[j] == '>' && ends_prefix(t[j + 1])) return {Found::kYes, j + 1};
  }
  constexpr std::string_view kEmail = "[REDACTED EMAIL]";
  if (t.substr(i, kEmail.size()) == kEmail && i + kEmail.size() < t.size() &&
      ends_prefix(t[i + kEmail.size()])) {
    return {Found::kYes, i + kEmail.size()};
  }
  size_t j = host_run_end(t, i);
  if (j == std::string_view::npos) return {Found::kUnknown};
  if (j < t.size() && ends_prefix(t[j])) return {Found::kYes, j};
  return {};
}

// One or two separators from `i` (the greedy count; one fewer leaves a separator where the next
// part cannot start), or 0.
size_t separators_at(std::string_view t, size_t i) {
  if (i >= t.size() || !is_separator(t[i])) return 0;
  return i + 1 < t.size() && is_separator(t[i + 1]) ? 2 : 1;
}

AfterColon after_b(std::string_view t, size_t c) {
  size_t i = c + 1 + separators_at(t, c + 1);
  if (i == c + 1) return {};
  auto label_end = [&](size_t j) {
    while (j < t.size() && is_label_byte(t[j])) ++j;
    return j;
  };
  size_t j = label_end(i);
  if (j == i) return {};
  int more = 0;
  while (j + 1 < t.size() && t[j] == '.' && is_label_byte(t[j + 1])) {
    j = label_end(j + 1);
    ++more;
  }
  if (more == 0) return {};
  if (j + 1 < t.size() && t[j] == ':' && is_ascii_digit(static_cast<unsigned char>(t[j + 1]))) {
    j += 2;
    while (j < t.size() && is_ascii_digit(static_cast<unsigned char>(t[j]))) ++j;
  }
  if (j < t.size() && ends_prefix(t[j])) return {Found::kYes, j};
  return {};
}

AfterColon after_c(std::string_view t, size_t c) {
  size_t i = c + 1 + separators_at(t, c + 1);
  if (i == c + 1) return {};
  size_t j = host_run_end(t, i);
  if (j == std::string_view::npos) return {Found::kUnknown};
  if (j > i && j < t.size() && ends_prefix(t[j])) return {Found::kYes, j};
  return {};
}

AfterColon after_d(std::string_view t, size_t c) {
  if (c + 1 >= t.size() || t[c + 1] != '/') return {};
  size_t i = c + 2;
  size_t j = host_run_end(t, i);
  if (j == std::string_view::npos) return {Found::kUnknown};
  if (j > i && j < t.size() && ends_prefix(t[j])) return {Found::kYes, j, i};
  return {};
}

// Whether [s, c) is one of form C's schemes in any ASCII case (the engine's folds of 's' and 'k'
// are non-ASCII, which the caller leaves to the engine).
bool is_storage_scheme(std::string_view t, size_t s, size_t c) {
  static constexpr std::array<std::string_view, 20> kSchemes = {
      "http", "https", "ftp", "s3",   "s3a",  "s3n", "gs",    "gcs", "abfs", "abfss",
      "wasb", "wasbs", "adl", "hdfs", "file", "az",  "azure", "oci", "r2",   "snow"};
  std::string_view word = t.substr(s, c - s);
  return std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view k) {
    return k.size() == word.size() && iequals_ascii(word, k);
  });
}

}  // namespace

// The URL pattern's next match at or after `pos`: the start and group 1 (and 2) by hand, the end
// from the engine's plain anchored search; the engine's own search wherever the hand-written one
// cannot tell.
bool next_url(std::string_view text, size_t pos, Match* m) {
  const Pattern& url = url_pattern();
  std::optional<AfterColon> a, b, c_form, d;
  auto get = [&](std::optional<AfterColon>& slot, AfterColon (*f)(std::string_view, size_t),
                 size_t colon) -> const AfterColon& {
    if (!slot) slot = f(text, colon);
    return *slot;
  };
  for (size_t colon = next_colon_separator(text, pos); colon != std::string_view::npos;
       colon = next_colon_separator(text, colon + 1)) {
    if (colon == 0) continue;
    a.reset();
    b.reset();
    c_form.reset();
    d.reset();
    size_t start = std::string_view::npos;
    AfterColon found;
    bool group2 = false;
    if (text[colon - 1] == '>') {
      // Only form A's <scheme> can start here.
      size_t k = colon - 1;
      while (k > pos && is_scheme_byte(text[k - 1])) --k;
      if (k > pos && text[k - 1] == '<' && k < colon - 1 && is_scheme_first(text[k])) {
        const AfterColon& r = get(a, after_a, colon);
        if (r.found == Found::kUnknown) return next_url_by_engine(text, pos, m);
        if (r.found == Found::kYes) {
          start = k - 1;
          found = r;
        }
      }
    } else {
      size_t run = colon;
      while (run > 0 && is_scheme_byte(text[run - 1])) --run;
      // A non-ASCII byte right before the scheme run may be a folded letter of form C's schemes.
      if (run > 0 && static_cast<unsigned char>(text[run - 1]) >= 0x80) {
        return next_url_by_engine(text, pos, m);
      }
      for (size_t s = std::max(run, pos); s < colon && start == std::string_view::npos; ++s) {
        if (!is_scheme_first(text[s]) || (s > 0 && is_word_byte(text[s - 1]))) continue;
        const bool two = colon - s >= 2;
        const AfterColon* pick = nullptr;
        for (int form = 0; form < 4 && !pick; ++form) {
          const AfterColon* r = nullptr;
          if (form == 0) {
            r = &get(a, after_a, colon);
          } else if (form == 1 && two) {
            r = &get(b, after_b, colon);
          } else if (form == 2 && is_storage_scheme(text, s, colon)) {
            r = &get(c_form, after_c, colon);
          } else if (form == 3 && two) {
            r = &get(d, after_d, colon);
          }
          if (!r) continue;
          if (r->found == Found::kUnknown) return next_url_by_engine(text, pos, m);
          if (r->found == Found::kYes) {
            pick = r;
            group2 = form == 3;
          }
        }
        if (pick) {
          start = s;
          found = *pick;
        }
      }
    }
    if (start == std::string_view::npos) continue;
    if (!url.extent_at(text, start, m)) return next_url_by_engine(text, pos, m);
    std::string_view whole = m->group(0);
    if (!plain_match(whole)) return url.match_at(text, start, m, true);
    m->groups.assign(static_cast<size_t>(url.group_count()) + 1, std::string_view());
    m->groups[0] = whole;
    m->groups[1] = text.substr(start, found.end - start);
    if (group2) m->groups[2] = text.substr(found.host, found.end - found.host);
    return true;
  }
  return false;
}

std::optional<std::string> maybe_withhold_url_paths(std::string_view text) {
  return maybe_withhold_url_paths(text, nullptr);
}

std::optional<std::string> maybe_withhold_url_paths(std::string_view text, TextBuffers* buffers) {
  // Every form of the pattern has a ':' followed by a separator.
  if (!contains_any(text, {":/", ":\\"})) return std::nullopt;
  // Matches are never empty (a scheme, ':' and a separator at least).
  return replace_found_any(text, next_url, append_url_replacement, buffers);
}

std::string withhold_url_paths(std::string_view text) {
  std::optional<std::string> out = maybe_withhold_url_paths(text);
  return out ? std::move(*out) : std::string(text);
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

std::optional<std::string> maybe_withhold_hostless_paths(std::string_view text) {
  return maybe_withhold_hostless_paths(text, nullptr);
}

bool next_hostless_path(std::string_view text, size_t pos, Match* m) {
  // Every match starts at the 'd' of "dbfs:/", at the 'w' of "with url: ", or at the character
  // before an '@' (white space, a quote, '(', '=', ',' or '['), or at an '@' that begins a line;
  // an '@' match goes on with '~', '%' or an ASCII letter or '_'. So the engine is asked only for
  // an anchored match at those starts, in order: one '@' in a log no longer has it scan the
  // whole text.
  const Pattern& re = hostless_path_pattern();
  constexpr size_t kNone = std::string_view::npos;
  auto find_from = [&](std::string_view literal, size_t from) {
    size_t at = from < text.size() ? find_literal(text, literal, from) : kNone;
    return at;
  };
  size_t dbfs = find_from("dbfs:/", pos);
  size_t with = find_from("with url: ", pos);
  // A superset of the bytes that end a character the pattern takes before an '@'.
  auto may_lead_at = [](unsigned char b) {
    return b <= 0x20 || b >= 0x80 || b == '\'' || b == '"' || b == '(' || b == '=' || b == ',' ||
           b == '[';
  };
  // The next '@' at or after `from` that may begin a match or follow its first character: one
  // at the text's start, or after a byte `may_lead_at` takes (a line feed among them). memchr
  // while '@'s are few; where they stand every 64 bytes or more often (a list of e-mail
  // addresses, where nearly every '@' follows a letter), sixteen a block, each with the byte
  // before it.
  size_t passed_over = 0;
  bool blockwise = false;
  auto next_at_by_block = [&](size_t from) -> size_t {
    size_t i = std::max<size_t>(from, 1);
    for (; i + 16 <= text.size(); i += 16) {
      const blocks::Block before = blocks::load(text.data() + i - 1);
      const blocks::Block leads = blocks::lt_signed(before, '\x21') | blocks::eq(before, '\'') |
                                  blocks::eq(before, '"') | blocks::eq(before, '(') |
                                  blocks::eq(before, '=') | blocks::eq(before, ',') |
                                  blocks::eq(before, '[');
      if (uint32_t m = blocks::mask(blocks::eq(blocks::load(text.data() + i), '@') & leads)) {
        return i + static_cast<size_t>(blocks::lowest(m));
      }
    }
    for (; i < text.size(); ++i) {
      if (text[i] == '@' && may_lead_at(static_cast<unsigned char>(text[i - 1]))) return i;
    }
    return kNone;
  };
  auto next_at = [&](size_t from) -> size_t {
    if (from >= text.size()) return kNone;
    if (from == 0 && text[0] == '@') return 0;
    if (blockwise) return next_at_by_block(from);
    for (size_t a = text.find('@', from); a != kNone; a = text.find('@', a + 1)) {
      if (a == 0 || may_lead_at(static_cast<unsigned char>(text[a - 1]))) return a;
      if (++passed_over % 64 == 0 && a - pos < passed_over * 64) {
        blockwise = true;
        return next_at_by_block(a + 1);
      }
    }
    return kNone;
  };
  size_t at = next_at(pos);
  auto may_follow_at = [&](size_t a) {
    if (a + 1 >= text.size()) return false;
    const char c = text[a + 1];
    return c == '~' || c == '%' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  while (dbfs != kNone || with != kNone || at != kNone) {
    // The '@' source's first start: the character before it, or the '@' itself.
    size_t lead = kNone;
    if (at != kNone && at > pos && may_lead_at(static_cast<unsigned char>(text[at - 1]))) {
      size_t len = 0;
      decode_before(text, at, &len);
      if (len > 0 && at - len >= pos) lead = at - len;
    }
    const size_t at_start = lead != kNone ? lead : at;
    const size_t next = std::min({dbfs, with, at_start});
    if (next == dbfs) {
      if (re.match_at(text, dbfs, m, true)) return true;
      dbfs = find_from("dbfs:/", dbfs + 1);
    } else if (next == with) {
      if (re.match_at(text, with, m, true)) return true;
      with = find_from("with url: ", with + 1);
    } else {
      if (may_follow_at(at)) {
        if (lead != kNone && re.match_at(text, lead, m, true)) return true;
        if ((at == 0 || text[at - 1] == '\n') && re.match_at(text, at, m, true)) return true;
      }
      at = next_at(at + 1);
    }
  }
  return false;
}

std::optional<std::string> maybe_withhold_hostless_paths(std::string_view text,
                                                         TextBuffers* buffers) {
  if (!contains_any(text, {"dbfs:/", "@", "with url: "})) return std::nullopt;
  auto on_match = [&](const Match& m, std::string& out) {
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
  };
  return replace_found_any(text, next_hostless_path, on_match, buffers);
}

// The next match of the hostless URL pattern at or after `pos`. Every match is a scheme, then
// the first ':' after the match's start; so the engine is asked only for an anchored match at the
// scheme that ends before each ':', in the order of the ':'s (a scheme holds no ':', so the
// starts come in the same order).
bool next_hostless_url(std::string_view text, size_t pos, Match* m) {
  const Pattern& re = hostless_url_pattern();
  for (size_t c = next_scheme_colon(text, pos); c != std::string_view::npos;
       c = next_scheme_colon(text, c + 1)) {
    size_t start = hostless_scheme_start(text, c);
    if (start != std::string_view::npos && start >= pos && re.match_at(text, start, m, true)) {
      return true;
    }
  }
  return false;
}

std::string withhold_hostless_paths(std::string_view text) {
  std::optional<std::string> out = maybe_withhold_hostless_paths(text);
  return out ? std::move(*out) : std::string(text);
}

std::optional<std::string> maybe_withhold_hostless_urls(std::string_view text) {
  return maybe_withhold_hostless_urls(text, nullptr);
}

std::optional<std::string> maybe_withhold_hostless_urls(std::string_view text,
                                                        TextBuffers* buffers) {
  // Matches are never empty (a scheme and a ':' at least).
  auto on_match = [&](const Match& m, std::string& out) {
    char before = m.start > 0 ? text[m.start - 1] : '\0';
    if (m.start > 0 && (before == '+' || before == '-' || before == '.')) {
      out.append(m.group(0));
    } else {
      out.append(m.group(1)).append(":[withheld]");
    }
  };
  return replace_found_any(text, next_hostless_url, on_match, buffers);
}

std::string withhold_hostless_urls(std::string_view text) {
  std::optional<std::string> out = maybe_withhold_hostless_urls(text);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace corvane::log_redaction
