#include "corvane/log_redaction/line_breaks.h"

#include <algorithm>
#include <cstring>

#include "corvane/log_redaction/byte_blocks.h"

namespace corvane::log_redaction {
namespace {

// The length of the break at byte `i` (1 or 3), or 0. The engine starts a match at any byte, so a
// break's bytes count wherever they stand, also after a stray lead byte.
size_t break_at(const std::string& t, size_t i) {
  auto b = static_cast<unsigned char>(t[i]);
  if (b == 0x0B || b == 0x0C || (b >= 0x1C && b <= 0x1F)) return 1;
  if (b == 0xE2 && i + 2 < t.size() && t[i + 1] == '\x80' &&
      (t[i + 2] == '\xA8' || t[i + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

// Calls `on_break(i, n)` for each break, in order; only bytes 0x0B, 0x0C, 0x1C to 0x1F and 0xE2
// are looked at closely. No break's bytes start another, so none is skipped.
template <class F>
void each_break(const std::string& t, F&& on_break) {
  size_t i = 0;
  size_t next = 0;  // the first byte after the last break
  for (; i + 16 <= t.size(); i += 16) {
    blocks::Block x = blocks::load(t.data() + i);
    uint32_t m = blocks::mask(blocks::eq(x, '\x0B') | blocks::eq(x, '\x0C') |
                              blocks::eq_and(x, '\xFC', '\x1C') | blocks::eq(x, '\xE2'));
    for (; m != 0; m &= m - 1) {
      size_t at = i + static_cast<size_t>(blocks::lowest(m));
      if (at < next) continue;
      if (size_t n = break_at(t, at)) {
        on_break(at, n);
        next = at + n;
      }
    }
  }
  for (i = std::max(i, next); i < t.size(); ++i) {
    if (size_t n = break_at(t, i)) {
      on_break(i, n);
      i += n - 1;
    }
  }
}

}  // namespace

std::string replace_line_breaks(std::string text) {
  // In place: each break shrinks to one byte, so the write position never passes the read one.
  size_t write = 0, copied = 0;
  bool any = false;
  each_break(text, [&](size_t at, size_t n) {
    if (!any) {
      write = at;  // everything before the first break stays where it is
      any = true;
    } else {
      std::memmove(text.data() + write, text.data() + copied, at - copied);
      write += at - copied;
    }
    text[write++] = ' ';
    copied = at + n;
  });
  if (!any) return text;
  std::memmove(text.data() + write, text.data() + copied, text.size() - copied);
  text.resize(write + text.size() - copied);
  return text;
}

}  // namespace corvane::log_redaction
