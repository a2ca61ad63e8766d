#pragma once
// The capacity a pass reserves for a whole-text result built from `size` bytes of input: the size
// and an eighth (placeholders are about as long as what they replace, so one allocation serves
// most texts), rounded up to 64 KiB from 64 KiB on. Every whole-text buffer of a call is sized
// by this one rule, so that buffers made from inputs a few bytes apart are the same size and the
// space one frees takes the next: on a megabyte, a buffer that fits no freed space grows the
// heap, and the allocator hands the grown top back to the system after the call, so that the
// next call takes a page fault for every page of it again.

#include <cstddef>

namespace corvane::log_redaction {

inline size_t text_room(size_t size) {
  constexpr size_t kGrain = 64 << 10;
  size_t room = size + size / 8;
  return room < kGrain ? room : (room + kGrain - 1) / kGrain * kGrain;
}

}  // namespace corvane::log_redaction
