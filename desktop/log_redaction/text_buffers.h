#pragma once
// Whole-text buffers kept from one pass to the next and from one call to the next (a
// RedactionWorkspace holds them): a pass takes its output buffer here, and a text no longer
// needed goes back. A warm call on a megabyte then writes into storage whose pages are already
// mapped; asking the allocator instead may map them afresh, since it hands a freed top of the
// heap back to the system, and every page of a buffer then costs a page fault again. A null
// `TextBuffers*` means fresh buffers and no keeping. One caller at a time.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "corvane/log_redaction/text_room.h"

namespace corvane::log_redaction {

class TextBuffers {
 public:
  /// An empty string with room for a text built from `size` bytes: the smallest kept buffer that
  /// has it, or a new one.
  std::string take(size_t size);
  /// Keeps `text`'s storage for a later take (small ones and the smallest past a few are freed).
  void give(std::string&& text);

 private:
  std::vector<std::string> spare_;
};

inline std::string take_text(TextBuffers* buffers, size_t size) {
  if (buffers != nullptr) return buffers->take(size);
  std::string out;
  out.reserve(text_room(size));
  return out;
}

inline void give_text(TextBuffers* buffers, std::string&& text) {
  if (buffers != nullptr) buffers->give(std::move(text));
}

/// `t = std::move(next)`, `t`'s old storage going back to `buffers`.
inline void replace_text(TextBuffers* buffers, std::string& t, std::string&& next) {
  give_text(buffers, std::move(t));
  t = std::move(next);
}

}  // namespace corvane::log_redaction
