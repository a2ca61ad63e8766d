#pragma once
// Opening a URL with the desktop's opener (xdg-open), the Linux form of the shell's
// "url.dll,FileProtocolHandler". The URL is one argument word: no shell ever reads it. The
// opener runs detached (never waited for, never left as a zombie) with the shell's environment
// and standard streams, its start holding `spawn_lock()`. Thread-safe.

#include <filesystem>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::platform {

// The opener program: a name looked up in PATH, or a path (tests pass a fake).
struct UrlOpener {
  std::filesystem::path program = "xdg-open";
};

// Starts `opener.program url`. Fails with "no xdg-open in PATH" style text when the program
// cannot be found, "a NUL inside a path or argument", or the system's error of the start.
// Callers that drop failures silently may ignore the result.
Result<void> shell_open_url(std::string_view url, const UrlOpener& opener = {});

}  // namespace corvane::platform
