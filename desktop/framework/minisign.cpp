/*
 * Decodes public-key and signature texts into fixed-size structs and checks data against them with
 * OpenSSL's EVP calls. Both parsers split the text into lines, base64-decode the payload lines and
 * test the exact decoded length before slicing, which is what keeps the later copies inside the
 * buffer. The check then compares key ids, takes either the data or its digest as the signed
 * message, and runs Ed25519 twice: over that message, and over the signature bytes joined with the
 * trusted comment. Failures travel back as Result values, and no state is kept between calls.
 */
#include "corvane/framework/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/common/encoding.h"

namespace corvane::framework::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Unlike the untrusted prefix, this one includes the space, so a line without it is refused and
// the space is not part of the stored comment.
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at LF, dropping a CR before each LF and one empty last line (a final line end).
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty text gives no lines; "a\r\nb\n"
  // gives "a" and "b", while "a\n\n" gives "a" and one empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // After a final LF, `start` equals the size and nothing is added. A CR at the very end, with
      // no LF after it, stays in the line.
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// N comes from the destination alone and the length of `from` is not checked, so the caller must
// have made sure of at least N bytes.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

Result<void> ed25519_verify(const std::array<std::uint8_t, 32>& key,
                            const std::array<std::uint8_t, 64>& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  if (!pkey) return fail("unusable Ed25519 public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type must be null: Ed25519 hashes the message itself, and OpenSSL supports it only
  // through the one-shot EVP_DigestVerify used below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return fail("Ed25519 verifier unavailable");
  }
  int ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // OpenSSL may answer a negative number for an error other than a mismatch, so only 1 counts as a
  // match; a plain truth test would accept the negative.
  if (ok != 1) return fail("bad signature");
  return {};
}

// Returns the 64 raw digest bytes, not hex text, with the string serving as a byte buffer.
Result<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    return fail("BLAKE2b-512 unavailable");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return fail("invalid public key: expected a comment line and a key line");
  }
  auto raw = encoding::base64_decode(key_line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, the offsets sliced below.
  if (!raw || raw->size() != 42) return fail("invalid public key: key line is not a key");
  if (raw->substr(0, 2) != "Ed") return fail("invalid public key: unsupported algorithm");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4) return fail("invalid signature: expected four lines");
  if (!lines[0].starts_with(kUntrusted)) {
    return fail("invalid signature: first line is not an untrusted comment");
  }
  auto raw = encoding::base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return fail("invalid signature: signature line is malformed");
  Signature sig;
  // `alg` views the decoded buffer. The two accepted values differ only in the case of the second
  // letter, so the comparison must stay case-sensitive.
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "Ed") {
    sig.algorithm = Algorithm::Legacy;
  } else if (alg == "ED") {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return fail("invalid signature: unsupported algorithm");
  }
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) {
    return fail("invalid signature: third line is not a trusted comment");
  }
  // Kept byte for byte, because the global signature covers this text; trimming it would make that
  // check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = encoding::base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return fail("invalid signature: global signature is malformed");
  }
  copy_bytes(sig.global_signature, *global);
  return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (key.key_id != sig.key_id) return fail("made by a different key");
  // Owns the digest bytes so that the view passed to the first signature check stays valid; it
  // stays empty for Legacy, where the data itself is the message.
  std::optional<std::string> digest;
  if (sig.algorithm == Algorithm::Prehashed) {
    auto d = blake2b512(data);
    if (!d) return fail(d.error());
    digest = std::move(*d);
  }
  if (!ed25519_verify(key.key, sig.signature, digest ? std::string_view(*digest) : data)) {
    return fail("the data does not match the signature");
  }
  // Built with an explicit length because signature bytes may contain zeros. The order is fixed,
  // signature first: a 5-byte comment gives a message of 69 bytes.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature, global_message)) {
    return fail("the trusted comment does not match its global signature");
  }
  return {};
}

}  // namespace corvane::framework::minisign
