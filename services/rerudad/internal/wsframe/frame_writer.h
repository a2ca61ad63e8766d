#pragma once
// `frameWriter`: writes into one multiplexer stream in pieces of at most 32768 bytes, so that no
// DATA frame exceeds what the tunnel's frame check allows. Same threading rules as the stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>

#include "corvane/common/error.h"
#include "yamux/stream.h"

namespace rerudad::wsframe {

struct FrameWriteResult {
  std::size_t written = 0;       // bytes the stream took before any failure
  corvane::Result<void> status;  // the first failure, if any
};

class frameWriter {
 public:
  explicit frameWriter(std::shared_ptr<yamux::Stream> stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<FrameWriteResult> Write(boost::asio::const_buffer data);

 private:
  std::shared_ptr<yamux::Stream> stream_;
};

}  // namespace rerudad::wsframe
