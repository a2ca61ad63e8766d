/*
 * Joins the signed items with line feeds and has `tag` turn the text into a keyed tag. The two
 * public functions differ in their label, and a proof goes on to cover the status and the answer
 * body, so neither value can pass for the other. No state is kept between calls.
 */
#include "control/mac.h"

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace rerudad::control {
namespace {

// Touches only ASCII a to z, whatever the locale, so `get` and `GET` give the same tag.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The result is always 64 hex digits, even for an empty body, so line feeds inside a body cannot
// shift the items around it.
std::string bodyHash(std::string_view body) {
  return corvane::encoding::hex_lower(corvane::crypto::digest_bytes(corvane::crypto::sha256(body)));
}

std::string tag(std::string_view key, const std::string& data) {
  return "v1=" + corvane::encoding::hex_lower(
                     corvane::crypto::digest_bytes(corvane::crypto::hmac_sha256(key, data)));
}

}  // namespace

std::string RequestMAC(std::string_view key, std::string_view challenge, std::string_view method,
                       std::string_view target, std::string_view body) {
  std::string data(kRequestLabel);
  data += '\n';
  data += challenge;
  data += '\n';
  data += upper(method);
  data += '\n';
  data += target;
  data += '\n';
  data += bodyHash(body);
  return tag(key, data);
}

std::string Proof(std::string_view key, std::string_view challenge, std::string_view method,
                  std::string_view target, int status, std::string_view request_body,
                  std::string_view answer_body) {
  std::string data(kProofLabel);
  data += '\n';
  data += challenge;
  data += '\n';
  data += upper(method);
  data += '\n';
  data += target;
  data += '\n';
  data += bodyHash(request_body);
  data += '\n';
  data += std::to_string(status);
  data += '\n';
  data += bodyHash(answer_body);
  return tag(key, data);
}

}  // namespace rerudad::control
