/*
 * Checks a tunnel key's length and alphabet and turns a refusal into a message for the operator.
 */
#include "config/tunnel_key.h"

#include <string>

namespace rerudad::config {

bool isTunnelKey(std::string_view key) {
  if (key.size() < 32) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

corvane::Result<void> checkTunnelKey(std::string_view key, std::string_view bad_key_message) {
  // isTunnelKey also refuses an empty key, so this test must come first to give the missing-key
  // message.
  if (key.empty()) return corvane::fail(std::string(kNoKeyMessage));
  if (!isTunnelKey(key)) return corvane::fail(std::string(bad_key_message));
  return {};
}

}  // namespace rerudad::config
