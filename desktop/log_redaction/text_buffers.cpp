#include "corvane/log_redaction/text_buffers.h"

#include <algorithm>

namespace corvane::log_redaction {
namespace {

// Below this a buffer comes from the allocator's free lists anyway.
constexpr size_t kSmallest = 64 << 10;
// A call holds at most four whole texts at once (a pass's input and output, the assignment
// memo's copy, and a step's inner text); one more spares a call on a larger text.
constexpr size_t kKept = 5;

}  // namespace

std::string TextBuffers::take(size_t size) {
  const size_t room = text_room(size);
  auto best = spare_.end();
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->capacity() >= room && (best == spare_.end() || it->capacity() < best->capacity())) {
      best = it;
    }
  }
  std::string out;
  if (best != spare_.end()) {
    out = std::move(*best);
    spare_.erase(best);
    out.clear();
  } else {
    out.reserve(room);
  }
  return out;
}

void TextBuffers::give(std::string&& text) {
  if (text.capacity() < kSmallest) return;
  spare_.push_back(std::move(text));
  if (spare_.size() > kKept) {
    spare_.erase(std::min_element(spare_.begin(), spare_.end(), [](const auto& a, const auto& b) {
      return a.capacity() < b.capacity();
    }));
  }
}

}  // namespace corvane::log_redaction
