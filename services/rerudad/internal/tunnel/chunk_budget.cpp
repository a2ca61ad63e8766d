/*
 * Keeps a shared byte count within the cap by compare-and-swap, without a lock, and records its
 * highest value.
 */
#include "tunnel/chunk_budget.h"

#include <cassert>

namespace rerudad::tunnel {

bool ChunkBudget::TryTake(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the overflow `used + bytes` could hit; it relies on `used` never
    // exceeding the cap.
    if (bytes > cap_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (peak < used + bytes &&
         !peak_.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
  }
  return true;
}

void ChunkBudget::Give(std::size_t bytes) {
  [[maybe_unused]] const std::size_t before = used_.fetch_sub(bytes, std::memory_order_relaxed);
  assert(before >= bytes);
}

}  // namespace rerudad::tunnel
