/*
 * Hands a buffer to the stream piece by piece, waiting for each before the next; an empty buffer
 * succeeds without touching the stream.
 */
#include "wsframe/frame_writer.h"

#include <algorithm>

#include "wsframe/frame_packer.h"

namespace rerudad::wsframe {

boost::asio::awaitable<FrameWriteResult> frameWriter::Write(boost::asio::const_buffer data) {
  FrameWriteResult result;
  auto* p = static_cast<const std::uint8_t*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    std::size_t piece = std::min(left, kMaxDataPayload);
    result.status = co_await stream_->Write(boost::asio::buffer(p, piece));
    // `written` leaves out the failed piece, counting whole pieces only.
    if (!result.status) co_return result;
    result.written += piece;
    p += piece;
    left -= piece;
  }
  co_return result;
}

}  // namespace rerudad::wsframe
