#pragma once
// Settings of one multiplexer session. Durations of zero switch the open and close time-outs off.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "corvane/common/error.h"

namespace rerudad::yamux {

enum class Role { kClient, kServer };  // the client opens odd stream ids, the server even ones

struct Config {
  // Incoming streams waiting for `accept`; a SYN beyond this is answered with RST.
  std::size_t AcceptBacklog = 256;
  // Streams the peer may hold open in this session at once, accepted or not; a SYN beyond this
  // is answered with RST, so a peer cannot make us keep state for streams without end.
  std::size_t MaxIncomingStreams = 4096;
  // Receive window of every stream (at least 256 KiB, the protocol's initial window). A stream's
  // buffer starts small and grows with the data that arrives, up to this size.
  std::uint32_t MaxStreamWindow = 256 * 1024;
  // An opened stream whose SYN is not acknowledged in this time is reset.
  std::chrono::milliseconds StreamOpenTimeout{75'000};
  // A stream we half-closed whose peer does not send FIN in this time is reset.
  std::chrono::milliseconds StreamCloseTimeout{300'000};
  bool EnableKeepalive = true;
  std::chrono::milliseconds KeepaliveInterval{30'000};
  // Bounds every transport write and every ping's wait for its answer.
  std::chrono::milliseconds ConnectionWriteTimeout{10'000};
  // Bytes the receive buffers of all streams of the session may take together before the
  // session is short of buffer memory (0: no limit). While it is, a stream's window re-opens only
  // up to ShortStreamWindow (what it holds plus what the peer may still send), so streams whose
  // readers lag stop growing their buffers, and an emptied buffer larger than that is freed.
  std::size_t StreamBufferBudget = 0;
  std::uint32_t ShortStreamWindow = 64 * 1024;
  // Largest DATA payload this side sends in one frame.
  std::uint32_t MaxFramePayload = 32 * 1024;
};

// Fails with a sentence naming the first bad setting.
corvane::Result<void> Validate(const Config& config);

}  // namespace rerudad::yamux
