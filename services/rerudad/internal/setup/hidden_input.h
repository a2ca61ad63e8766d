#pragma once
// Reading a secret from the terminal: one line from `fd` with echo turned off for the read and
// restored afterwards, whatever happens (an interrupt included). Not thread-safe.

#include <functional>
#include <string>

#include "corvane/common/error.h"

namespace rerudad::setup {

bool IsTerminal(int fd);

// The line without its line feed; `show_prompt` runs once echo is off. The end of input before
// any character is an error.
corvane::Result<std::string> ReadHiddenLine(int fd, const std::function<void()>& show_prompt);

}  // namespace rerudad::setup
