/*
 * Loads an RSA private key from PEM, fingerprints its public half and signs data with RSA and
 * SHA-256, all through OpenSSL. Parsing narrows the input in stages (first block, block type,
 * passphrase, decoding, algorithm, consistency), and a failed stage returns a KeyRefusal telling
 * why. The resulting PrivateKey owns the OpenSSL key; the other two functions just borrow it.
 */
#include "corvane/common/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace corvane::crypto {
namespace {

std::string openssl_error() {
  // Takes the oldest queued error, then empties the queue so leftovers do not turn up in the
  // message of a later failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string type;
  std::string text;  // the whole block, armour included
};

// The first "-----BEGIN X-----" … "-----END X-----" block.
std::optional<PemBlock> first_block(std::string_view pem) {
  const std::string_view begin = "-----BEGIN ";
  const auto b = pem.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto type_end = pem.find("-----", b + begin.size());
  if (type_end == std::string_view::npos) return std::nullopt;
  const std::string type(pem.substr(b + begin.size(), type_end - b - begin.size()));
  // The END line must carry the same type as the BEGIN line; otherwise no block is found, even if
  // some other END line follows.
  const std::string end = "-----END " + type + "-----";
  const auto e = pem.find(end, type_end);
  if (e == std::string_view::npos) return std::nullopt;
  // Text before and after the block is dropped. The slice stops at the closing dashes, so the line
  // end is put back.
  return PemBlock{type, std::string(pem.substr(b, e + end.size() - b)) + "\n"};
}

// OpenSSL passes back as `user` the string given to PEM_read_bio_PrivateKey. The result is a byte
// count, so no terminating NUL is written, and at most `size` bytes are copied because the buffer
// holds no more.
int passphrase_cb(char* buf, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  const int n = std::min<int>(size, static_cast<int>(pass->size()));
  std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
  return n;
}

std::unexpected<KeyRefusal> refuse(KeyRefusal::Why why, std::string detail = {}) {
  return std::unexpected(KeyRefusal{why, std::move(detail)});
}

}  // namespace

std::expected<PrivateKey, KeyRefusal> parse_rsa_private_key(std::string_view pem,
                                                            std::string_view passphrase) {
  using Why = KeyRefusal::Why;
  auto block = first_block(pem);
  if (!block) return refuse(Why::no_pem_block);
  const bool encrypted = block->type == "ENCRYPTED PRIVATE KEY";
  if (!encrypted && block->type != "PRIVATE KEY" && block->type != "RSA PRIVATE KEY") {
    return refuse(Why::unsupported_block, block->type);
  }
  if (encrypted && passphrase.empty()) return refuse(Why::needs_passphrase);
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the reason
  // for this failure.
  ERR_clear_error();
  // The BIO reads block->text in place without copying it, so `block` must outlive `bio`.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(block->text.data(), static_cast<int>(block->text.size())), BIO_free);
  std::string pass(passphrase);
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_cb, &pass);
  if (!raw) return refuse(Why::unreadable, openssl_error());
  // Ownership is taken before the remaining checks, so a refusal below frees the key.
  PrivateKey key(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) return refuse(Why::not_rsa);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(raw, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Decoding alone does not prove that the numbers belong together. The first check covers the
  // private part, the second whether the private and public halves match.
  if (!ctx || EVP_PKEY_private_check(ctx.get()) != 1 || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    return refuse(Why::inconsistent, openssl_error());
  }
  return key;
}

Result<std::string> public_key_fingerprint(const PrivateKey& key) {
  unsigned char* der = nullptr;
  // With a null `der`, i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy. The encoding holds just the public key, so the fingerprint can be
  // compared with one made from the public half.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return fail(openssl_error());
  const std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return "SHA256:" + encoding::base64_encode(digest_bytes(sha256(bytes)));
}

Result<std::string> sign_rs256(const PrivateKey& key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return fail(openssl_error());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(openssl_error());
  }
  // The first call gives an upper bound and the second sets the true length, so the string is cut
  // to match.
  sig.resize(len);
  return sig;
}

}  // namespace corvane::crypto
