// TLS 1.3 record protection: the key schedule against RFC 8448's trace, records that round-trip
// under every suite and through a key update, and every way a record can be refused.

#include "wsframe/tls_records.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>
#include <functional>

#include <string>

namespace rerudad::wsframe::tls13 {
namespace {

using boost::system::error_code;

std::vector<std::uint8_t> Hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A repeatable pattern, the low 8 bits of seed + 31 * i: Bytes(3, 1) is 1, 32, 63. As 31 is odd,
// 256 bytes in a row all differ, so shifted or cut content shows up in a comparison.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

std::string Reason(const error_code& ec) { return ec ? ec.message() : "ok"; }
// OpenSSL's reason code (its texts are loaded only once an SSL context exists).
int ReasonOf(const error_code& ec) {
  // -1 equals no SSL_R_ reason, so an error from another category fails the comparison. So does a
  // success: a default error_code belongs to the system category.
  if (ec.category() != boost::asio::error::get_ssl_category()) return -1;
  return ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
}

TEST(TlsRecords, TheKeyScheduleMatchesRfc8448) {
  // The server's handshake traffic secret of the simple 1-RTT handshake and its write keys.
  const auto secret = Hex("b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc");
  std::vector<std::uint8_t> key(16), iv(12);
  ASSERT_FALSE(ExpandLabel(Suite::kAes128Gcm, secret, "key", key));
  ASSERT_FALSE(ExpandLabel(Suite::kAes128Gcm, secret, "iv", iv));
  EXPECT_EQ(key, Hex("3fce516009c21727d0f2e4e86ee403bc"));
  EXPECT_EQ(iv, Hex("5d313eb2671276ee13000b30"));
}

struct Pair {
  RecordProtection seal, open;
};
// Both ends start from one secret, so they hold the same keys and count from sequence 0. The
// secret is as long as the suite's hash: 48 bytes for SHA-384 (AES-256-GCM), 32 for SHA-256.
Pair Make(Suite suite) {
  const auto secret = Bytes(suite == Suite::kAes256Gcm ? 48 : 32, 3);
  auto seal = RecordProtection::Make(suite, secret);
  auto open = RecordProtection::Make(suite, secret);
  EXPECT_TRUE(seal && open);
  return Pair{std::move(*seal), std::move(*open)};
}

// The content is cut to opened.size, which starts at 0, so a refusal that does not set it gives
// empty content. Whatever the caller had in `content` is replaced either way.
error_code OpenOne(RecordProtection& p, const std::vector<std::uint8_t>& record,
                   std::vector<std::uint8_t>& content, std::uint8_t& type) {
  std::vector<std::uint8_t> out(kMaxCiphertext);
  RecordProtection::Opened opened;
  const auto ec = p.Open(record, out, opened);
  content.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(opened.size));
  type = opened.type;
  return ec;
}

TEST(TlsRecords, RecordsRoundTripUnderEverySuiteAndThroughAKeyUpdate) {
  for (Suite suite : {Suite::kAes128Gcm, Suite::kAes256Gcm, Suite::kChacha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto [seal, open] = Make(suite);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, kMaxPlaintext}) {
      for (int round = 0; round < 2; ++round) {  // the second round after a key update
        const auto content = Bytes(size, static_cast<std::uint8_t>(size + round));
        std::vector<std::uint8_t> record;
        ASSERT_FALSE(seal.Seal(kApplicationData, content, record));
        // For 1000 bytes the record takes 5 + 1000 + 1 + 16 = 1022, and its header announces 1017
        // = 0x03F9: 0x03 in record[3], 0xF9 in record[4].
        ASSERT_EQ(record.size(), kHeader + size + 1 + kTag);
        EXPECT_EQ(record[0], kApplicationData);
        EXPECT_EQ(record[1], 3);
        EXPECT_EQ(record[2], 3);
        EXPECT_EQ((std::size_t{record[3]} << 8 | record[4]), size + 1 + kTag);
        std::vector<std::uint8_t> got;
        std::uint8_t type = 0;
        ASSERT_FALSE(OpenOne(open, record, got, type));
        EXPECT_EQ(type, kApplicationData);
        EXPECT_EQ(got, content);
        // Both ends must move together. As this follows each record, the next one is the first
        // under its secret, and the secrets chain on through all the sizes.
        ASSERT_FALSE(seal.Update());
        ASSERT_FALSE(open.Update());
      }
    }
  }
}

