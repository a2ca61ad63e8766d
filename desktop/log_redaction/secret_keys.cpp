#include "corvane/log_redaction/secret_keys.h"

#include <cstdint>
#include <cstring>

#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

constexpr std::array<std::string_view, 27> kCountWords = {
    "count",     "counts",     "num",    "number", "max",    "min",      "total",
    "totals",    "usage",      "used",   "limit",  "limits", "budget",   "estimate",
    "estimated", "cost",       "length", "len",    "size",   "rate",     "remaining",
    "prompt",    "completion", "input",  "output", "cached", "reasoning"};
constexpr std::array<std::string_view, 12> kCredentialWords = {
    "sid",    "sig",     "pin",     "otp",       "auth",      "bearer",
    "cookie", "cookies", "session", "sessionid", "setcookie", "authorization"};

bool starts_with_count_word(std::string_view s) {
  for (auto w : kCountWords) {
    if (s.substr(0, w.size()) == w) return true;
  }
  return false;
}
bool ends_with_count_word(std::string_view s) {
  for (auto w : kCountWords) {
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> key_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string snake_key(std::string_view key) {
  std::string out;
  CharList chars(key);
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (i > 0 && is_ascii_upper(c)) {
      char32_t prev = chars[i - 1];
      char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
      if (is_ascii_lower(prev) || is_ascii_digit(prev) ||
          (is_ascii_upper(prev) && is_ascii_lower(next))) {
        out.push_back('_');
      }
    }
    append_utf8(out, c);
  }
  return to_lower_full(out);
}

bool names_token(std::string_view word) {
  for (size_t i = word.find("token"); i != std::string_view::npos; i = word.find("token", i + 1)) {
    std::string_view after = word.substr(i + 5);
    std::string_view before = word.substr(0, i);
    if (after == "s") continue;
    if (after.substr(0, 2) == "iz" || after.substr(0, 2) == "is") continue;
    if (starts_with_count_word(after) || ends_with_count_word(before)) continue;
    return true;
  }
  return false;
}

namespace {
// The secret-word pattern's words (it matches case as it stands, and a joined key holds only
// [a-z0-9]), found without the engine, which cost more than the rest of the test.
constexpr std::array<std::string_view, 21> kJoinedSecretWords = {
    "password",   "passwd",          "pwd",         "passphrase", "passkey",       "secret",
    "credential", "apikey",          "privatekey",  "accesskey",  "encryptionkey", "masterkey",
    "signingkey", "hmackey",         "authkey",     "sshkey",     "sessionkey",    "privkey",
    "accountkey", "subscriptionkey", "signaturekey"};
}  // namespace

bool holds_secret_word(std::string_view joined) {
  for (std::string_view w : kJoinedSecretWords) {
    if (joined.find(w) != std::string_view::npos) return true;
  }
  return false;
}

namespace {
// Every piece is three letters or more, so a place is looked at only when the three letters
// there begin one (a table of letter triples, five bits a letter; digits never begin one).
constexpr auto kPieceTriples = [] {
  std::array<uint64_t, 512> bits{};
  for (std::string_view t : {"key", "pas", "pwd", "pin", "sec", "sig", "sid", "ses", "cre", "coo",
                             "tok", "otp", "aut", "bea"}) {
    uint32_t code = 0;
    for (char c : t) code = code << 5 | static_cast<uint32_t>(c - 'a' + 1);
    bits[code >> 6] |= uint64_t{1} << (code & 63);
  }
  return bits;
}();

// Each byte's part in a joined key: 1 to 26 a letter (either case), 32 a digit (its low five
// bits 0), 0xFF not ASCII, 0 left out of the joined key.
constexpr auto kJoinedByte = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 'a'; c <= 'z'; ++c)
    kinds[c] = kinds[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 1);
  for (int c = '0'; c <= '9'; ++c) kinds[c] = 32;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = 0xFF;
  return kinds;
}();

