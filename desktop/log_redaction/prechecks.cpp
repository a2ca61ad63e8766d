#include "corvane/log_redaction/prechecks.h"

#include <string.h>

#include <array>
#include <string>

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

bool matches_at(std::string_view text, size_t i, std::string_view word) {
  for (char c : word) {
    size_t n = folds_to(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The plain form, for word lists that hold a word shorter than two letters.
bool contains_any_ci_short(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (w.empty()) return true;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    for (auto w : words) {
      if (matches_at(text, i, w)) return true;
    }
  }
  return false;
}

}  // namespace

bool contains_any_ci(std::string_view text, std::initializer_list<std::string_view> words) {
  // One pass over the text: at each byte that can begin one of the words (either case of its
  // first letter, or the lead byte of a folded letter), try the words that begin so.
  // After an ASCII first letter, the next byte must also fit the second letter of one of the
  // words (either case, or the lead byte of a folded letter).
  std::array<bool, 256> starts{}, seconds{};
  for (auto w : words) {
    if (w.size() < 2) return contains_any_ci_short(text, words);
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
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (!starts[b]) continue;
    if (b < 0x80 && (i + 1 >= n || !seconds[static_cast<unsigned char>(text[i + 1])])) continue;
    for (auto w : words) {
      if (matches_at(text, i, w)) return true;
    }
  }
  return false;
}

bool holds(std::string_view text, std::string_view literal) {
  if (literal.empty()) return true;
  if (literal.size() == 1) return memchr(text.data(), literal[0], text.size()) != nullptr;
  return memmem(text.data(), text.size(), literal.data(), literal.size()) != nullptr;
}

size_t find_byte_of(std::string_view text, std::string_view bytes, size_t from) {
  if (bytes.size() == 2) {
    // The common case, without a table to fill on every call.
    const char a = bytes[0], b = bytes[1];
    for (size_t i = from; i < text.size(); ++i) {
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
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1F)) return true;
    if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      return true;
    }
  }
  return false;
}

bool may_hold_long_token(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    bool in = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    run = in ? run + 1 : 0;
    if (run >= 40) return true;
  }
  return false;
}

bool may_hold_vendor_token(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {
      "sk-",  "AKIA", "ASIA",    "ghp_",   "gho_", "ghs_", "ghu_", "ghr_",  "github_pat_", "xox",
      "dapi", "AIza", "k_live_", "glpat-", "hf_",  "dose", "SG.",  "ATATT", "xapp-"};
  auto in_run = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '=' || c == '-';
  };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!in_run(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && in_run(text[i])) ++i;
    if (i - start < 15) continue;
    std::string_view run = text.substr(start, i - start);
    for (auto p : kPrefixes) {
      if (run.find(p) != std::string_view::npos) return true;
    }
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

bool may_hold_hostless_url(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kSchemes = {"mailto", "data", "tel",
                                                               "sms",    "blob", "javascript"};
  // Whether `word` in any case ends right before byte `end`.
  auto ends_at = [&](size_t end, std::string_view word) {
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
        return false;
      }
    }
    return true;
  };
  for (size_t c = text.find(':'); c != std::string_view::npos; c = text.find(':', c + 1)) {
    for (auto s : kSchemes) {
      if (ends_at(c, s)) return true;
    }
  }
  return false;
}

}  // namespace corvane::log_redaction
