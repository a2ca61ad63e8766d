#pragma once
// The RSA private key of Snowflake key-pair sign-in, read from the first PEM block of
// SNOWFLAKE_PRIVATE_KEY_FILE (the forms corvane/common/rsa_key.h reads), with refusals worded
// for that setting.

#include <string_view>

#include "corvane/common/error.h"
#include "corvane/common/rsa_key.h"

namespace rerudad::snowauth {

using corvane::crypto::PrivateKey;
using corvane::crypto::public_key_fingerprint;
using corvane::crypto::sign_rs256;

// Fails with the texts the operator sees at start ("SNOWFLAKE_PRIVATE_KEY_FILE holds no PEM
// block", "the private key is encrypted; set SNOWFLAKE_PRIVATE_KEY_PASSPHRASE", "unsupported PEM
// block \"...\"", "parse private key: ...", "snowflake key-pair auth needs an RSA private key",
// "private key: ...").
corvane::Result<PrivateKey> ParsePrivateKey(std::string_view pem, std::string_view passphrase);

}  // namespace rerudad::snowauth
