#include "corvane/log_redaction/text_buffers.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::log_redaction {
namespace {

// A buffer given back is taken again, emptied; of those that have the room asked for, the
// smallest; one without enough room is not handed out.
TEST(TextBuffers, TakesBackWhatWasGivenSmallestThatFitsFirst) {
  TextBuffers buffers;
  std::string small = buffers.take(100 << 10);
  EXPECT_TRUE(small.empty());
  EXPECT_GE(small.capacity(), text_room(100 << 10));
  small.assign(90 << 10, 'x');
  const char* small_at = small.data();
  std::string large = buffers.take(1 << 20);
  const char* large_at = large.data();
  buffers.give(std::move(large));
  buffers.give(std::move(small));

  std::string again = buffers.take(80 << 10);
  EXPECT_EQ(again.data(), small_at) << "the smaller buffer has room for 80 KiB";
  EXPECT_TRUE(again.empty()) << "a buffer comes back without its old bytes";
  std::string larger = buffers.take(900 << 10);
  EXPECT_EQ(larger.data(), large_at);
  buffers.give(std::move(again));
  std::string fresh = buffers.take(2 << 20);
  EXPECT_NE(fresh.data(), small_at) << "100 KiB of room cannot take 2 MiB";
  EXPECT_GE(fresh.capacity(), text_room(2 << 20));
}

}  // namespace
}  // namespace corvane::log_redaction
