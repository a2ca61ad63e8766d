#include "corvane/shell/core/secret_payload.h"

#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "corvane/platform/os_error.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

std::string render(const json& object) {
  // Invalid UTF-8 from a caller is replaced rather than thrown across the module boundary.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json object_of(const NamedTexts& pairs) {
  json out = json::object();
  for (const auto& [name, value] : pairs) out[name] = value;
  return out;
}

// Writes all of `bytes`; a reader that has gone away gives EPIPE instead of a SIGPIPE that would
// end the shell. The signal is blocked on this thread only and a pending one is consumed.
Result<void> write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return fail(platform::os_error(error));
  return {};
}

}  // namespace

std::string secret_payload_json(const SecretPayloadInput& input) {
  json object = json::object();
  object["launch_secret"] = input.launch_secret;
  if (input.master_key) object["master_key"] = *input.master_key;
  if (input.gateway_socket) object["gateway_socket"] = *input.gateway_socket;
  const std::string base = render(object);

  std::string with_urls = base;
  if (!input.ai_base_urls.empty()) {
    object["ai_base_urls"] = object_of(input.ai_base_urls);
    with_urls = render(object);
  }
  std::string full = with_urls;
  if (!input.ai_keys.empty()) {
    object["ai_keys"] = object_of(input.ai_keys);
    full = render(object);
  }
  if (full.size() <= kSecretPayloadLimit) return full;
  if (with_urls.size() <= kSecretPayloadLimit) return with_urls;
  return base;
}

Result<void> backend_secret_payload(const SecretPayloadInput& input,
                                    platform::UniqueFd stdin_write) {
  if (!stdin_write) return fail(platform::os_error(EBADF));
  return write_without_sigpipe(stdin_write.get(), secret_payload_json(input));
}

}  // namespace corvane::desktop
