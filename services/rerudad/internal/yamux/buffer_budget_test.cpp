// The session's budget for its streams' receive buffers: while the streams together hold more
// than it, windows re-open only to the short window, a stalled stream narrows the others'
// windows but does not stop them, and an emptied buffer is freed so that full windows return.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::yamux {
namespace {

using namespace testing;

constexpr std::uint32_t kWindow = kInitialStreamWindow;
constexpr std::uint32_t kShort = 64 * 1024;
constexpr std::size_t kTotal = 1u << 20;

Config BudgetConfig(std::size_t budget) {
  Config c = QuickConfig();
  c.StreamBufferBudget = budget;
  c.ShortStreamWindow = kShort;
  return c;
}

asio::awaitable<std::shared_ptr<Stream>> OpenFromPeer(RawSetup& setup, std::uint32_t id) {
  co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, id, 0));
  auto s = co_await setup.session->Accept();
  EXPECT_TRUE(s.has_value());
  auto ack = co_await setup.peer->Receive();
  EXPECT_EQ(ack.header.flags, flag::kAck);
  co_return s ? *s : nullptr;
}

// Sends `n` bytes of DATA on `id` in frames of at most 32 KiB.
asio::awaitable<void> SendData(RawPeer& peer, std::uint32_t id, std::size_t n,
                               std::uint8_t seed = 1) {
  auto bytes = Pattern(n, seed);
  for (std::size_t off = 0; off < n; off += 32768) {
    const std::size_t len = std::min<std::size_t>(32768, n - off);
    co_await peer.Send(MakeHeader(FrameType::kData, 0, id, static_cast<std::uint32_t>(len)),
                       {bytes.begin() + off, bytes.begin() + off + len});
  }
}

asio::awaitable<std::vector<std::uint8_t>> ReadExactly(Stream& stream, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await stream.read_some(asio::buffer(out.data() + got, n - got));
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

// The window updates for `id` that come before the answer to a PING sent now.
asio::awaitable<std::vector<std::uint32_t>> UpdatesSoFar(RawPeer& peer, std::uint32_t id) {
  co_await peer.Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 77));
  std::vector<std::uint32_t> updates;
  for (;;) {
    auto f = co_await peer.Receive();
    if (f.header.type == static_cast<std::uint8_t>(FrameType::kPing)) co_return updates;
    if (f.header.type == static_cast<std::uint8_t>(FrameType::kWindowUpdate) &&
        f.header.stream_id == id) {
      updates.push_back(f.header.length);
    }
  }
}

struct UpdateCase {
  const char* name;
  std::size_t budget;                  // 0: no budget
  std::size_t sentAndRead;             // on the second stream, after the first holds a full window
  std::vector<std::uint32_t> updates;  // what the reader's reads grant
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class WindowUpdateTiming : public ::testing::TestWithParam<UpdateCase> {};

// A first stream holds a full window that nobody reads; the second receives and reads some.
TEST_P(WindowUpdateTiming, UpdatesFollowTheSessionsBufferBudget) {
  const UpdateCase c = GetParam();
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer, BudgetConfig(c.budget));
    auto stalled = co_await OpenFromPeer(setup, 1);
    auto reader = co_await OpenFromPeer(setup, 3);
    CO_ASSERT(stalled && reader);
    co_await SendData(*setup.peer, 1, kWindow);
    co_await SendData(*setup.peer, 3, c.sentAndRead, 2);
    auto got = co_await ReadExactly(*reader, c.sentAndRead);
    EXPECT_EQ(got, Pattern(c.sentAndRead, 2));
    auto updates = co_await UpdatesSoFar(*setup.peer, 3);
    EXPECT_EQ(updates, c.updates);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, WindowUpdateTiming,
    ::testing::Values(
        // Without a budget, or within it, half the window consumed grants it back.
        UpdateCase{"no budget", 0, kWindow / 2, {kWindow / 2}},
        UpdateCase{"within the budget", 16u << 20, kWindow / 2, {kWindow / 2}},
        UpdateCase{"within the budget, less than half read", 16u << 20, kWindow / 2 - 1, {}},
        // Over it, the stream is granted up to the short window only, at half of that.
        UpdateCase{"over, still holding more than the short window", 128 * 1024, kWindow / 2, {}},
        UpdateCase{
            "over, half the short window left", 128 * 1024, kWindow - kShort / 2, {kShort / 2}},
        UpdateCase{"over, less than half of it free", 128 * 1024, kWindow - kShort / 2 - 1, {}}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) {
      std::string name = info.param.name;
      for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Sends `total` bytes on `id` as the session's window updates allow, and records the updates.
asio::awaitable<void> SendWithinWindow(RawPeer& peer, std::uint32_t id, std::size_t total,
                                       std::vector<std::uint32_t>* updates) {
  auto bytes = Pattern(total, 3);
  std::uint64_t window = kWindow;
  std::size_t off = 0;
  while (off < total) {
    while (window == 0) {
      auto f = co_await peer.ReceiveType(FrameType::kWindowUpdate);
      if (f.header.stream_id != id) continue;
      updates->push_back(f.header.length);
      window += f.header.length;
    }
    const std::size_t len = std::min<std::size_t>({32768, total - off, window});
    co_await peer.Send(MakeHeader(FrameType::kData, 0, id, static_cast<std::uint32_t>(len)),
                       {bytes.begin() + off, bytes.begin() + off + len});
    off += len;
    window -= len;
  }
}

asio::awaitable<void> ReadInto(std::shared_ptr<Stream> stream, std::size_t n,
                               std::vector<std::uint8_t>* out, bool* done) {
  *out = co_await ReadExactly(*stream, n);
  *done = true;
}

// A stalled stream's full buffer puts the session over its budget: another stream still moves
// everything, in short windows. Once the stalled stream is read, its buffer is freed and full
// windows are granted again.
TEST(BufferBudget, AStalledStreamNarrowsTheOthersWindowsUntilItsBufferIsFreed) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer, BudgetConfig(128 * 1024));
    auto stalled = co_await OpenFromPeer(setup, 1);
    auto other = co_await OpenFromPeer(setup, 3);
    CO_ASSERT(stalled && other);
    co_await SendData(*setup.peer, 1, kWindow);

    std::vector<std::uint8_t> received;
    bool readDone = false;
    asio::co_spawn(ex, ReadInto(other, kTotal, &received, &readDone), asio::detached);
    std::vector<std::uint32_t> updates;
    co_await SendWithinWindow(*setup.peer, 3, kTotal, &updates);
    while (!readDone) co_await Pause(1ms);
    EXPECT_EQ(received, Pattern(kTotal, 3));
    CO_ASSERT(!updates.empty());
    for (auto u : updates) EXPECT_LE(u, kShort) << "a full window granted while over budget";
    EXPECT_EQ(stalled->BufferCapacity(), kWindow);

    // The other stream's buffer, emptied while over budget, is no larger than the short window.
    EXPECT_LE(other->BufferCapacity(), kShort);

    // Reading the stalled stream empties its buffer, which is freed; the session is within its
    // budget again, so the read grants a whole window.
    auto held = co_await ReadExactly(*stalled, kWindow);
    EXPECT_EQ(held, Pattern(kWindow));
    EXPECT_EQ(stalled->BufferCapacity(), 0u);
    auto granted = co_await UpdatesSoFar(*setup.peer, 1);
    EXPECT_EQ(granted, std::vector<std::uint32_t>({kWindow}));
  });
}

}  // namespace
}  // namespace rerudad::yamux
