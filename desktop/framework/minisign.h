#pragma once
// Minisign verification for update archives: parsers of the public-key and signature file
// texts, and a check of bytes against both. Accepts the legacy algorithm ("Ed", Ed25519 over the
// bytes) and the pre-hashed one ("ED", Ed25519 over their BLAKE2b-512), and always checks the
// global signature that binds the trusted comment to the signature. Pure; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The two lines of a public-key file (an untrusted comment and the key line; a line end after
// the key is optional), or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// The four lines of a signature file: untrusted comment, signature, trusted comment and global
// signature; a final line end is optional, CR before LF is accepted.
Result<Signature> parse_signature(std::string_view text);

// Succeeds when `sig` was made by `key` over `data` and its global signature covers its trusted
// comment. Each failure names what did not hold.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace corvane::framework::minisign
