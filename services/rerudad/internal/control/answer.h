#pragma once
// One answer of the control API as the handlers build it, before the proof is added, and the
// JSON form every answer takes: an object written compactly with its keys in ascending byte
// order, no trailing line feed, and "<", ">" and "&" in strings written as \u003c, \u003e and
// \u0026. Pure; thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace rerudad::control {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `object` encoded as above, with Content-Type application/json and Content-Length; when it
// cannot be encoded, 500 {"error": the encoder's message}.
Answer jsonAnswer(int status, const nlohmann::json& object);

// {"error": message}.
Answer errorAnswer(int status, std::string_view message);

// The encoding alone.
std::string EncodeJSON(const nlohmann::json& value);

}  // namespace rerudad::control
