/*
 * Fills the buffer from getrandom, asking again for the remainder when a call returns fewer bytes
 * or is interrupted; an empty buffer succeeds without a call.
 */
#include "corvane/platform/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace corvane::platform {

Result<void> os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace corvane::platform
