#pragma once
// RSA private keys from the first PEM block of a text: unencrypted PKCS#8 ("PRIVATE KEY"),
// PKCS#1 ("RSA PRIVATE KEY") or encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY", decrypted with the
// passphrase); the key's fingerprint and RS256 signatures. A refusal says only what is wrong with
// the key: the caller words it for the operator (which file, which setting). Thread-safe.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::crypto {

using PrivateKey = std::shared_ptr<EVP_PKEY>;

struct KeyRefusal {
  enum class Why {
    no_pem_block,       // no "-----BEGIN X-----" … "-----END X-----" block
    unsupported_block,  // detail: the block's type
    needs_passphrase,   // encrypted, and no passphrase given
    unreadable,         // detail: OpenSSL's reason (bad base64, DER or passphrase)
    not_rsa,            // a key, but not an RSA one
    inconsistent,       // detail: OpenSSL's reason (the key fails its own checks)
  };
  Why why;
  std::string detail;
};

std::expected<PrivateKey, KeyRefusal> parse_rsa_private_key(std::string_view pem,
                                                            std::string_view passphrase);

// "SHA256:" and the padded base64 of the SHA-256 of the public key's DER SubjectPublicKeyInfo.
Result<std::string> public_key_fingerprint(const PrivateKey& key);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
Result<std::string> sign_rs256(const PrivateKey& key, std::string_view data);

}  // namespace corvane::crypto