TEST(TlsRecords, PaddingIsStrippedAndTheTypeIsTheLastNonZeroByte) {
  auto [seal, open] = Make(Suite::kAes128Gcm);
  // Sealed as type 0 over content || 21 || zeros: the inner plaintext of a padded alert.
  const std::vector<std::uint8_t> padded = {1, 0, kAlert, 0, 0, 0, 0};
  std::vector<std::uint8_t> record;
  // Seal adds its own type byte 0, so the inner plaintext is 1 0 21 0 0 0 0 0. A search back from
  // the end passes five zeros and stops at 21; the zero before it is content and stays.
  ASSERT_FALSE(seal.Seal(0, padded, record));
  std::vector<std::uint8_t> got;
  std::uint8_t type = 0;
  ASSERT_FALSE(OpenOne(open, record, got, type));
  EXPECT_EQ(type, kAlert);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 0}));
  // All zeros: no content type at all.
  record.clear();
  // The tag is valid here, so the missing type alone has to refuse the record. The vector was
  // cleared first because Seal appends.
  ASSERT_FALSE(seal.Seal(0, std::vector<std::uint8_t>(8, 0), record));
  EXPECT_NE(Reason(OpenOne(open, record, got, type)), "ok");
}

TEST(TlsRecords, ForgedMisplacedAndOversizedRecordsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;  // on the second of two records
    int reason;
  };
  const Case cases[] = {
      {"a flipped header byte", [](auto& r) { r[2] ^= 1; },
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
      {"a flipped body byte", [](auto& r) { r[kHeader + 10] ^= 0x40; },
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
      {"a flipped tag byte", [](auto& r) { r.back() ^= 1; },
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
      {"one byte short", [](auto& r) { r.pop_back(); }, SSL_R_BAD_LENGTH},
      {"one byte long", [](auto& r) { r.push_back(0); }, SSL_R_BAD_LENGTH},
      {"a plain record", [](auto& r) { r[0] = kHandshake; }, SSL_R_UNEXPECTED_RECORD},
      {"over the limit",
       [](auto& r) {
         // 16384 + 256 + 1 = 16641 = 0x4101, written as 0x41 and 0x01. The header agrees with the
         // resized record, so the limit is tested and not a length mismatch.
         const std::size_t body = kMaxCiphertext + 1;
         r.resize(kHeader + body);
         r[3] = static_cast<std::uint8_t>(body >> 8);
         r[4] = static_cast<std::uint8_t>(body);
       },
       SSL_R_ENCRYPTED_LENGTH_TOO_LONG},
      {"too short for a tag",
       [](auto& r) {
         // A body of 16 bytes has room for a tag but not for the type byte. The header agrees with
         // it, so the expected reason is not a bad length.
         r.resize(kHeader + kTag);
         r[3] = 0;
         r[4] = kTag;
       },
       SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [seal, open] = Make(Suite::kAes256Gcm);
    std::vector<std::uint8_t> first, second;
    ASSERT_FALSE(seal.Seal(kApplicationData, Bytes(100, 1), first));
    ASSERT_FALSE(seal.Seal(kApplicationData, Bytes(100, 2), second));
    std::vector<std::uint8_t> got;
    std::uint8_t type = 0;
    // Opening the first record moves the reader to sequence 1, the number the second was sealed
    // with. Without this even an unspoiled second record would fail.
    ASSERT_FALSE(OpenOne(open, first, got, type));
    c.spoil(second);
    const auto ec = OpenOne(open, second, got, type);
    EXPECT_EQ(ReasonOf(ec), c.reason) << Reason(ec);
    EXPECT_TRUE(got.empty()) << "content delivered from a refused record";
  }
}

TEST(TlsRecords, ARecordOutOfSequenceOrUnderOldKeysIsRefused) {
  struct Case {
    const char* name;
    bool skip_one;       // the reader misses a record
    bool update_sealer;  // the writer moved to new keys, the reader did not
  };
  const Case cases[] = {{"a record skipped", true, false}, {"keys not updated", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [seal, open] = Make(Suite::kChacha20Poly1305);
    std::vector<std::uint8_t> a, b;
    ASSERT_FALSE(seal.Seal(kApplicationData, Bytes(10, 1), a));
    if (c.update_sealer) {
      ASSERT_FALSE(seal.Update());
    }
    ASSERT_FALSE(seal.Seal(kApplicationData, Bytes(10, 2), b));
    std::vector<std::uint8_t> got;
    std::uint8_t type = 0;
    // Skipped: b was sealed as sequence 1 but is opened as 0, so the nonces differ. Not updated: a
    // opens, then b, sealed as 0 under the next secret, meets the old keys at sequence 1.
    const auto ec = OpenOne(open, c.skip_one ? b : a, got, type);
    if (c.skip_one) {
      EXPECT_EQ(ReasonOf(ec), SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC) << Reason(ec);
      continue;
    }
    ASSERT_FALSE(ec);
    EXPECT_EQ(ReasonOf(OpenOne(open, b, got, type)), SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  }
}

TEST(TlsRecords, SealingRefusesMoreThanOneRecordHolds) {
  auto [seal, open] = Make(Suite::kAes128Gcm);
  std::vector<std::uint8_t> record;
  // One byte over the limit of 16384. The refusal must leave the output untouched, since a caller
  // may be collecting several records in it.
  EXPECT_TRUE(seal.Seal(kApplicationData, Bytes(kMaxPlaintext + 1, 0), record));
  EXPECT_TRUE(record.empty());
  EXPECT_FALSE(RecordProtection::Make(Suite::kAes256Gcm, Bytes(32, 0)))
      << "a secret of the wrong hash's length was taken";
}

TEST(TlsRecords, TrafficSecretsTakeOnlyTheFirstApplicationSecrets) {
  TrafficSecrets s;
  const std::string random(64, 'a');
  s.Take("CLIENT_HANDSHAKE_TRAFFIC_SECRET " + random + " 0102");
  s.Take("CLIENT_TRAFFIC_SECRET_0 " + random + " 0a0B0c");
  s.Take("SERVER_TRAFFIC_SECRET_0 " + random + " ff00");
  EXPECT_EQ(s.client, (std::vector<std::uint8_t>{0x0a, 0x0b, 0x0c}));
  EXPECT_EQ(s.server, (std::vector<std::uint8_t>{0xff, 0x00}));
  // A line with the right label but bad hex empties the secret; neither the earlier value nor the
  // part that decodes is kept.
  s.Take("SERVER_TRAFFIC_SECRET_0 " + random + " zz00");
  EXPECT_TRUE(s.server.empty()) << "a malformed secret was kept";
  // With no random and no secret after the label, the line is ignored and the client's three bytes
  // stay.
  s.Take("CLIENT_TRAFFIC_SECRET_0");
  EXPECT_EQ(s.client.size(), 3u);
  EXPECT_EQ(SuiteOf(0x1301), Suite::kAes128Gcm);
  EXPECT_EQ(SuiteOf(0x1303), Suite::kChacha20Poly1305);
  EXPECT_FALSE(SuiteOf(0x1304)) << "TLS_AES_128_CCM_SHA256 is not ours";
}

}  // namespace
}  // namespace rerudad::wsframe::tls13
