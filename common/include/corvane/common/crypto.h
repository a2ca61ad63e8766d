#pragma once
// Cryptographic primitives on OpenSSL: random bytes, SHA-256, HMAC-SHA256 and a comparison whose
// time does not depend on where two byte strings first differ. All functions are thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's CSPRNG; fails only when the generator does.
Result<void> random_bytes(std::span<std::uint8_t> out);
// `n` random bytes as a string.
Result<std::string> random_string(std::size_t n);

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);

// Digest as a std::string of 32 raw bytes.
std::string digest_bytes(const Digest& d);

// True when a and b hold the same bytes. Unequal lengths answer false at once (the length is not
// secret); equal lengths are compared in constant time.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvane::crypto
