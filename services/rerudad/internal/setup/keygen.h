#pragma once
// `rerudad keygen`: a Snowflake key pair for the connector's service user. The private key (RSA
// 2048, unencrypted PKCS#8, one "PRIVATE KEY" PEM block) goes to snowflake_key.p8 in `dir`,
// readable by the owner only; the writer gets the ALTER USER statement that registers the
// public key. Without `force` an existing key is never touched; with it the new key is written
// to a private temporary file and renamed over the old one, so a failure leaves the old key
// whole and a key file is never empty or readable by others. Not thread-safe (one per run).

#include <ostream>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::setup {

inline constexpr std::string_view kKeyFileName = "snowflake_key.p8";

// The key file's path, or an error; an existing key without `force` (or a file that cannot be
// created) is "<path>: <system error> (use --force to replace it)".
corvane::Result<std::string> Keygen(const std::string& dir, std::string_view user, bool force,
                                    std::ostream& writer);

}  // namespace rerudad::setup
