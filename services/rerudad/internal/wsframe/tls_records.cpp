/*
 * Seals and opens TLS 1.3 records directly with OpenSSL's ciphers, starting from traffic secrets
 * in hex text lines. TrafficSecrets::Take collects the secrets, SuiteOf picks the cipher, and
 * RecordProtection::Make expands one secret into a key and IV through ExpandLabel. Seal and Open
 * advance the same sequence_, so one object can serve only one direction of a connection, with
 * records handled strictly in order. Update replaces the secret with its successor and restarts
 * the numbering, so both ends must do it at the same record.
 */
#include "wsframe/tls_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <string>

namespace rerudad::wsframe::tls13 {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Packs the reason as OpenSSL's own error queue would, so the ssl category can turn it into a
// message.
error_code SslReason(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                    asio::error::get_ssl_category());
}

// Takes the oldest entry off this thread's OpenSSL queue. An empty queue must still give a
// non-zero code, because callers read zero as success.
error_code CryptoFailure() {
  const auto code = static_cast<int>(ERR_get_error());
  if (code == 0) return asio::ssl::error::unspecified_system_error;
  return error_code(code, asio::error::get_ssl_category());
}

const char* DigestName(Suite suite) { return suite == Suite::kAes256Gcm ? "SHA384" : "SHA256"; }
std::size_t HashSize(Suite suite) { return suite == Suite::kAes256Gcm ? 48 : 32; }
// The larger size, 32, is also the size of the key buffer in Derive.
std::size_t KeySize(Suite suite) { return suite == Suite::kAes128Gcm ? 16 : 32; }

