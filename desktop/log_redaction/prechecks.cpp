#include "corvane/log_redaction/prechecks.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "corvane/log_redaction/byte_blocks.h"
#include "corvane/log_redaction/byte_classes.h"

namespace corvane::log_redaction {
namespace {

constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Length of the text at `i` that matches the lower-case ASCII letter `c` in any case, or 0.
size_t folds_to(std::string_view text, size_t i, char c) {
  if (i >= text.size()) return 0;
  if (text[i] == c || text[i] == upper(c)) return 1;
  if (c == 'k' && text.substr(i, 3) == kKelvin) return 3;
  if (c == 's' && text.substr(i, 2) == kLongS) return 2;
  return 0;
}

// How common a byte is in log text, lower for rarer ones: the byte a literal search looks for.
int byte_rank(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return 1;
  if (c >= 'A' && c <= 'Z') return 2;
  switch (c) {
    case 'q':
    case 'j':
    case 'z':
    case 'x':
    case 'k':
    case 'v':
    case 'w':
    case 'y':
    case 'b':
    case 'g':
    case 'f':
      return 3;
    case 'e':
    case 't':
    case 'a':
    case 'o':
    case 'i':
    case 'n':
    case 's':
    case 'r':
    case ' ':
    case '-':
    case '/':
    case ':':
    case '.':
      return 6;
    default:
      break;
  }
  if (c >= '0' && c <= '9') return 5;
  if (c >= 'a' && c <= 'z') return 4;
  if (c == '_' || c == '=' || c == '"' || c == '\'' || c == ',' || c == '(' || c == ')') return 4;
  return 2;
}

bool matches_at(std::string_view text, size_t i, std::string_view word) {
  for (char c : word) {
    size_t n = folds_to(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The plain form, for word lists that hold a word shorter than two letters.
size_t find_any_ci_short(std::string_view text, std::initializer_list<std::string_view> words,
                         size_t from) {
  for (auto w : words) {
    if (w.empty()) return from <= text.size() ? from : std::string_view::npos;
  }
  for (size_t i = from; i < text.size(); ++i) {
    for (auto w : words) {
      if (matches_at(text, i, w)) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

size_t find_any_ci(std::string_view text, std::initializer_list<std::string_view> words,
                   size_t from) {
  // One pass over the text: at each byte that can begin one of the words (either case of its
  // first letter, or the lead byte of a folded letter), try the words that begin so.
  // After an ASCII first letter, the next byte must also fit the second letter of one of the
  // words (either case, or the lead byte of a folded letter).
  std::array<bool, 256> starts{}, seconds{};
  for (auto w : words) {
    if (w.size() < 2) return find_any_ci_short(text, words, from);
    starts[static_cast<unsigned char>(w[0])] = true;
    starts[static_cast<unsigned char>(upper(w[0]))] = true;
    if (w[0] == 'k') starts[static_cast<unsigned char>(kKelvin[0])] = true;
    if (w[0] == 's') starts[static_cast<unsigned char>(kLongS[0])] = true;
    seconds[static_cast<unsigned char>(w[1])] = true;
    seconds[static_cast<unsigned char>(upper(w[1]))] = true;
    if (w[1] == 'k') seconds[static_cast<unsigned char>(kKelvin[0])] = true;
    if (w[1] == 's') seconds[static_cast<unsigned char>(kLongS[0])] = true;
  }
  const size_t n = text.size();
  for (size_t i = from; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!starts[b]) continue;
    if (b < 0x80 && (i + 1 >= n || !seconds[static_cast<unsigned char>(text[i + 1])])) continue;
    for (auto w : words) {
      if (matches_at(text, i, w)) return i;
    }
  }
  return std::string_view::npos;
}

bool contains_any_ci(std::string_view text, std::initializer_list<std::string_view> words) {
  return find_any_ci(text, words) != std::string_view::npos;
}

WordFinder::WordFinder(std::initializer_list<std::string_view> words) {
  std::string folded_bytes;
  for (auto w : words) {
    if (w.size() < 2) std::abort();  // a programming error: the pair table needs two letters
    words_.emplace_back(w);
    for (char a : {w[0], upper(w[0])}) {
      for (char b : {w[1], upper(w[1])}) {
        pairs_[static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b)] = true;
      }
    }
    // A folded letter first or second: those places are tried the slow way.
    for (char c : {w[0], w[1]}) {
      if (c == 'k') folded_[static_cast<unsigned char>(kKelvin[0])] = true;
      if (c == 's') folded_[static_cast<unsigned char>(kLongS[0])] = true;
    }
    // A lead that two words share is simply tested twice.
    Lead lead{static_cast<int>(std::min<size_t>(w.size(), 3)), {}};
    for (int k = 0; k < lead.size; ++k)
      lead.letter[k] = blocks::splat(static_cast<char>(w[k] | 0x20));
    leads_.push_back(lead);
    for (int k = 0; k < lead.size; ++k) {
      char c = w[k];
      char fold = c == 'k' ? kKelvin[0] : c == 's' ? kLongS[0] : '\0';
      bool have = false;
      for (char l : folded_bytes) have = have || l == fold;
      if (fold != '\0' && !have) {
        folded_bytes.push_back(fold);
        folded_leads_.push_back(blocks::splat(static_cast<char>(fold | 0x20)));
      }
    }
    firsts_[static_cast<unsigned char>(w[0])] = true;
    firsts_[static_cast<unsigned char>(upper(w[0]))] = true;
    if (w[0] == 'k') firsts_[static_cast<unsigned char>(kKelvin[0])] = true;
    if (w[0] == 's') firsts_[static_cast<unsigned char>(kLongS[0])] = true;
  }
}

size_t WordFinder::find(std::string_view text, size_t from) const {
  const size_t n = text.size();
  auto try_words = [&](size_t i) {
    for (const auto& w : words_) {
      if (matches_at(text, i, w)) return true;
    }
    return false;
  };
  size_t i = from;
  // Whole blocks first: the bytes at i..i+16 against the words' first three letters, and any
  // folded lead byte among those places; each hit is then tried in full.
  const blocks::Block bit = blocks::splat('\x20');
  for (; i + 18 <= n; i += 16) {
    const blocks::Block at[3] = {blocks::load(text.data() + i) | bit,
                                 blocks::load(text.data() + i + 1) | bit,
                                 blocks::load(text.data() + i + 2) | bit};
    blocks::Block hit = blocks::none();
    for (const auto& l : leads_) {
      blocks::Block all = blocks::eq(at[0], l.letter[0]) & blocks::eq(at[1], l.letter[1]);
      if (l.size == 3) all = all & blocks::eq(at[2], l.letter[2]);
      hit = hit | all;
    }
    for (const auto& f : folded_leads_) {
      hit = hit | blocks::eq(at[0], f) | blocks::eq(at[1], f) | blocks::eq(at[2], f);
    }
    for (uint32_t m = blocks::mask(hit); m != 0; m &= m - 1) {
      size_t pos = i + static_cast<size_t>(blocks::lowest(m));
      if (try_words(pos)) return pos;
    }
  }
  for (; i + 1 < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!firsts_[b]) continue;
    auto c = static_cast<unsigned char>(text[i + 1]);
    if (pairs_[b << 8 | c] || folded_[b] || folded_[c]) {
      if (try_words(i)) return i;
    }
  }
  return std::string_view::npos;
}

size_t find_literal(std::string_view text, std::string_view literal, size_t from) {
  if (literal.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (literal.size() > text.size() || from > text.size() - literal.size()) {
    return std::string_view::npos;
  }
  if (literal.size() == 1) return text.find(literal[0], from);
  const size_t k = literal.size() - 1;
  const size_t last = text.size() - literal.size();  // the last possible start
  const char* const base = text.data();
  size_t i = from;
  for (; i + 15 <= last; i += 16) {
    uint32_t m = blocks::mask(blocks::eq(blocks::load(base + i), literal[0]) &
                              blocks::eq(blocks::load(base + i + k), literal[k]));
    for (; m != 0; m &= m - 1) {
      const size_t start = i + static_cast<size_t>(blocks::lowest(m));
      if (memcmp(base + start, literal.data(), literal.size()) == 0) return start;
    }
  }
  for (; i <= last; ++i) {
    if (memcmp(base + i, literal.data(), literal.size()) == 0) return i;
  }
  return std::string_view::npos;
}

bool holds(std::string_view text, std::string_view literal) {
  if (literal.empty()) return true;
  if (literal.size() > text.size()) return false;
  if (literal.size() == 1) return memchr(text.data(), literal[0], text.size()) != nullptr;
  // memchr for the literal's rarest byte runs several times faster than a block scan; when that
  // byte turns out to stand every 128 bytes or more often here (a memchr call and a compare
  // cost about what the block scan pays for 128 bytes), the block scan takes the rest.
  size_t anchor = 0;
  for (size_t i = 1; i < literal.size(); ++i) {
    if (byte_rank(literal[i]) < byte_rank(literal[anchor])) anchor = i;
  }
  const char* const begin = text.data();
  const char* const last = begin + (text.size() - literal.size());  // last possible start
  const char* p = begin + anchor;
  size_t hits = 0;
  while (p <= last + anchor) {
    p = static_cast<const char*>(memchr(p, literal[anchor], last + anchor - p + 1));
    if (p == nullptr) return false;
    const char* start = p - anchor;
    if (memcmp(start, literal.data(), literal.size()) == 0) return true;
    ++p;
    if (++hits % 64 == 0 && static_cast<size_t>(p - begin) < hits * 128) {
      return find_literal(text, literal, static_cast<size_t>(start + 1 - begin)) !=
             std::string_view::npos;
    }
  }
  return false;
}

size_t find_byte_of(std::string_view text, std::string_view bytes, size_t from) {
  if (bytes.size() == 2) {
    // The common case, without a table to fill on every call, a block at a time.
    const char a = bytes[0], b = bytes[1];
    size_t i = from;
    for (; i + 16 <= text.size(); i += 16) {
      blocks::Block x = blocks::load(text.data() + i);
      if (uint32_t m = blocks::mask(blocks::eq(x, a) | blocks::eq(x, b))) {
        return i + static_cast<size_t>(blocks::lowest(m));
      }
    }
    if (i < text.size() && text.size() >= 16) {
      // The tail as the last whole block of the text, without the bytes before `i`.
      const size_t last = text.size() - 16;
      blocks::Block x = blocks::load(text.data() + last);
      uint32_t m = blocks::mask(blocks::eq(x, a) | blocks::eq(x, b)) >> (i - last);
      return m != 0 ? i + static_cast<size_t>(blocks::lowest(m)) : std::string_view::npos;
    }
    for (; i < text.size(); ++i) {
      if (text[i] == a || text[i] == b) return i;
    }
    return std::string_view::npos;
  }
  std::array<bool, 256> in{};
  for (char b : bytes) in[static_cast<unsigned char>(b)] = true;
  for (size_t i = from; i < text.size(); ++i) {
    if (in[static_cast<unsigned char>(text[i])]) return i;
  }
  return std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> literals) {
  for (auto l : literals) {
    if (holds(text, l)) return true;
  }
  return false;
}

bool may_hold_break(std::string_view text) {
  auto break_at = [&](size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1F)) return true;
    return b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
  };
  // Only bytes 0x0B, 0x0C, 0x1C to 0x1F and 0xE2 are looked at closely.
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    blocks::Block x = blocks::load(text.data() + i);
    uint32_t m = blocks::mask(blocks::eq(x, '\x0B') | blocks::eq(x, '\x0C') |
                              blocks::eq_and(x, '\xFC', '\x1C') | blocks::eq(x, '\xE2'));
    for (; m != 0; m &= m - 1) {
      if (break_at(i + static_cast<size_t>(blocks::lowest(m)))) return true;
    }
  }
  for (; i < text.size(); ++i) {
    if (break_at(i)) return true;
  }
  return false;
}

bool may_hold_control(std::string_view text) {
  auto control_at = [&](size_t i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1B) return true;
    if (b != 0xC2 || i + 1 >= text.size()) return false;
    auto b2 = static_cast<unsigned char>(text[i + 1]);
    return b2 >= 0x80 && b2 <= 0x9F;
  };
  // Only bytes 0x1B and 0xC2 are looked at closely.
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    blocks::Block x = blocks::load(text.data() + i);
    uint32_t m = blocks::mask(blocks::eq(x, '\x1B') | blocks::eq(x, '\xC2'));
    for (; m != 0; m &= m - 1) {
      if (control_at(i + static_cast<size_t>(blocks::lowest(m)))) return true;
    }
  }
  for (; i < text.size(); ++i) {
    if (control_at(i)) return true;
  }
  return false;
}

bool may_hold_vendor_token(std::string_view text) {
  auto in_run = [](char c) { return is_vendor_run_byte(c); };
  // The prefixes sk-, AKIA, ASIA, ghp_, gho_, ghs_, ghu_, ghr_, github_pat_, xox, dapi, AIza,
  // k_live_, glpat-, hf_, dose, SG., ATATT and xapp-, looked for in one walk over the run by
  // first letter. All of them are run characters, so one that holds the run's end lies
  // outside it and cannot fit.
  auto holds_prefix = [](std::string_view run) {
    auto at = [&](size_t i, std::string_view p) { return run.substr(i, p.size()) == p; };
    for (size_t i = 0; i < run.size(); ++i) {
      bool found = false;
      switch (run[i]) {
        case 's':
          found = at(i, "sk-");
          break;
        case 'A':
          found = at(i, "AKIA") || at(i, "ASIA") || at(i, "AIza") || at(i, "ATATT");
          break;
        case 'g':
          found = at(i, "ghp_") || at(i, "gho_") || at(i, "ghs_") || at(i, "ghu_") ||
                  at(i, "ghr_") || at(i, "github_pat_") || at(i, "glpat-");
          break;
        case 'x':
          found = at(i, "xox") || at(i, "xapp-");
          break;
        case 'd':
          found = at(i, "dapi") || at(i, "dose");
          break;
        case 'k':
          found = at(i, "k_live_");
          break;
        case 'h':
          found = at(i, "hf_");
          break;
        case 'S':
          found = at(i, "SG.");
          break;
        default:
          break;
      }
      if (found) return true;
    }
    return false;
  };
  // Every run of 15 or more that starts in [i, i + 14] holds byte i + 14, so one look there
  // passes over 15 bytes of ordinary words at once; a run found there is walked back to its
  // start (never before i) and on to its end. Invariant: byte i - 1, when there is one, is not a
  // run byte, so the runs found are the whole runs.
  size_t i = 0;
  const size_t n = text.size();
  while (i + 15 <= n) {
    const size_t probe = i + 14;
    if (!in_run(text[probe])) {
      i = probe + 1;
      continue;
    }
    size_t start = probe;
    while (start > i && in_run(text[start - 1])) --start;
    size_t end = probe + 1;
    while (end < n && in_run(text[end])) ++end;
    if (end - start >= 15 && holds_prefix(text.substr(start, end - start))) return true;
    i = end + 1;
  }
  return false;
}

bool may_hold_basic_credentials(std::string_view text) {
  auto spacing = [](unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == ' ' || b >= 0x80; };
  auto credential = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  for (size_t at = find_literal(text, "asic", 1); at != std::string_view::npos;
       at = find_literal(text, "asic", at + 1)) {
    if (text[at - 1] != 'B' && text[at - 1] != 'b') continue;
    size_t i = at + 4;
    while (i < text.size() && spacing(static_cast<unsigned char>(text[i]))) ++i;
    if (i == at + 4) continue;
    size_t run = 0;
    while (run < 8 && i + run < text.size() && credential(text[i + run])) ++run;
    if (run == 8) return true;
  }
  return false;
}

bool may_hold_signed_query(std::string_view text) {
  for (size_t q = find_byte_of(text, "?&"); q != std::string_view::npos;
       q = find_byte_of(text, "?&", q + 1)) {
    if (matches_at(text, q + 1, "sig=") || matches_at(text, q + 1, "code=")) return true;
  }
  return false;
}

size_t hostless_scheme_start(std::string_view text, size_t colon) {
  static constexpr std::array<std::string_view, 6> kSchemes = {"mailto", "data", "tel",
                                                               "sms",    "blob", "javascript"};
  // Where `word` in any case ends right before byte `end`, or npos.
  auto start_of = [&](size_t end, std::string_view word) {
    size_t j = end;
    for (auto it = word.rbegin(); it != word.rend(); ++it) {
      char c = *it;
      if (j >= 1 && (text[j - 1] == c || text[j - 1] == upper(c))) {
        --j;
      } else if (c == 'k' && j >= 3 && text.substr(j - 3, 3) == kKelvin) {
        j -= 3;
      } else if (c == 's' && j >= 2 && text.substr(j - 2, 2) == kLongS) {
        j -= 2;
      } else {
        return std::string_view::npos;
      }
    }
    return j;
  };
  // Most ':'s of a log follow a digit or a word no scheme ends like; the byte before the ':' is
  // a scheme's last letter in either case, or the last byte of the folded s (U+017F).
  if (colon == 0 || colon > text.size()) return std::string_view::npos;
  const auto last = static_cast<unsigned char>(text[colon - 1]);
  const unsigned char lower = last | 0x20;
  if (last != 0xBF && lower != 'o' && lower != 'a' && lower != 'l' && lower != 's' &&
      lower != 'b' && lower != 't') {
    return std::string_view::npos;
  }
  for (auto s : kSchemes) {
    if (size_t start = start_of(colon, s); start != std::string_view::npos) return start;
  }
  return std::string_view::npos;
}

size_t next_scheme_colon(std::string_view text, size_t from) {
  auto ends_scheme = [](unsigned char b) {
    const unsigned char l = b | 0x20;
    return b == 0xBF || l == 'o' || l == 'a' || l == 'l' || l == 's' || l == 'b' || l == 't';
  };
  size_t i = std::max<size_t>(from, 1);
  // Sixteen ':'s a block, each with the byte before it.
  for (; i + 16 <= text.size(); i += 16) {
    const blocks::Block before = blocks::load(text.data() + i - 1);
    const blocks::Block ends = blocks::eq_or(before, 0x20, 'o') | blocks::eq_or(before, 0x20, 'a') |
                               blocks::eq_or(before, 0x20, 'l') | blocks::eq_or(before, 0x20, 's') |
                               blocks::eq_or(before, 0x20, 'b') | blocks::eq_or(before, 0x20, 't') |
                               blocks::eq(before, '\xBF');
    if (uint32_t m = blocks::mask(blocks::eq(blocks::load(text.data() + i), ':') & ends)) {
      return i + static_cast<size_t>(blocks::lowest(m));
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] == ':' && ends_scheme(static_cast<unsigned char>(text[i - 1]))) return i;
  }
  return std::string_view::npos;
}

size_t next_colon_separator(std::string_view text, size_t from) {
  size_t i = from;
  // Sixteen ':'s a block, each with the byte after it.
  for (; i + 17 <= text.size(); i += 16) {
    const blocks::Block after = blocks::load(text.data() + i + 1);
    if (uint32_t m = blocks::mask(blocks::eq(blocks::load(text.data() + i), ':') &
                                  (blocks::eq(after, '/') | blocks::eq(after, '\\')))) {
      return i + static_cast<size_t>(blocks::lowest(m));
    }
  }
  for (; i + 1 < text.size(); ++i) {
    if (text[i] == ':' && (text[i + 1] == '/' || text[i + 1] == '\\')) return i;
  }
  return std::string_view::npos;
}

bool may_hold_hostless_url(std::string_view text) {
  for (size_t c = next_scheme_colon(text, 0); c != std::string_view::npos;
       c = next_scheme_colon(text, c + 1)) {
    if (hostless_scheme_start(text, c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace corvane::log_redaction
