/*
 * Buffers the byte pieces of each call behind what earlier calls left over, then walks the buffer
 * frame by frame and cuts it into messages. `frameSize` reads one header at a time and decides how
 * far the walk moves. `consumed_` marks the bytes already handed out, which are erased only when
 * the next call begins, because the returned slices point at them.
 */
#include "wsframe/frame_packer.h"

#include <fmt/format.h>

#include <cstring>

#include "tunnelproto/errors.h"

namespace rerudad::wsframe {
namespace {

constexpr std::size_t kHeader = 12;
constexpr std::uint8_t kDataType = 0;

}  // namespace

corvane::Result<std::size_t> frameSize(std::span<const std::uint8_t> b) {
  if (b.size() < kHeader) return std::size_t{0};
  // Only a DATA frame's length counts bytes that follow the header; in other types the field adds
  // nothing to the size.
  if (b[1] != kDataType) return kHeader;
  const std::uint32_t length = (std::uint32_t{b[8]} << 24) | (std::uint32_t{b[9]} << 16) |
                               (std::uint32_t{b[10]} << 8) | std::uint32_t{b[11]};
  if (length > kMaxDataPayload) {
    return std::unexpected(
        tunnelproto::ProtocolError(fmt::format("a DATA frame of {} bytes", length)));
  }
  return kHeader + length;
}

corvane::Result<std::vector<std::span<const std::uint8_t>>> FramePacker::Pack(
    std::span<const std::span<const std::uint8_t>> bytes) {
  // Drop what the previous call handed out before appending.
  if (consumed_ > 0) {
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  const std::size_t before = partial_.size();
  std::size_t total = 0;
  for (auto piece : bytes) total += piece.size();
  partial_.resize(before + total);
  std::size_t at = before;
  for (auto piece : bytes) {
    if (!piece.empty()) std::memcpy(partial_.data() + at, piece.data(), piece.size());
    at += piece.size();
  }

  std::vector<std::span<const std::uint8_t>> messages;
  std::span<const std::uint8_t> all(partial_);
  std::size_t start = 0;  // of the message being collected
  std::size_t end = 0;    // of the whole frames collected so far
  while (true) {
    auto size = frameSize(all.subspan(end));
    if (!size) {
      // `before` is taken after the erase, so bytes held from earlier calls survive the error.
      partial_.resize(before);
      return std::unexpected(size.error());
    }
    if (*size == 0 || all.size() - end < *size) break;
    // A single frame is at most 12 + 32768 = 32780 bytes, so `end > start` whenever this cuts and
    // no empty message is pushed.
    if (end + *size - start > kMaxMessage) {
      messages.push_back(all.subspan(start, end - start));
      start = end;
    }
    end += *size;
  }
  if (end > start) messages.push_back(all.subspan(start, end - start));
  consumed_ = end;
  return messages;
}

}  // namespace rerudad::wsframe
