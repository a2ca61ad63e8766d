#include "corvane/shell/core/launch_secret.h"

#include <memory>
#include <mutex>
#include <vector>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace corvane::desktop {
namespace {

std::mutex& cell_mutex() {
  static std::mutex mu;
  return mu;
}
// Readers keep a reference, so a reset for a test parks the old value instead of freeing it.
std::unique_ptr<std::optional<std::string>>& cell() {
  static std::unique_ptr<std::optional<std::string>> value;
  return value;
}

}  // namespace

std::optional<std::string> make_launch_secret(const EnvLookup& env) {
  if (env("CORVANE_DESKTOP_PORT")) {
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

const std::optional<std::string>& launch_secret() {
  std::lock_guard lock(cell_mutex());
  if (!cell())
    cell() = std::make_unique<std::optional<std::string>>(make_launch_secret(process_env));
  return *cell();
}

void reset_launch_secret_for_testing() {
  std::lock_guard lock(cell_mutex());
  static std::vector<std::unique_ptr<std::optional<std::string>>> parked;
  if (cell()) parked.push_back(std::move(cell()));
}

}  // namespace corvane::desktop
