#pragma once
// The control API's request MAC and answer proof. Both are "v1=" and the lower-case hex
// HMAC-SHA256, keyed with the bytes of the tunnel key, over line-feed-joined items:
//   request: label, challenge, METHOD, request target, hex SHA-256 of the request body
//   proof:   label, challenge, METHOD, request target, hex SHA-256 of the body as read,
//            status in decimal, hex SHA-256 of the answer body as sent
// The method is upper-cased; the target is exactly as on the request line. The labels are shared
// with the Corvane service. Pure; thread-safe.

#include <string>
#include <string_view>

namespace rerudad::control {

inline constexpr std::string_view kRequestLabel = "corvane-rerudad.v1 control request";
inline constexpr std::string_view kProofLabel = "corvane-rerudad.v1 control proof";
static_assert(kRequestLabel.size() == 34);
static_assert(kProofLabel.size() == 32);

inline constexpr std::string_view kChallengeHeader = "X-Rerudad-Challenge";
inline constexpr std::string_view kRequestMacHeader = "X-Rerudad-Request-Mac";
inline constexpr std::string_view kProofHeader = "X-Rerudad-Proof";

std::string RequestMAC(std::string_view key, std::string_view challenge, std::string_view method,
                       std::string_view target, std::string_view body);

std::string Proof(std::string_view key, std::string_view challenge, std::string_view method,
                  std::string_view target, int status, std::string_view request_body,
                  std::string_view answer_body);

}  // namespace rerudad::control
