#include "corvane/shell/diagnostics/machine_hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

using testing::TempDir;

TEST(MachineHashTest, MachineIdFileForms) {
  const struct {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> guid;
  } cases[] = {
      {"plain", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"surrounding blanks", "  3d1219c7c4c5404aaa1f6d2a48adfda4 \r\n",
       "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"only zeros", "00000000000000000000000000000000\n", std::nullopt},
      {"31 digits", "3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt},
      {"not hex", "3d1219c7c4c5404aaa1f6d2a48adfdaz\n", std::nullopt},
      {"a UUID with hyphens", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) std::ofstream(dir / "machine-id") << *c.content;
    EXPECT_EQ(read_machine_guid(dir / "machine-id"), c.guid);
  }
}

TEST(MachineHashTest, FixedVectorsAndDistinctIds) {
  // sha256("corvane-machine-v1:" + id), computed apart with sha256sum.
  EXPECT_EQ(machine_hash("3d1219c7c4c5404aaa1f6d2a48adfda4"),
            "01589d6dbba234821e915ad1e785e5408cc200cc73f7a788fdef614d4933e88a");
  EXPECT_EQ(machine_hash("0123456789abcdef0123456789abcdef"),
            "92004d2b548921b51ff2d69db7ba10613f00143d22704eb18a07d71cd6af2578");
  // The id's bytes go in as they are: a change of case is another computer.
  EXPECT_NE(machine_hash("0123456789ABCDEF0123456789ABCDEF"),
            machine_hash("0123456789abcdef0123456789abcdef"));
}

TEST(MachineHashTest, TheCellIsFilledOnceEvenWhenThreadsReadItFirstTogether) {
  MachineHashCell cell;
  std::atomic<int> reads{0};
  const auto read_guid = [&]() -> std::optional<std::string> {
    ++reads;
    std::this_thread::yield();
    return "0123456789abcdef0123456789abcdef";
  };
  std::vector<std::optional<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&] { s = cell.get(read_guid); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(reads.load(), 1);
  for (const auto& s : seen) {
    EXPECT_EQ(s, "92004d2b548921b51ff2d69db7ba10613f00143d22704eb18a07d71cd6af2578");
  }

  MachineHashCell empty;
  int empty_reads = 0;
  const auto nothing = [&]() -> std::optional<std::string> {
    ++empty_reads;
    return std::nullopt;
  };
  EXPECT_EQ(empty.get(nothing), std::nullopt);
  EXPECT_EQ(empty.get(nothing), std::nullopt);
  EXPECT_EQ(empty_reads, 1);  // an absent id is not looked for again
}

}  // namespace
}  // namespace corvane::desktop
