#include "control/answer.h"

namespace rerudad::control {

std::string EncodeJSON(const nlohmann::json& value) {
  // Bytes that are not UTF-8 become U+FFFD rather than failing the whole answer.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // Outside strings JSON holds none of these characters, so replacing them all is safe.
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Answer jsonAnswer(int status, const nlohmann::json& object) {
  Answer answer;
  answer.status = status;
  try {
    answer.body = EncodeJSON(object);
  } catch (const nlohmann::json::exception& e) {
    answer.status = 500;
    answer.body = EncodeJSON(nlohmann::json{{"error", e.what()}});
  }
  answer.headers = {{"Content-Type", "application/json"},
                    {"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

Answer errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace rerudad::control
