/*
 * Turns the pattern into tokens, then runs them over the text one token at a time, keeping the set
 * of prefix lengths that can match so far. Nothing backtracks, so a pattern with many stars
 * doesn't multiply the work. `tokenize` reads the whole pattern first, so a malformed one is
 * turned down before any text is compared.
 */
#include "policy/glob.h"

#include <optional>
#include <utility>
#include <vector>

namespace rerudad::policy {
namespace {

struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  char literal = 0;
  bool negated = false;
  std::vector<std::pair<char, char>> ranges;

  bool matches(char c) const {
    switch (kind) {
      case kLiteral:
        return c == literal;
      case kAny:
        return c != '/';
      case kClass: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        // "/" has no special place in a class, so "[^a]" matches it, unlike "?".
        return in != negated;
      }
      case kStar:
        return false;
    }
    return false;
  }
};

// One possibly escaped character of a class; nullopt when the class is malformed there.
std::optional<char> classChar(std::string_view p, std::size_t& i) {
  // A bare "-" or "]" can't be a member, so "[a-]" is malformed and "[a\-]" is the way to write
  // it.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    if (++i >= p.size()) return std::nullopt;
  }
  return p[i++];
}

std::optional<std::vector<Token>> tokenize(std::string_view p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    Token t;
    const char c = p[i];
    if (c == '*') {
      t.kind = Token::kStar;
      ++i;
    } else if (c == '?') {
      t.kind = Token::kAny;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      t.literal = p[i + 1];
      i += 2;
    } else if (c == '[') {
      t.kind = Token::kClass;
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      // Reads one item before looking for "]", so "[]" and "[^]" are malformed, not empty classes.
      do {
        const auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        char hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          const auto h = classChar(p, i);
          if (!h || *h < *lo) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      } while (i < p.size() && p[i] != ']');
      if (i >= p.size()) return std::nullopt;
      ++i;  // the closing "]"
    } else {
      t.literal = c;
      ++i;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view text) {
  const auto tokens = tokenize(pattern);
  if (!tokens) return false;
  // can[j]: the tokens consumed so far match text[0, j). Linear in pattern times text.
  std::vector<char> can(text.size() + 1, 0);
  can[0] = 1;
  for (const Token& t : *tokens) {
    std::vector<char> next(text.size() + 1, 0);
    if (t.kind == Token::kStar) {
      for (std::size_t j = 0; j <= text.size(); ++j) {
        // A star keeps each length reached and extends it until a "/". For "a*" on "ab/c", "a"
        // reaches length 1, the star adds 2, and the "/" keeps 3 and 4 out, so the match fails.
        next[j] = can[j] || (j > 0 && next[j - 1] && text[j - 1] != '/');
      }
    } else {
      // These tokens use up one character each, so next[0] stays 0.
      for (std::size_t j = 1; j <= text.size(); ++j) {
        next[j] = can[j - 1] && t.matches(text[j - 1]);
      }
    }
    can = std::move(next);
  }
  return can[text.size()] != 0;
}

}  // namespace rerudad::policy
