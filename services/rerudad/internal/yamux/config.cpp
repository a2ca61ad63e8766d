/*
 * Checks a session's settings in a fixed order and returns the message for the first that fails,
 * so a config with several bad settings reports just the earliest.
 */
#include "yamux/config.h"

#include "yamux/frame.h"

namespace rerudad::yamux {

corvane::Result<void> Validate(const Config& c) {
  if (c.AcceptBacklog == 0) return corvane::fail("the accept backlog must be positive");
  if (c.MaxIncomingStreams == 0) {
    return corvane::fail("the incoming stream limit must be positive");
  }
  // A yamux peer may send this much before any window update, so a smaller window could be overrun
  // by a correct peer.
  if (c.MaxStreamWindow < kInitialStreamWindow) {
    return corvane::fail("the stream window must be at least 262144 bytes");
  }
  if (c.StreamOpenTimeout.count() < 0 || c.StreamCloseTimeout.count() < 0) {
    return corvane::fail("stream time-outs must not be negative");
  }
  if (c.EnableKeepalive && c.KeepaliveInterval.count() <= 0) {
    return corvane::fail("the keep-alive interval must be positive");
  }
  if (c.ConnectionWriteTimeout.count() <= 0) {
    return corvane::fail("the connection write time-out must be positive");
  }
  // Without a budget the short window has no use and may hold any value.
  if (c.StreamBufferBudget > 0 &&
      (c.ShortStreamWindow == 0 || c.ShortStreamWindow > c.MaxStreamWindow)) {
    return corvane::fail("the short stream window must be positive and at most the stream window");
  }
  if (c.MaxFramePayload == 0) return corvane::fail("the frame payload must be positive");
  return {};
}

}  // namespace rerudad::yamux
