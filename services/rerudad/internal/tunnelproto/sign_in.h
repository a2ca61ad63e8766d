#pragma once
// Sign-in messages: JSON objects in WebSocket text messages. The service sends HELLO, rerudad
// answers AUTH, the service answers WELCOME or REFUSED. Unknown keys are ignored; a missing key
// reads as 0 or the empty text and is then caught by the checks. Pure functions; thread-safe.
//
// `DecodeSignIn` fails with a protocol error: "sign-in message exceeds 4096 bytes", "not a JSON
// object", "unknown sign-in message type %q", "malformed <type>: <fault>", "malformed hello",
// "malformed auth", "malformed welcome", "refused without a code".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/common/error.h"

namespace rerudad::tunnelproto {

// The service's limits as HELLO announces them; rerudad neither checks nor uses them.
struct Limits {
  std::int64_t max_data_frame = 0;
  std::int64_t max_message = 0;
  std::int64_t max_routes = 0;
  std::int64_t max_streams = 0;
  std::int64_t max_streams_per_route = 0;
  std::int64_t stream_open_burst = 0;
  std::int64_t stream_opens_per_second = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Hello {
  Limits limits;
  std::int64_t max_lanes = 0;
  std::int64_t max_proto = 0;
  std::int64_t min_proto = 0;
  std::int64_t ping_s = 0;
  std::string server_nonce;  // 64 hex characters
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Auth {
  std::string client_nonce;  // 64 hex characters
  std::string key_id;
  std::int64_t lane = 0;
  std::string mac;
  std::int64_t proto = 0;
  std::int64_t slot = 0;
  std::string type;  // "auth" once filled by NewAuth or decoded
  std::string version;
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct Welcome {
  std::string mac;
  std::int64_t max_lanes = 0;
  std::string session_id;  // 16 hex characters
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// The service's refusal, in place of HELLO or of WELCOME.
struct Refused {
  std::string code;
  std::int64_t max_proto = 0;
  std::int64_t min_proto = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};

using SignInMessage = std::variant<Hello, Auth, Welcome, Refused>;

// The name of the message's record type ("Hello", "Auth", "Welcome", "Refused").
std::string_view RecordName(const SignInMessage& message);

// AUTH with every field filled: the client nonce (raw bytes) as hex, `mac` from `AuthMAC`, type
// "auth". An error of `AuthMAC` is returned as it is.
corvane::Result<Auth> NewAuth(std::string_view key, std::string_view server_nonce,
                              std::string_view hello_text, std::int64_t slot, std::int64_t lane,
                              std::string_view key_id, std::string_view client_nonce,
                              std::int64_t proto, std::string_view version);

// Compact JSON with the keys in ascending order: the text that is sent, and hashed as sent.
corvane::Result<std::string> EncodeJSON(const Hello& hello);
corvane::Result<std::string> EncodeJSON(const Auth& auth);
corvane::Result<std::string> EncodeJSON(const Welcome& welcome);
corvane::Result<std::string> EncodeJSON(const Refused& refused);

corvane::Result<SignInMessage> DecodeSignIn(std::string_view text);

}  // namespace rerudad::tunnelproto
