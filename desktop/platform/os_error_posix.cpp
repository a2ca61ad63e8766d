#include <string.h>

#include <fmt/format.h>

#include "corvane/platform/os_error.h"

namespace corvane::platform {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which need not be in `buf`.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace corvane::platform
