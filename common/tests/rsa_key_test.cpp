#include "corvane/common/rsa_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace corvane::crypto {
namespace {

using Why = KeyRefusal::Why;

// `key` as PEM: PKCS#8, encrypted with `pass` when it is not empty.
std::string pem_of(EVP_PKEY* key, const std::string& pass = "") {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (pass.empty()) {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.data(),
                                  static_cast<int>(pass.size()), nullptr, nullptr);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Keys {
  PrivateKey rsa{EVP_RSA_gen(2048), EVP_PKEY_free};
  PrivateKey ec{EVP_EC_gen("P-256"), EVP_PKEY_free};
};
const Keys& keys() {
  static const Keys k;
  return k;
}

TEST(RsaKey, ReadsPlainAndEncryptedKeysAndSignsVerifiably) {
  const auto& k = keys();
  ASSERT_TRUE(k.rsa && k.ec);
  for (const auto& [pem, pass] : {std::pair{pem_of(k.rsa.get()), std::string()},
                                  std::pair{pem_of(k.rsa.get(), "pw"), std::string("pw")}}) {
    auto key = parse_rsa_private_key("leading text\n" + pem, pass);
    ASSERT_TRUE(key) << static_cast<int>(key.error().why) << " " << key.error().detail;
    EXPECT_EQ(EVP_PKEY_eq(key->get(), k.rsa.get()), 1);
  }
  auto key = parse_rsa_private_key(pem_of(k.rsa.get()), "");
  ASSERT_TRUE(key);
  auto sig = sign_rs256(*key, "header.claims");
  ASSERT_TRUE(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, k.rsa.get()), 1);
  EXPECT_EQ(
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>("header.claims"), 13),
      1);
  auto fingerprint = public_key_fingerprint(*key);
  ASSERT_TRUE(fingerprint);
  EXPECT_TRUE(fingerprint->starts_with("SHA256:"));
  EXPECT_EQ(fingerprint->size(), 7u + 44u);  // padded base64 of 32 bytes
}

TEST(RsaKey, RefusalsSayWhatIsWrongWithoutWordingIt) {
  const auto& k = keys();
  struct Case {
    std::string pem, pass;
    Why why;
    std::string detail;  // "*": any non-empty text
  } cases[] = {
      {"no block here", "", Why::no_pem_block, ""},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n", "", Why::no_pem_block, ""},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", Why::unsupported_block,
       "CERTIFICATE"},
      {pem_of(k.rsa.get(), "pw"), "", Why::needs_passphrase, ""},
      {pem_of(k.rsa.get(), "pw"), "wrong", Why::unreadable, "*"},
      {"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n", "",
       Why::unreadable, "*"},
      {pem_of(k.ec.get()), "", Why::not_rsa, ""},
  };
  for (const auto& c : cases) {
    auto key = parse_rsa_private_key(c.pem, c.pass);
    ASSERT_FALSE(key) << c.pem;
    EXPECT_EQ(key.error().why, c.why) << c.pem;
    if (c.detail == "*") {
      EXPECT_FALSE(key.error().detail.empty()) << c.pem;
    } else {
      EXPECT_EQ(key.error().detail, c.detail) << c.pem;
    }
    EXPECT_EQ(key.error().detail.find("SNOWFLAKE"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::crypto
