#include "tunnel/yamux_config.h"

namespace rerudad::tunnel {

yamux::Config yamuxConfig(std::chrono::nanoseconds keep_alive) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  yamux::Config c;
  c.accept_backlog = 256;
  c.max_stream_window = 256 * 1024;
  c.stream_open_timeout = std::chrono::seconds(75);
  c.stream_close_timeout = std::chrono::seconds(300);
  if (keep_alive > std::chrono::nanoseconds::zero()) {
    c.enable_keepalive = true;
    c.keepalive_interval = std::max(milliseconds(1), duration_cast<milliseconds>(keep_alive));
    c.connection_write_timeout = 2 * c.keepalive_interval;
  } else {
    c.enable_keepalive = false;
    c.connection_write_timeout = std::chrono::seconds(10);
  }
  c.max_frame_payload = 32 * 1024;
  return c;
}

}  // namespace rerudad::tunnel
