#pragma once
// Stream messages: JSON objects behind a 4-byte big-endian length that counts the JSON alone (at
// most 65536 bytes). The control stream carries DECLARE, DECLARED and GOAWAY; every stream the
// service opens starts with OPEN, answered by OPENED or a stream REFUSED. Pure; thread-safe.
//
// `EncodeMessage` fails (plain error) with "a stream message carries at most 65536 bytes".
// `DecodeMessage` fails with a protocol error: "a stream message is not a JSON object with a
// type", "malformed <type>: <fault>", "unknown stream refusal %q". Any type it does not know
// decodes to `Unknown`, without an error.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/common/error.h"

namespace rerudad::tunnelproto {

struct Declare {
  std::vector<std::string> routes;  // route specs
  friend bool operator==(const Declare&, const Declare&) = default;
};

struct Declared {
  std::vector<std::string> held;
  std::map<std::string, std::string> refused;  // route spec -> reason
  friend bool operator==(const Declared&, const Declared&) = default;
};

// GOAWAY: the service is ending the session.
struct SessionEnding {
  std::string reason;
  friend bool operator==(const SessionEnding&, const SessionEnding&) = default;
};

struct Open {
  std::string route;  // a route spec
  friend bool operator==(const Open&, const Open&) = default;
};

struct Opened {
  friend bool operator==(const Opened&, const Opened&) = default;
};

struct StreamRefused {
  std::string reason;  // one of kStreamRefusalCodes
  friend bool operator==(const StreamRefused&, const StreamRefused&) = default;
};

// A message of a type this version does not know; only the type is kept.
struct Unknown {
  std::string type;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

using Message =
    std::variant<Declare, Declared, SessionEnding, Open, Opened, StreamRefused, Unknown>;

// The name of the message's record type ("Declare", "Open", ...).
std::string_view RecordName(const Message& message);

// The 4-byte length followed by the compact JSON (keys in ascending order).
corvane::Result<std::string> EncodeMessage(const Message& message);

// Decodes one JSON body (without its prefix).
corvane::Result<Message> DecodeMessage(std::string_view body);

}  // namespace rerudad::tunnelproto
