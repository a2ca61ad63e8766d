#pragma once
// Whether an assignment's key names a secret: the key's words (its lower-case letter and digit
// runs, also of its snake_case form) against the secret, credential and count words. Pure
// functions; never fail.

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::log_redaction {

bool is_secret_key(std::string_view key);
/// A quick pre-test of is_secret_key: false only for a key that cannot name a secret.
bool may_name_secret(std::string_view key);
std::string snake_key(std::string_view key);
std::vector<std::string> key_words(std::string_view text);
bool names_token(std::string_view word);
/// Whether a joined key (its lower-case letter and digit runs put together) holds one of the
/// secret words: password, secret, api key and the others.
bool holds_secret_word(std::string_view joined);

// `is_secret_key` remembered per key text for one pass: a log repeats the same few keys.
class SecretKeyCache {
 public:
  bool is_secret(std::string_view key) {
    auto it = known_.find(key);
    if (it != known_.end()) return it->second;
    bool secret = is_secret_key(key);
    if (known_.size() < 4096) known_.emplace(std::string(key), secret);
    return secret;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> known_;
};

/// Whether `word` is one of `list`.
template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace corvane::log_redaction