const EVP_CIPHER* CipherOf(Suite suite) {
  switch (suite) {
    case Suite::kAes128Gcm:
      return EVP_aes_128_gcm();
    case Suite::kAes256Gcm:
      return EVP_aes_256_gcm();
    case Suite::kChacha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// The length is big-endian: a body of 300 (0x012C) gives at[3] = 0x01 and at[4] = 0x2C. Bits above
// 16 would be lost. The version bytes stay 0x0303 in TLS 1.3.
void Header(std::uint8_t* at, std::size_t body) {
  at[0] = kApplicationData;
  at[1] = 0x03;
  at[2] = 0x03;
  at[3] = static_cast<std::uint8_t>(body >> 8);
  at[4] = static_cast<std::uint8_t>(body);
}

}  // namespace

std::optional<Suite> SuiteOf(std::uint16_t protocol_id) {
  switch (protocol_id) {
    case 0x1301:
      return Suite::kAes128Gcm;
    case 0x1302:
      return Suite::kAes256Gcm;
    case 0x1303:
      return Suite::kChacha20Poly1305;
    default:
      return std::nullopt;
  }
}

// Wipes the secrets before the vectors release their memory; a plain memset here could be
// optimised away.
TrafficSecrets::~TrafficSecrets() {
  if (!client.empty()) OPENSSL_cleanse(client.data(), client.size());
  if (!server.empty()) OPENSSL_cleanse(server.data(), server.size());
}

// Expects three fields split by single spaces: "CLIENT_TRAFFIC_SECRET_0 ab12 0f10" makes client
// {0x0f, 0x10}. The middle field is not looked at, and a later line for the same label replaces
// the earlier secret.
void TrafficSecrets::Take(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  const auto label = line.substr(0, first);
  const auto hex = line.substr(second + 1);
  std::vector<std::uint8_t>* into = label == "CLIENT_TRAFFIC_SECRET_0"   ? &client
                                    : label == "SERVER_TRAFFIC_SECRET_0" ? &server
                                                                         : nullptr;
  // Leaves both secrets as they were. A line end left on the text would make the hex length odd
  // and drop the line here.
  if (into == nullptr || hex.size() % 2 != 0) return;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Wiped first, since assign may free the old buffer with the secret still in it.
  if (!into->empty()) OPENSSL_cleanse(into->data(), into->size());
  into->assign(hex.size() / 2, 0);
  for (std::size_t i = 0; i < into->size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    // A bad digit leaves the secret empty rather than half filled; the previous one is already
    // gone.
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(into->data(), into->size());
      into->clear();
      return;
    }
    (*into)[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
}

// The output length is part of the input, so a shorter request is not a prefix of a longer one.
// For a 16-byte "key", info is 00 10, 09, the nine characters "tls13 key", then 00: 13 bytes.
error_code ExpandLabel(Suite suite, std::span<const std::uint8_t> secret, const char* label,
                       std::span<std::uint8_t> out) {
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  const std::string full = std::string("tls13 ") + label;
  std::vector<std::uint8_t> info;
  info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  info.push_back(static_cast<std::uint8_t>(out.size()));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return CryptoFailure();
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return CryptoFailure();
  // The secret is already a pseudorandom key; an extract step would give keys the peer does not
  // have.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(DigestName(suite)),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  return ok == 1 ? error_code() : CryptoFailure();
}

std::optional<RecordProtection> RecordProtection::Make(Suite suite,
                                                       std::span<const std::uint8_t> secret) {
  if (secret.size() != HashSize(suite)) return std::nullopt;
  RecordProtection p;
  p.suite_ = suite;
  p.secret_.assign(secret.begin(), secret.end());
  p.seal_.reset(EVP_CIPHER_CTX_new());
  p.open_.reset(EVP_CIPHER_CTX_new());
  // Derive returns an error code, so true means failure here.
  if (!p.seal_ || !p.open_ || p.Derive()) return std::nullopt;
  return p;
}

RecordProtection::~RecordProtection() {
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  OPENSSL_cleanse(iv_, sizeof iv_);
  // The contexts wipe their key schedules when freed.
}

// Loads the key into both contexts, where it stays; Seal and Open then supply only a nonce per
// record. The number restarts at 0 because it counts records under the current key.
error_code RecordProtection::Derive() {
  std::uint8_t key[32];
  const std::span<std::uint8_t> k(key, KeySize(suite_));
  error_code ec = ExpandLabel(suite_, secret_, "key", k);
  if (!ec) ec = ExpandLabel(suite_, secret_, "iv", iv_);
  if (!ec) {
    const EVP_CIPHER* cipher = CipherOf(suite_);
    if (EVP_EncryptInit_ex(seal_.get(), cipher, nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(open_.get(), cipher, nullptr, key, nullptr) != 1) {
      ec = CryptoFailure();
    }
  }
  OPENSSL_cleanse(key, sizeof key);
  sequence_ = 0;
  return ec;
}

error_code RecordProtection::Update() {
  std::vector<std::uint8_t> next(secret_.size());
  // Expanded before the old secret is wiped, so a failure here leaves the current keys and number
  // in use.
  if (auto ec = ExpandLabel(suite_, secret_, "traffic upd", next)) return ec;
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.swap(next);
  return Derive();
}

// XORs the number, big-endian, into the last 8 bytes of the IV. For record 258 (0x0102), nonce[11]
// is XORed with 0x02 and nonce[10] with 0x01.
void RecordProtection::Nonce(std::uint8_t (&nonce)[12]) const {
  std::memcpy(nonce, iv_, sizeof nonce);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

// Appends one record to out, keeping what is already there. The content must not lie inside out,
// since the resize may move its buffer before it is read.
error_code RecordProtection::Seal(std::uint8_t type, std::span<const std::uint8_t> content,
                                  std::vector<std::uint8_t>& out) {
  if (content.size() > kMaxPlaintext) return SslReason(SSL_R_DATA_LENGTH_TOO_LONG);
  // Refusing the last number keeps the increment from wrapping to 0 and repeating a nonce under
  // the same key.
  if (sequence_ == ~std::uint64_t{0}) return SslReason(SSL_R_TOO_MANY_KEY_UPDATES);
  const std::size_t body = content.size() + 1 + kTag;
  const std::size_t at = out.size();
  out.resize(at + kHeader + body);
  std::uint8_t* header = out.data() + at;
  std::uint8_t* cipher = header + kHeader;
  Header(header, body);
  std::uint8_t nonce[12];
  Nonce(nonce);
  EVP_CIPHER_CTX* c = seal_.get();
  int n = 0;
  // Null cipher and key keep those set by Derive. The null output makes the header additional
  // data: authenticated but not encrypted.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, header, kHeader) == 1;
  std::size_t written = 0;
  if (ok && !content.empty()) {
    ok = EVP_EncryptUpdate(c, cipher, &n, content.data(), static_cast<int>(content.size())) == 1;
    written += static_cast<std::size_t>(n);
  }
  // The real type travels encrypted behind the content; the outer header shows application data
  // for every record.
  if (ok) {
    ok = EVP_EncryptUpdate(c, cipher + written, &n, &type, 1) == 1;
    written += static_cast<std::size_t>(n);
  }
  if (ok) {
    ok = EVP_EncryptFinal_ex(c, cipher + written, &n) == 1;
    written += static_cast<std::size_t>(n);
  }
  ok = ok && written == content.size() + 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, cipher + written) == 1;
  if (!ok) {
    // Drops only the partial record; the number has not advanced.
    out.resize(at);
    return CryptoFailure();
  }
  ++sequence_;
  return {};
}

// No value and no error means the header is still incomplete. With a bad header a length is
// returned as well, so ec has to be checked first.
std::optional<std::size_t> RecordProtection::BodyLength(std::span<const std::uint8_t> header,
                                                        error_code& ec) {
  if (header.size() < kHeader) return std::nullopt;
  const std::size_t body = (std::size_t{header[3]} << 8) | header[4];
  if (header[0] != kApplicationData) {
    // After the handshake every record is protected; a plain one (a late change_cipher_spec,
    // an alert in the clear) has no place here.
    ec = SslReason(SSL_R_UNEXPECTED_RECORD);
  } else if (body > kMaxCiphertext) {
    ec = SslReason(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
  } else if (body < kTag + 1) {
    // Even an empty record carries its type byte and the tag.
    ec = SslReason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  }
  return body;
}

// Takes exactly one whole record. Out must hold the content plus its type byte and padding, so it
// needs more room than opened.size will report.
error_code RecordProtection::Open(std::span<const std::uint8_t> record, std::span<std::uint8_t> out,
                                  Opened& opened) {
  error_code ec;
  const auto body = BodyLength(record, ec);
  if (ec) return ec;
  if (!body || record.size() != kHeader + *body) return SslReason(SSL_R_BAD_LENGTH);
  const std::size_t inner = *body - kTag;
  if (out.size() < inner) return SslReason(SSL_R_BAD_LENGTH);
  if (sequence_ == ~std::uint64_t{0}) return SslReason(SSL_R_TOO_MANY_KEY_UPDATES);
  std::uint8_t nonce[12];
  Nonce(nonce);
  EVP_CIPHER_CTX* c = open_.get();
  const std::uint8_t* cipher = record.data() + kHeader;
  int n = 0, tail = 0;
  // Plaintext reaches out before the tag is checked in the final call, so nothing in it may be
  // used until ok is true.
  const bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_DecryptUpdate(c, nullptr, &n, record.data(), kHeader) == 1 &&
                  EVP_DecryptUpdate(c, out.data(), &n, cipher, static_cast<int>(inner)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag,
                                      const_cast<std::uint8_t*>(cipher + inner)) == 1 &&
                  EVP_DecryptFinal_ex(c, out.data() + n, &tail) == 1;
  if (!ok) {
    // Otherwise a stale entry could be reported by a later CryptoFailure on this thread.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), inner);  // nothing of a forged record stays readable
    return SslReason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  }
  // The record has authenticated, so its number is used up even if a check below rejects it.
  ++sequence_;
  // The content type is the last non-zero byte; zeros after it are padding.
  std::size_t end = inner;
  while (end > 0 && out[end - 1] == 0) --end;
  if (end == 0) return SslReason(SSL_R_UNEXPECTED_MESSAGE);  // no content type at all
  // With inner bytes 'h' 'i' 17 00 00, end stops at 3: the type is 0x17 and the size 2.
  opened.type = out[end - 1];
  opened.size = end - 1;
  if (opened.size > kMaxPlaintext) return SslReason(SSL_R_DATA_LENGTH_TOO_LONG);
  return {};
}

}  // namespace rerudad::wsframe::tls13
