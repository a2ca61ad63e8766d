#pragma once
// Key id and the sign-in MACs. Both sides prove they hold the tunnel key with HMAC-SHA-256 keyed
// by the key text exactly as configured, over a label and length-prefixed claim items; the key
// never travels. Nonces here are raw bytes (32 each). Pure functions; thread-safe.
//
// Failures (plain errors, not protocol errors): "nonces are 32 bytes" when a nonce has another
// length, "slot or key id out of range" when the slot is outside 1..250 or the key id is not 16
// lowercase hex characters.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::tunnelproto {

// The first 8 bytes of SHA-256(key-id label || key), as 16 lowercase hex characters.
std::string KeyID(std::string_view key);

// The MAC that AUTH carries, as 64 hex characters.
corvane::Result<std::string> AuthMAC(std::string_view key, std::string_view server_nonce,
                                     std::string_view hello_text, std::int64_t slot,
                                     std::int64_t lane, std::string_view key_id,
                                     std::string_view client_nonce, std::int64_t proto,
                                     std::string_view version);

// What AUTH claimed and WELCOME answered: the inputs of `ServerMAC` beyond nonce and texts.
struct Claim {
  std::int64_t slot = 0;
  std::int64_t lane = 0;
  std::string key_id;
  std::string client_nonce;  // raw bytes
  std::int64_t proto = 0;
  std::string version;
  std::string session_id;      // WELCOME's
  std::int64_t max_lanes = 0;  // WELCOME's
};

// The MAC that WELCOME must carry, over the claim, the HELLO text as received and the AUTH text
// as sent.
corvane::Result<std::string> ServerMAC(std::string_view key, std::string_view server_nonce,
                                       std::string_view hello_text, std::string_view auth_text,
                                       const Claim& claim);

// True when both texts have the same length and bytes; the time taken does not depend on where
// they differ.
bool MACsMatch(std::string_view a, std::string_view b);

}  // namespace rerudad::tunnelproto
