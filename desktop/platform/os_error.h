#pragma once
// The operating system's error text for an errno value, written as
// "No such file or directory (os error 2)". Thread-safe.

#include <string>

#include "corvane/common/error.h"

namespace corvane::platform {

std::string os_error_text(int errnum);
Error os_error(int errnum);

}  // namespace corvane::platform
