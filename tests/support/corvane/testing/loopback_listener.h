#pragma once
// Test and benchmark helper: a TCP listener on a port the system picks, on a loopback address
// (127.0.0.1 unless told), close-on-exec, with SO_REUSEADDR. A failure names its step and the
// address ("bind 127.0.0.1:0: Address already in use") and leaves nothing open.

#include <cstdint>

#include "corvane/common/error.h"

namespace corvane::testing {

struct LoopbackListener {
  int fd = -1;  // the caller closes it
  std::uint16_t port = 0;
};

corvane::Result<LoopbackListener> listen_loopback(const char* ip = "127.0.0.1", int backlog = 64);

}  // namespace corvane::testing