// Whether the joined key holds a letter triple that begins a piece, or `key` a non-ASCII byte:
// one pass without joining, which settles most keys. A triple's letters are never 0, so the
// first two places (and a digit) cannot complete one.
bool may_hold_piece(std::string_view key) {
  uint32_t code = 0;
  for (char c : key) {
    const uint8_t kind = kJoinedByte[static_cast<unsigned char>(c)];
    if (kind == 0) continue;
    if (kind == 0xFF) return true;
    code = (code << 5 | (kind & 31u)) & 0x7FFF;
    if ((kPieceTriples[code >> 6] >> (code & 63) & 1) != 0) return true;
  }
  return false;
}

}  // namespace

// For an ASCII key every word the classification looks at is a piece of the joined key, so a
// joined key without any of these pieces cannot name a secret.
bool may_name_secret(std::string_view key) {
  if (!may_hold_piece(key)) return false;
  // Short keys, the common case, are joined on the stack.
  char buffer[256];
  std::string heap;
  size_t n = 0;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))) continue;
    if (n < sizeof buffer) {
      buffer[n++] = l;
    } else {
      if (heap.empty()) heap.assign(buffer, n);
      heap.push_back(l);
    }
  }
  std::string_view joined = heap.empty() ? std::string_view(buffer, n) : std::string_view(heap);
  // The pieces key, password, passwd, pwd, passphrase, secret, credential, signature, token,
  // sid, sig, pin, otp, auth, bearer, cookie and session, looked for in one pass by first letter
  // ("signature" holds "sig").
  // A fixed-size compare, which the compiler keeps inline.
  auto at = [&]<size_t N>(size_t i, const char(&piece)[N]) {
    return joined.size() - i >= N - 1 && std::memcmp(joined.data() + i, piece, N - 1) == 0;
  };
  auto letter = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<uint32_t>(c - 'a' + 1) : 0u;
  };
  uint32_t code = 0;
  for (size_t end = 0; end < joined.size(); ++end) {
    code = (code << 5 | letter(joined[end])) & 0x7FFF;
    if (end < 2 || (kPieceTriples[code >> 6] >> (code & 63) & 1) == 0) continue;
    const size_t i = end - 2;
    switch (joined[i]) {
      case 'k':
        if (at(i, "key")) return true;
        break;
      case 'p':
        if (at(i, "password") || at(i, "passwd") || at(i, "pwd") || at(i, "passphrase") ||
            at(i, "pin")) {
          return true;
        }
        break;
      case 's':
        if (at(i, "secret") || at(i, "sig") || at(i, "sid") || at(i, "session")) return true;
        break;
      case 'c':
        if (at(i, "credential") || at(i, "cookie")) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      case 'o':
        if (at(i, "otp")) return true;
        break;
      case 'a':
        if (at(i, "auth")) return true;
        break;
      case 'b':
        if (at(i, "bearer")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool is_secret_key(std::string_view key) {
  if (!may_name_secret(key)) return false;
  std::string lower = to_lower_full(key);
  std::vector<std::string> words = key_words(lower);
  std::string joined;
  for (const auto& w : words) joined += w;
  for (auto& w : key_words(snake_key(key))) words.push_back(std::move(w));
  if (holds_secret_word(joined)) return true;
  if (joined.find("signature") != std::string::npos) return joined != "signature";
  for (const auto& w : words) {
    if (in_list(kCountWords, w)) return false;
  }
  for (const auto& w : words) {
    if (in_list(kCredentialWords, w)) return true;
  }
  for (const auto& w : words) {
    if (names_token(w)) return true;
  }
  if (joined.find("token") != std::string::npos) {
    bool word_has = false;
    for (const auto& w : words) word_has = word_has || w.find("token") != std::string::npos;
    if (!word_has) return names_token(joined);
  }
  return false;
}

}  // namespace corvane::log_redaction
