/*
 * Turns the sign-in claim into one unambiguous byte string and keys an HMAC over it. AuthMAC and
 * ServerMAC share claimFields, which checks the inputs and lays out the common items; ServerMAC
 * then adds three items of its own before tagging. Their different labels keep one MAC from
 * standing in for the other. The order and framing of the items are part of the result, so both
 * ends must build them identically.
 */
#include "tunnelproto/mac.h"

#include <fmt/format.h>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {
namespace {

void putU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// The length in front fixes where an item ends: without it "ab" then "c" would give the same bytes
// as "a" then "bc".
void putItem(std::string& out, std::string_view bytes) {
  putU32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// A number is an item like the others: slot 7 becomes the length 00 00 00 04 and then 00 00 00 07.
std::string u32(std::int64_t v) {
  std::string s;
  putU32(s, static_cast<std::uint32_t>(v));
  return s;
}

// Claim items 1 to 9, each framed as length then bytes, after the label.
corvane::Result<std::string> claimFields(std::string_view label, std::string_view server_nonce,
                                         std::string_view hello_text, std::int64_t slot,
                                         std::int64_t lane, std::string_view key_id,
                                         std::string_view client_nonce, std::int64_t proto,
                                         std::string_view version) {
  // Nonces are counted as raw bytes, so a nonce passed in its 64-character hex form fails here.
  if (server_nonce.size() != kNonceSize || client_nonce.size() != kNonceSize) {
    return corvane::fail(fmt::format("nonces are {} bytes", kNonceSize));
  }
  if (slot < kMinSlot || slot > kMaxSlot || !corvane::encoding::is_lower_hex(key_id, kKeyIDSize)) {
    return corvane::fail("slot or key id out of range");
  }
  // The label goes in without a length; the framed items start right after it.
  std::string data(label);
  putItem(data, server_nonce);
  putItem(data, client_nonce);
  putItem(data, u32(slot));
  putItem(data, u32(lane));
  putItem(data, key_id);
  putItem(data, kProtocolName);
  putItem(data, u32(proto));
  putItem(data, version);
  // The HELLO text enters as its 32-byte hash, so the item has a fixed size, and the text must be
  // the exact one received: re-encoding the JSON with other spacing changes the MAC.
  putItem(data, corvane::crypto::digest_bytes(corvane::crypto::sha256(hello_text)));
  return data;
}

std::string tag(std::string_view key, std::string_view data) {
  return corvane::encoding::hex_lower(
      corvane::crypto::digest_bytes(corvane::crypto::hmac_sha256(key, data)));
}

}  // namespace

std::string KeyID(std::string_view key) {
  std::string data(kKeyIDLabel);
  data.append(key);
  const auto digest = corvane::crypto::digest_bytes(corvane::crypto::sha256(data));
  // kKeyIDSize counts hex characters, two per byte, so half as many digest bytes are taken.
  return corvane::encoding::hex_lower(std::string_view(digest).substr(0, kKeyIDSize / 2));
}

corvane::Result<std::string> AuthMAC(std::string_view key, std::string_view server_nonce,
                                     std::string_view hello_text, std::int64_t slot,
                                     std::int64_t lane, std::string_view key_id,
                                     std::string_view client_nonce, std::int64_t proto,
                                     std::string_view version) {
  auto data = claimFields(kAuthLabel, server_nonce, hello_text, slot, lane, key_id, client_nonce,
                          proto, version);
  if (!data) return std::unexpected(data.error());
  return tag(key, *data);
}

corvane::Result<std::string> ServerMAC(std::string_view key, std::string_view server_nonce,
                                       std::string_view hello_text, std::string_view auth_text,
                                       const Claim& claim) {
  auto data = claimFields(kServerLabel, server_nonce, hello_text, claim.slot, claim.lane,
                          claim.key_id, claim.client_nonce, claim.proto, claim.version);
  if (!data) return std::unexpected(data.error());
  // Items 10 to 12 follow the shared claim. Hashing the AUTH text ties the answer to the exact
  // message sent, including the MAC inside it.
  putItem(*data, corvane::crypto::digest_bytes(corvane::crypto::sha256(auth_text)));
  putItem(*data, claim.session_id);
  putItem(*data, u32(claim.max_lanes));
  return tag(key, *data);
}

bool MACsMatch(std::string_view a, std::string_view b) {
  return corvane::crypto::constant_time_equal(a, b);
}

}  // namespace rerudad::tunnelproto
