#pragma once
// `ChunkBudget`: the bytes that the pipes of one connector may hold, all together, in read
// chunks larger than their small ones. A pipe whose destination keeps filling its chunks asks
// for the difference before it reads into a larger one and gives it back when its reads come
// back short or it ends. So a lone busy stream reads in large chunks (fewer hand-overs between
// threads per byte), while many streams share the cap; each pipe keeps its small chunks whatever
// the budget says, so a stalled stream that holds large ones never stops the others.
//
// Safe to use from any thread.

#include <atomic>
#include <cstddef>

namespace rerudad::tunnel {

class ChunkBudget {
 public:
  explicit ChunkBudget(std::size_t cap) : cap_(cap) {}
  ChunkBudget(const ChunkBudget&) = delete;
  ChunkBudget& operator=(const ChunkBudget&) = delete;

  // Takes `bytes` if the total stays within the cap; false (and nothing taken) otherwise.
  bool TryTake(std::size_t bytes);
  // Returns bytes taken before.
  void Give(std::size_t bytes);

  std::size_t Cap() const { return cap_; }
  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }
  // The most ever in use at once.
  std::size_t Peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace rerudad::tunnel
