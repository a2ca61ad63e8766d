#pragma once
// The secret payload: one line of compact JSON on the backend's standard input, then end of
// file. It carries `launch_secret` always, `master_key` and `gateway_socket` when given, and
// `ai_base_urls` / `ai_keys` (objects of name -> text) when their lists are not empty. The line,
// line feed included, is kept within 16,384 bytes by leaving out `ai_keys`, then
// `ai_base_urls`, when the full form would be longer; the base form is sent whatever its size.
//
// Thread-safety: pure functions; `backend_secret_payload` only touches the descriptor it owns.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::desktop {

inline constexpr std::size_t kSecretPayloadLimit = 16384;

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

struct SecretPayloadInput {
  std::string launch_secret;
  std::optional<std::string> master_key;
  NamedTexts ai_base_urls;
  NamedTexts ai_keys;
  std::optional<std::string> gateway_socket;
};

// The payload text, ending in one line feed.
std::string secret_payload_json(const SecretPayloadInput& input);

// Writes the whole payload into `stdin_write` and closes it in every case, so the backend
// reads the payload and then end of file. Fails with the write's error.
Result<void> backend_secret_payload(const SecretPayloadInput& input,
                                    platform::UniqueFd stdin_write);

}  // namespace corvane::desktop
