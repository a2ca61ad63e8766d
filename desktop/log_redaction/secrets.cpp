#include "corvane/log_redaction/secrets.h"

#include <algorithm>
#include <array>
#include <optional>

#include "corvane/log_redaction/byte_blocks.h"
#include "corvane/log_redaction/byte_classes.h"
#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/path_tokens.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/replace.h"
#include "corvane/log_redaction/secret_assignments.h"
#include "corvane/log_redaction/text_buffers.h"

namespace corvane::log_redaction {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kKey = "[REDACTED PRIVATE KEY]";

// Puts `text` in each match's place.
auto with(std::string_view text) {
  return [text](const Match&, std::string& out) { out.append(text); };
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64: padding required and canonical, unused bits zero.
std::optional<std::string> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = base64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::optional<std::string> redact_basic(std::string_view text, TextBuffers* buffers) {
  return replace_all_found(
      redaction_pattern(kBasicCredentials), text,
      [&](const Match& m, std::string& out) {
        std::string_view cred = m.group(2);
        bool redact = redaction_pattern(kBase64Char).search(cred);
        if (!redact) {
          std::string padded(cred);
          while (padded.size() % 4 != 0) padded.push_back('=');
          auto decoded = decode_base64(padded);
          redact = decoded && decoded->find(':') != std::string::npos;
        }
        if (redact) {
          out.append(m.group(1)).append(" ").append(kRedacted);
        } else {
          out.append(m.group(0));
        }
      },
      buffers);
}

// Whether the long token `m` is withheld.
bool withholds_long_token(const Match& m) {
  std::string_view token = m.group(0);
  while (!token.empty() && token.back() == '=') token.remove_suffix(1);
  bool letter = std::any_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!letter || !digit) return false;
  size_t from = m.start >= 49 ? boundary_at_or_after(m.text, m.start - 48) : 0;
  std::string_view window = m.text.substr(from, m.start - from);
  bool redact;
  Match hm;
  if (hash_field_pattern().find(window, 0, &hm)) {
    redact = !(is_hex_digest(token) && !secret_word_pattern().search(hm.group(0)));
  } else if (secret_word_pattern().search(window)) {
    redact = true;
  } else if (is_hex_digest(token)) {
    redact = !corvane_label_pattern().search(window);
  } else {
    redact = !(prefixed_id_pattern().search(token) || is_collection_name(token));
  }
  return redact;
}

// Takes the text to hand it back without a copy when it holds no long token, or none that is
// withheld: most stay (a package name without digits, a labelled digest), so the output is begun
// at the first token withheld.
std::string redact_long_tokens(std::string text, TextBuffers* buffers) {
  Match m;
  for (size_t pos = 0; next_long_token(text, pos, &m); pos = m.end) {
    if (!withholds_long_token(m)) continue;
    auto on_match = [](const Match& t, std::string& out) {
      out.append(withholds_long_token(t) ? kRedacted : t.group(0));
    };
    std::string out = replace_found_from(text, std::move(m), next_long_token, on_match, buffers);
    give_text(buffers, std::move(text));
    return out;
  }
  return text;
}

// The first '@', '%' or 0xEF byte (the first bytes of the e-mail marks) at or after `from`, a
// block at a time.
size_t next_mark_byte(std::string_view text, size_t from) {
  auto mark_byte = [](char c) { return c == '@' || c == '%' || c == '\xEF'; };
  size_t i = from;
  for (; i + 16 <= text.size(); i += 16) {
    blocks::Block x = blocks::load(text.data() + i);
    if (uint32_t m =
            blocks::mask(blocks::eq(x, '@') | blocks::eq(x, '%') | blocks::eq(x, '\xEF'))) {
      return i + static_cast<size_t>(blocks::lowest(m));
    }
  }
  for (; i < text.size(); ++i) {
    if (mark_byte(text[i])) return i;
  }
  return std::string_view::npos;
}

// Whether a '.' at or after `from` in `stretch` is followed by two letters there (an ASCII
// letter, or a non-ASCII byte, which may start a Unicode one; after a non-ASCII first letter the
// second is not looked for): what every match's last label, `\.[^\W\d_]{2,}`, needs.
bool may_end_in_label(std::string_view stretch, size_t from) {
  auto letter = [](unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
  };
  for (size_t dot = stretch.find('.', from); dot != std::string_view::npos;
       dot = stretch.find('.', dot + 1)) {
    if (dot + 1 >= stretch.size()) return false;
    auto first = static_cast<unsigned char>(stretch[dot + 1]);
    if (!letter(first)) continue;
    if (first >= 0x80) return true;
    if (dot + 2 < stretch.size() && letter(static_cast<unsigned char>(stretch[dot + 2]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool next_url_credentials(std::string_view text, size_t pos, Match* m) {
  // Every match is a scheme ([A-Za-z][A-Za-z0-9+.-]*, which holds no ':'), its "://" and then
  // what follows, which does not depend on where the scheme starts. So each "://" settles the
  // run of scheme characters before it with one anchored try at the run's first letter (at or
  // after `pos`): where that fails, every later start in the run fails too.
  const Pattern& re = redaction_pattern(kUrlCredentials);
  auto scheme_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '.' || c == '-';
  };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  size_t floor = pos;  // no run reaches back past `pos` or the last "://" tried
  for (size_t c = find_literal(text, "://", pos); c != std::string_view::npos;
       c = find_literal(text, "://", c + 1)) {
    size_t start = c;
    while (start > floor && scheme_byte(text[start - 1])) --start;
    floor = c + 1;
    while (start < c && !letter(text[start])) ++start;
    if (start < c && re.match_at(text, start, m, true)) return true;
  }
  return false;
}

bool next_long_token(std::string_view text, size_t pos, Match* m) {
  // A run of 40 or more that starts in [i, i + 39] holds byte i + 39, so one byte in forty is
  // looked at between runs. No run reaching `i` starts before it (at `pos` runs start there; later
  // the byte before `i` is no token byte), so the walk back from i + 39 stops at the run's start.
  constexpr size_t kRun = 40;
  const size_t n = text.size();
  size_t i = pos;
  while (i <= n && n - i >= kRun) {
    if (!is_token_byte(text[i + kRun - 1])) {
      i += kRun;
      continue;
    }
    size_t start = i + kRun - 1;
    while (start > i && is_token_byte(text[start - 1])) --start;
    size_t stop = i + kRun;
    while (stop < n && is_token_byte(text[stop])) ++stop;
    if (stop - start < kRun) {
      i = stop;
      continue;
    }
    size_t end = stop;
    while (end < n && end - stop < 2 && text[end] == '=') ++end;
    m->text = text;
    m->start = start;
    m->end = end;
    m->groups.assign(1, text.substr(start, end - start));
    return true;
  }
  return false;
}

bool EmailAddressSearch::operator()(std::string_view text, size_t pos, Match* m) {
  // A match holds no ASCII byte outside [A-Za-z0-9_.%+@-], and its local part is a run of word
  // characters and ".%+-" that ends at its mark ('@', "%40" or U+FF20). So a match starting at or
  // after `pos` starts in the run that ends at the first mark from `pos` (any later mark lies past
  // a byte the run cannot hold, or, for "%40", inside the run) or after the stretch that mark
  // stands in. The engine searches each such stretch alone; cut at an ASCII byte that is no word
  // character, the text's end there gives the trailing boundary the answer the full text gives.
  // The walk back takes every non-ASCII byte, as a Unicode word character may be one.
  auto local = [](unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
           b == '.' || b == '%' || b == '+' || b == '-' || b >= 0x80;
  };
  const Pattern& engine = redaction_pattern(kEmailAddress);
  size_t mark = pos;
  while (true) {
    mark = next_mark_byte(text, mark);
    if (mark == std::string_view::npos) return false;
    std::string_view at = text.substr(mark, 3);
    if (at[0] != '@' && at != "%40" && at != "\xEF\xBC\xA0") {
      ++mark;
      continue;
    }
    size_t from = mark;
    while (from > pos && local(static_cast<unsigned char>(text[from - 1]))) --from;
    // A stretch holding many matches is walked once, not once per match.
    if (mark < stretch_from_ || mark >= stretch_end_) {
      stretch_from_ = mark;
      stretch_end_ = mark + 1;
      while (stretch_end_ < text.size() &&
             (local(static_cast<unsigned char>(text[stretch_end_])) || text[stretch_end_] == '@')) {
        ++stretch_end_;
      }
    }
    const size_t limit = stretch_end_;
    // Every match here has its mark at or after `mark` and after that a '.' and two letters: a
    // stretch without them ("x@y", "x@y.z") is passed over without asking the engine.
    if (may_end_in_label(text.substr(0, limit), mark + 1) &&
        engine.find(text.substr(0, limit), from, m)) {
      m->text = text;
      return true;
    }
    pos = mark = limit;
  }
}

bool is_hex_digest(std::string_view t) {
  auto all = [&](auto pred) { return std::all_of(t.begin(), t.end(), pred); };
  bool lower = all([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  bool upper = all([](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
  if (lower && (t.size() == 40 || t.size() == 64 || t.size() == 128)) return true;
  return upper && (t.size() == 40 || t.size() == 64);
}

bool is_collection_name(std::string_view t) {
  for (std::string_view suffix : {std::string_view("_index"), std::string_view("_harvester"),
                                  std::string_view("_thread_messages")}) {
    if (t.size() <= suffix.size() || t.substr(t.size() - suffix.size()) != suffix) continue;
    std::string_view head = t.substr(0, t.size() - suffix.size());
    size_t start = 0;
    bool ok = true;
    for (size_t i = 0; i <= head.size() && ok; ++i) {
      if (i == head.size() || head[i] == '_') {
        if (i == start) ok = false;
        start = i + 1;
      } else if (!((head[i] >= 'a' && head[i] <= 'z') || (head[i] >= '0' && head[i] <= '9'))) {
        ok = false;
      }
    }
    if (ok) return true;
  }
  return false;
}

std::string redact_secrets(std::string t, bool headers_settled, AssignmentMemo* assignments,
                           TextBuffers* buffers) {
  // Each step runs only when the literal text its pattern needs is there. The text is taken over,
  // and a step that finds nothing leaves it in place: at a megabyte, every whole-text copy is
  // a fresh buffer whose pages the allocator may have to map again. A step's output takes the
  // text's place, and the text's storage goes back to `buffers`.
  auto step = [&](std::optional<std::string> next) {
    if (next) replace_text(buffers, t, std::move(*next));
  };
  if (holds(t, "-----BEGIN ")) {
    // A key-block step that ran may have changed the text: the header step is then due again.
    // Running it on a text it would leave as it is changes nothing, so no comparison is needed.
    headers_settled = false;
    step(replace_all_found(redaction_pattern(kKeyBlock), t, with(kKey), buffers));
  }
  if (holds(t, "-----END ")) {
    headers_settled = false;
    step(replace_all_found(redaction_pattern(kKeyBlockTail), t, with(kKey), buffers));
  }
  if (holds(t, "-----BEGIN ")) {
    headers_settled = false;
    step(replace_all_found(redaction_pattern(kKeyBlockHead), t, with(kKey), buffers));
  }
  if (!headers_settled) {
    step(maybe_redact_credential_headers(t, buffers));
  }
  if (may_hold_basic_credentials(t)) step(redact_basic(t, buffers));
  if (holds(t, "eyJ")) {
    step(replace_all_found(redaction_pattern(kWebToken), t, with(kRedacted), buffers));
  }
  if (may_hold_vendor_token(t)) {
    step(replace_all_found(redaction_pattern(kVendorToken), t, with(kRedacted), buffers));
  }
  // The first group, then the placeholder.
  auto keep_first = [](const Match& m, std::string& out) {
    out.append(m.group(1)).append(kRedacted);
  };
  if (holds(t, "hooks.slack.com/")) {
    step(replace_all_found(redaction_pattern(kWebhookUrl), t, keep_first, buffers));
  }
  if (may_hold_signed_query(t)) {
    step(replace_all_found(redaction_pattern(kSignedQuery), t, keep_first, buffers));
  }
  // The '@' first: one memchr, where "://" costs a memmem that every ':' of a log slows.
  if (t.find('@') != std::string::npos && holds(t, "://")) {
    auto credentials = [](const Match& m, std::string& out) {
      out.append(m.group(1)).append(kRedacted).append("@");
    };
    step(replace_found_any(t, next_url_credentials, credentials, buffers));
  }
  step(maybe_redact_secret_assignments(t, false, assignments, nullptr, buffers));
  // The memo's last use: its copy of the text goes before the steps below make theirs.
  if (assignments != nullptr) assignments->forget(buffers);
  EmailAddressSearch emails;
  t = replace_found(
      std::move(t), emails, [](const Match&, std::string& out) { out.append("[REDACTED EMAIL]"); },
      buffers);
  if (contains_any(t, {"/Users/", "/home/", ":\\"})) {
    step(withhold_home_names(t, HomeNameMode::kSeveralWords, buffers));
    step(withhold_home_names(t, HomeNameMode::kOneWord, buffers));
  }
  if (t.find("~/") != std::string::npos) step(withhold_tilde_paths(t, buffers));
  return redact_long_tokens(std::move(t), buffers);
}

}  // namespace corvane::log_redaction
