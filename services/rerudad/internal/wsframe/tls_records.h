#pragma once
// TLS 1.3 record protection for one direction of a connection, once the handshake is over:
// the traffic keys derived from a traffic secret (HKDF-Expand-Label with the suite's hash),
// sealing and opening of one record (nonce = iv XOR the record's sequence number, the 5-byte
// header as additional data, the content type after the content), and the move to the next
// secret on a key update. Pure: nothing here touches a socket or an SSL object. Secrets and
// keys stay in memory and are wiped when replaced or destroyed. Failures are error codes in
// asio's ssl category, with the reasons OpenSSL gives for the same faults.

#include <openssl/evp.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rerudad::wsframe::tls13 {

enum class Suite { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

// The suite of an IANA cipher suite number (SSL_CIPHER_get_protocol_id), if one of ours.
std::optional<Suite> SuiteOf(std::uint16_t protocol_id);

constexpr std::uint8_t kChangeCipherSpec = 20;
constexpr std::uint8_t kAlert = 21;
constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kApplicationData = 23;

constexpr std::size_t kHeader = 5;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxPlaintext = 16 * 1024;
constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;  // the body after the header

// `secret` length must be the suite's hash length. HKDF-Expand-Label(secret, label, "", n).
boost::system::error_code ExpandLabel(Suite suite, std::span<const std::uint8_t> secret,
                                      const char* label, std::span<std::uint8_t> out);

// The first application traffic secrets of a connection, as OpenSSL's key log hands them over
// (one "LABEL client_random secret" line at a time; other lines are ignored). Wiped when gone.
struct TrafficSecrets {
  std::vector<std::uint8_t> client, server;
  void Take(std::string_view line);
  ~TrafficSecrets();
};

// The protection of one direction. Not thread-safe: one direction, one thread.
class RecordProtection {
 public:
  static std::optional<RecordProtection> Make(Suite suite, std::span<const std::uint8_t> secret);

  RecordProtection(RecordProtection&&) noexcept = default;
  RecordProtection& operator=(RecordProtection&&) noexcept = default;
  ~RecordProtection();

  // Appends one record holding `content` (at most kMaxPlaintext bytes) of `type` to `out`.
  boost::system::error_code Seal(std::uint8_t type, std::span<const std::uint8_t> content,
                                 std::vector<std::uint8_t>& out);

  struct Opened {
    std::uint8_t type = 0;
    std::size_t size = 0;  // content bytes at the front of the output
  };
  // The body length a record header announces, or an error for a header no TLS 1.3 peer sends
  // after the handshake (not application data, over the limit, too short for a tag).
  static std::optional<std::size_t> BodyLength(std::span<const std::uint8_t> header,
                                               boost::system::error_code& ec);
  // Opens one whole record (header and body) into `out`, which holds at least the body length
  // minus the tag. A failed tag is an error and leaves no content behind.
  boost::system::error_code Open(std::span<const std::uint8_t> record, std::span<std::uint8_t> out,
                                 Opened& opened);

  // The next traffic secret and its keys; the sequence starts again at 0.
  boost::system::error_code Update();

  std::uint64_t sequence() const { return sequence_; }

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  RecordProtection() = default;
  boost::system::error_code Derive();
  void Nonce(std::uint8_t (&nonce)[12]) const;

  Suite suite_ = Suite::kAes128Gcm;
  std::vector<std::uint8_t> secret_;
  std::uint8_t iv_[12] = {};
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> seal_, open_;
  std::uint64_t sequence_ = 0;
};

}  // namespace rerudad::wsframe::tls13
