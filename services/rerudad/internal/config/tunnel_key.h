#pragma once
// The tunnel key's form (at least 32 of A-Z a-z 0-9 _ -) and the refusal texts that tell an
// operator where the key comes from. Pure; thread-safe.

#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::config {

inline constexpr std::string_view kNoKeyMessage =
    "RERUDAD_TUNNEL_KEY is not set: Corvane signs an Rerudad in only with its own tunnel key. "
    "Issue this Rerudad's key on Corvane's Rerudads page (Install, then New tunnel key) and set "
    "RERUDAD_TUNNEL_KEY to it.";
inline constexpr std::string_view kBadKeyFromDescriptorMessage =
    "RERUDAD_TUNNEL_KEY_FD's descriptor does not hold a tunnel key Corvane issues (at least 32 "
    "letters, digits, - or _): write exactly this Rerudad's key to it, then close it.";
inline constexpr std::string_view kBadTunnelKeyMessage =
    "RERUDAD_TUNNEL_KEY is not a tunnel key Corvane issues (at least 32 letters, digits, - or "
    "_): is a placeholder still in it, or rerudad-<slot>: in front of it? Copy this Rerudad's "
    "key from Corvane's Rerudads page (Install, then New tunnel key) into RERUDAD_TUNNEL_KEY.";
inline constexpr std::string_view kAuthWithoutKeyMessage =
    "RERUDAD_TUNNEL_AUTH has no key after rerudad-<slot>:. Issue this Rerudad's key on "
    "Corvane's Rerudads page (Install, then New tunnel key) and copy it into "
    "RERUDAD_TUNNEL_AUTH.";
inline constexpr std::string_view kBadKeyInAuthMessage =
    "RERUDAD_TUNNEL_AUTH's key, after rerudad-<slot>:, is not a tunnel key Corvane issues (at "
    "least 32 letters, digits, - or _): is a placeholder still in it, or rerudad-<slot>: in it "
    "twice? Copy this Rerudad's key from Corvane's Rerudads page (Install, then New tunnel key) "
    "into RERUDAD_TUNNEL_AUTH.";

// True when `key` has the issued form.
bool isTunnelKey(std::string_view key);

// Refuses an empty key with kNoKeyMessage and a malformed one with `bad_key_message`.
corvane::Result<void> checkTunnelKey(std::string_view key, std::string_view bad_key_message);

}  // namespace rerudad::config
