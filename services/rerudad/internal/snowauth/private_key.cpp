#include "snowauth/private_key.h"

#include "corvane/common/quote.h"

namespace rerudad::snowauth {

corvane::Result<PrivateKey> ParsePrivateKey(std::string_view pem, std::string_view passphrase) {
  auto key = corvane::crypto::parse_rsa_private_key(pem, passphrase);
  if (key) return *key;
  using Why = corvane::crypto::KeyRefusal::Why;
  const std::string& detail = key.error().detail;
  switch (key.error().why) {
    case Why::no_pem_block:
      return corvane::fail("SNOWFLAKE_PRIVATE_KEY_FILE holds no PEM block");
    case Why::unsupported_block:
      return corvane::fail("unsupported PEM block " + corvane::quoted_text(detail));
    case Why::needs_passphrase:
      return corvane::fail("the private key is encrypted; set SNOWFLAKE_PRIVATE_KEY_PASSPHRASE");
    case Why::unreadable:
      return corvane::fail("parse private key: " + detail);
    case Why::not_rsa:
      return corvane::fail("snowflake key-pair auth needs an RSA private key");
    case Why::inconsistent:
      break;
  }
  return corvane::fail("private key: " + detail);
}

}  // namespace rerudad::snowauth
