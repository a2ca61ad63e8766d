#pragma once
// The RSA private key of Snowflake key-pair sign-in, read from the first PEM block of a file:
// unencrypted PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY") or encrypted PKCS#8
// ("ENCRYPTED PRIVATE KEY", decrypted with the passphrase).

#include <memory>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace rerudad::snowauth {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// Fails with the texts the operator sees at start ("SNOWFLAKE_PRIVATE_KEY_FILE holds no PEM
// block", "the private key is encrypted; set SNOWFLAKE_PRIVATE_KEY_PASSPHRASE", "unsupported PEM
// block \"...\"", "parse private key: ...", "snowflake key-pair auth needs an RSA private key",
// "private key: ...").
corvane::Result<PrivateKey> parse_private_key(std::string_view pem, std::string_view passphrase);

// "SHA256:" and the padded base64 of the SHA-256 of the public key's DER SubjectPublicKeyInfo.
corvane::Result<std::string> public_key_fingerprint(const PrivateKey& key);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
corvane::Result<std::string> sign_rs256(const PrivateKey& key, std::string_view data);

}  // namespace rerudad::snowauth
