#include "tunnel/yamux_config.h"

namespace rerudad::tunnel {

yamux::Config yamuxConfig(std::chrono::nanoseconds keep_alive) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  yamux::Config c;
  c.AcceptBacklog = 256;
  c.MaxStreamWindow = 256 * 1024;
  c.StreamOpenTimeout = std::chrono::seconds(75);
  c.StreamCloseTimeout = std::chrono::seconds(300);
  if (keep_alive > std::chrono::nanoseconds::zero()) {
    c.EnableKeepalive = true;
    c.KeepaliveInterval = std::max(milliseconds(1), duration_cast<milliseconds>(keep_alive));
    c.ConnectionWriteTimeout = 2 * c.KeepaliveInterval;
  } else {
    c.EnableKeepalive = false;
    c.ConnectionWriteTimeout = std::chrono::seconds(10);
  }
  c.MaxFramePayload = 32 * 1024;
  // Past this, streams whose destinations lag keep a quarter of the window each, so that many of
  // them do not hold a full window's buffer apiece (64 streams would hold 16 MiB).
  c.StreamBufferBudget = 2 << 20;
  c.ShortStreamWindow = 64 * 1024;
  return c;
}

}  // namespace rerudad::tunnel
