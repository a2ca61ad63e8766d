/*
 * Picks a test secret for a pinned launch when it qualifies, and otherwise encodes fresh random
 * bytes.
 */
#include "corvane/shell/core/launch_secret.h"

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace corvane::desktop {
std::optional<std::string> make_launch_secret(const EnvLookup& env) {
  if (env("CORVANE_DESKTOP_PORT")) {
    // The byte constant serves here as a minimum text length: 31 characters fall through to the
    // random secret.
    if (auto test_secret = env("CORVANE_DESKTOP_TEST_LAUNCH_SECRET");
        test_secret && test_secret->size() >= kLaunchSecretBytes &&
        encoding::is_base64url_text(*test_secret)) {
      return test_secret;
    }
  }
  auto bytes = crypto::random_string(kLaunchSecretBytes);
  if (!bytes) return std::nullopt;
  return encoding::base64url_encode(*bytes);
}

}  // namespace corvane::desktop
