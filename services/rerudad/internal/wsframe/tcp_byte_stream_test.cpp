// TcpByteStream on loopback, sending in line and from its own thread: the bytes, their order,
// what Close does to queued and waiting writes, and a failed send.

#include "wsframe/tcp_byte_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>

#include "yamux/signal.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
using Sending = TcpByteStream::Sending;
using boost::system::error_code;

class TcpByteStreamTest : public ::testing::TestWithParam<Sending> {};

INSTANTIATE_TEST_SUITE_P(Modes, TcpByteStreamTest,
                         ::testing::Values(Sending::kInLine, Sending::kAhead),
                         [](const auto& info) {
                           return info.param == Sending::kAhead ? "Ahead" : "InLine";
                         });

std::uint8_t patternAt(std::size_t i) {
  return static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
}

// The peer's side: reads to EOF or error, checking every byte against the pattern.
struct Reader {
  std::size_t received = 0;
  std::optional<std::size_t> mismatch;
  error_code ended;
  bool done = false;
  yamux::detail::Signal signal;

  asio::awaitable<void> run(asio::ip::tcp::socket& peer) {
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      auto [ec, n] =
          co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      for (std::size_t i = 0; i < n && !mismatch; ++i) {
        if (buf[i] != patternAt(received + i)) mismatch = received + i;
      }
      received += n;
      if (ec) {
        ended = ec;
        break;
      }
    }
    done = true;
    signal.notify_all();
  }
};

// Writes `total` patterned bytes in gathers of three uneven pieces.
asio::awaitable<error_code> writePattern(TcpByteStream& stream, std::size_t total,
                                         std::size_t* written = nullptr) {
  std::vector<std::uint8_t> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = patternAt(i);
  std::size_t at = 0;
  for (std::size_t round = 0; at < total; ++round) {
    std::array<asio::const_buffer, 3> pieces;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::size_t n =
          std::min(total - at, std::size_t{1 + (round * 7919 + k * 104729) % 90000});
      pieces[k] = asio::buffer(bytes.data() + at, n);
      at += n;
    }
    if (auto ec = co_await stream.write(pieces)) co_return ec;
    if (written != nullptr) *written = at;
  }
  co_return error_code{};
}

asio::awaitable<void> waitFor(Reader& reader) {
  while (!reader.done) co_await reader.signal.wait();
}

TEST_P(TcpByteStreamTest, SendsEveryByteInOrderThenCloseEndsTheStream) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = SocketPair(ex);
    TcpByteStream stream(std::move(a), GetParam());
    EXPECT_EQ(stream.SendsAhead(), GetParam() == Sending::kAhead);
    Reader reader;
    asio::co_spawn(ex, reader.run(b), asio::detached);
    // Well past what the sender queues ahead, so that writes also wait for room.
    constexpr std::size_t kTotal = 6 * 1024 * 1024 + 13;
    EXPECT_FALSE(co_await writePattern(stream, kTotal));
    // Closing right after the last write loses none of it.
    stream.Close();
    co_await waitFor(reader);
    EXPECT_EQ(reader.received, kTotal);
    EXPECT_FALSE(reader.mismatch) << "first wrong byte at " << *reader.mismatch;
    EXPECT_EQ(reader.ended, asio::error::eof);
    // Nothing goes out after Close.
    std::array<asio::const_buffer, 1> one{asio::buffer("x", 1)};
    EXPECT_TRUE(co_await stream.write(one));
  });
}

TEST_P(TcpByteStreamTest, CloseEndsAWriteThatWaitsForAPeerThatDoesNotRead) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = SocketPair(ex);
    const int small = 64 * 1024;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(b.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto stream = std::make_unique<TcpByteStream>(std::move(a), GetParam());
    std::size_t written = 0;
    std::optional<error_code> result;
    yamux::detail::Signal finished;
    // Far more than the socket buffers and the queue hold together.
    constexpr std::size_t kTotal = 32 * 1024 * 1024;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          result = co_await writePattern(*stream, kTotal, &written);
          finished.notify_all();
        },
        asio::detached);
    asio::steady_timer tick(ex);
    // Let the writer get stuck: its progress stops once everything is full.
    for (std::size_t seen = SIZE_MAX; seen != written;) {
      seen = written;
      tick.expires_after(50ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(result) << "the writes cannot all fit";
    stream->Close();
    while (!result) co_await finished.wait();
    EXPECT_EQ(*result, asio::error::operation_aborted) << result->message();
    EXPECT_LT(written, kTotal);
    // The sender gives up flushing to a peer that never reads, so this returns.
    stream.reset();
  });
}

TEST_P(TcpByteStreamTest, ASendThatFailsFailsTheWritesAfterIt) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = SocketPair(ex);
    TcpByteStream stream(std::move(a), GetParam());
    // The peer goes away with a reset.
    const linger abort{1, 0};
    ::setsockopt(b.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    b.close();
    std::array<std::uint8_t, 16 * 1024> bytes{};
    std::array<asio::const_buffer, 1> one{asio::buffer(bytes)};
    error_code first;
    for (int i = 0; i < 10000 && !first; ++i) first = co_await stream.write(one);
    EXPECT_TRUE(first) << "writes to a reset peer kept succeeding";
    EXPECT_NE(first, asio::error::operation_aborted) << first.message();
    EXPECT_TRUE(co_await stream.write(one));
  });
}

}  // namespace
}  // namespace rerudad::wsframe
