#include "yamux/config.h"

#include "yamux/frame.h"

namespace rerudad::yamux {

corvane::Result<void> validate(const Config& c) {
  if (c.accept_backlog == 0) return corvane::fail("the accept backlog must be positive");
  if (c.max_incoming_streams == 0) {
    return corvane::fail("the incoming stream limit must be positive");
  }
  if (c.max_stream_window < kInitialStreamWindow) {
    return corvane::fail("the stream window must be at least 262144 bytes");
  }
  if (c.stream_open_timeout.count() < 0 || c.stream_close_timeout.count() < 0) {
    return corvane::fail("stream time-outs must not be negative");
  }
  if (c.enable_keepalive && c.keepalive_interval.count() <= 0) {
    return corvane::fail("the keep-alive interval must be positive");
  }
  if (c.connection_write_timeout.count() <= 0) {
    return corvane::fail("the connection write time-out must be positive");
  }
  if (c.max_frame_payload == 0) return corvane::fail("the frame payload must be positive");
  return {};
}

}  // namespace rerudad::yamux
