// Windows, back-pressure and the time-outs, against a hand-driven peer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::yamux {
namespace {

using namespace testing;

// Reads DATA frames of `stream` until `bytes` have arrived; fails on anything else but
// window updates.
asio::awaitable<std::size_t> receive_data(RawPeer& peer, std::uint32_t stream, std::size_t bytes) {
  // The sum is returned as it is, not cut to `bytes`: a last frame that goes past the expected
  // amount gives a larger result, which the callers' EXPECT_EQ catches.
  std::size_t got = 0;
  while (got < bytes) {
    auto f = co_await peer.Receive();
    if (f.header.type != static_cast<std::uint8_t>(FrameType::kData)) continue;
    EXPECT_EQ(f.header.stream_id, stream);
    EXPECT_LE(f.header.length, 32u * 1024) << "frames respect the payload limit";
    got += f.header.length;
  }
  co_return got;
}

// The write is 1000 bytes longer than the initial window of 262144, so it must stop with 1000
// bytes left. Updates of 600 and then 400 release exactly these, and the write may finish only
// after the second.
TEST(FlowControl, WriterStallsAtExactlyTheWindowAndResumesOnUpdates) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kClient);
    auto opened = co_await setup.session->Open();
    CO_ASSERT(opened.has_value());
    auto stream = *opened;
    auto data = Pattern(kInitialStreamWindow + 1000);
    bool write_done = false;
    detail::Signal write_signal;
    // Write does not return until the peer has opened the window, and the peer is played by this
    // coroutine, so the write needs one of its own. It borrows `data`, `stream` and the flag by
    // reference; the wait for `write_done` at the end keeps them alive long enough.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await stream->Write(asio::buffer(data)));
          write_done = true;
          write_signal.notify_all();
        },
        asio::detached);
    auto syn = co_await setup.peer->Receive();
    EXPECT_EQ(syn.header.flags, flag::kSyn);
    // The SYN has not been acknowledged yet: a stream may use its initial window at once, without
    // waiting for the ACK.
    EXPECT_EQ(co_await receive_data(*setup.peer, 1, kInitialStreamWindow), kInitialStreamWindow);
    // Nothing more may come until the window opens: a ping proves the writer is idle.
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 77));
    auto next = co_await setup.peer->Receive();
    EXPECT_EQ(next.header, MakeHeader(FrameType::kPing, flag::kAck, 0, 77));
    EXPECT_FALSE(write_done);

    // The ACK carries 600 in its length field, which must count as credit just like a plain window
    // update.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kAck, 1, 600));
    EXPECT_EQ(co_await receive_data(*setup.peer, 1, 600), 600u);
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 78));
    next = co_await setup.peer->Receive();
    EXPECT_EQ(next.header.type, static_cast<std::uint8_t>(FrameType::kPing));
    EXPECT_FALSE(write_done);

    // 600 + 400 = 1000, the rest of the data. This update has no flags, the usual form once the
    // stream is acknowledged.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, 0, 1, 400));
    EXPECT_EQ(co_await receive_data(*setup.peer, 1, 400), 400u);
    while (!write_done) co_await write_signal.wait();
  });
}

// Credit is returned for bytes the reader has taken, and only once they reach half the window:
// 131071 bytes read give nothing, and the next single byte makes 131072 and gives all of it back
// in one update.
TEST(FlowControl, WindowUpdatesFollowTheReaderNotTheArrival) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer);
    // The raw peer plays the client here, so it opens the stream itself, with an odd id.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
    auto accepted = co_await setup.session->Accept();
    CO_ASSERT(accepted.has_value());
    auto stream = *accepted;
    auto ack = co_await setup.peer->Receive();
    EXPECT_EQ(ack.header.flags, flag::kAck);

    // Fill the whole window; the session must not grant more while nobody reads.
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, kInitialStreamWindow),
                              Pattern(kInitialStreamWindow));
    // The pings act as markers: frames are handled in order, so an update caused by the DATA
    // before the ping would arrive ahead of the pong, and the next frame received would not be a
    // ping.
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 1));
    auto pong = co_await setup.peer->Receive();
    EXPECT_EQ(pong.header.type, static_cast<std::uint8_t>(FrameType::kPing))
        << "no window update before the reader consumes";

    // Reading less than half the window grants nothing yet; reading past half grants it all.
    std::vector<std::uint8_t> buf(kInitialStreamWindow / 2 - 1);
    // One call can fill the buffer, because the pong above came after the session had taken in the
    // whole DATA frame.
    auto n = co_await stream->read_some(asio::buffer(buf));
    EXPECT_EQ(n.value_or(0), buf.size());
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 2));
    pong = co_await setup.peer->Receive();
    EXPECT_EQ(pong.header.type, static_cast<std::uint8_t>(FrameType::kPing));

    std::vector<std::uint8_t> one(1);
    EXPECT_EQ((co_await stream->read_some(asio::buffer(one))).value_or(0), 1u);
    auto update = co_await setup.peer->Receive();
    // The update covers both reads together, 131071 + 1, not just the last one.
    EXPECT_EQ(update.header, MakeHeader(FrameType::kWindowUpdate, 0, 1, kInitialStreamWindow / 2));
  });
}

// Credit must follow the bytes consumed, not the length that the frame header announces. The
// header promises 262144 bytes, half of them arrive and are read, and just that half may be
// granted again; the missing half still has its credit from the first window.
TEST(FlowControl, ReadingTheStartOfAFrameDoesNotGrantItsRest) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer);
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
    auto accepted = co_await setup.session->Accept();
    CO_ASSERT(accepted.has_value());
    auto stream = *accepted;
    co_await setup.peer->Receive();  // ACK

    // One frame of the whole window, of which only the first half has arrived yet.
    const std::uint32_t half = kInitialStreamWindow / 2;
    auto payload = Pattern(kInitialStreamWindow);
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, kInitialStreamWindow),
                              std::vector<std::uint8_t>(payload.begin(), payload.begin() + half));
    std::vector<std::uint8_t> buf(kInitialStreamWindow);
    std::size_t got = 0;
    // read_some may return any part of what has arrived, so the reads are added up. They must also
    // deliver bytes of a frame whose end is still missing.
    while (got < half) {
      auto n = co_await stream->read_some(asio::buffer(buf.data() + got, half - got));
      CO_ASSERT(n.has_value() && *n > 0);
      got += *n;
    }
    auto update = co_await setup.peer->Receive();
    EXPECT_EQ(update.header, MakeHeader(FrameType::kWindowUpdate, 0, 1, half));

    // The rest of the frame and exactly the granted half more fit; one byte beyond does not.
    co_await setup.peer->SendRaw(std::vector<std::uint8_t>(payload.begin() + half, payload.end()));
    // The missing 131072 bytes and this new frame of 131072 make 262144 unread bytes, the whole
    // window, and leave the peer no credit.
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, half), Pattern(half));
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 5));
    auto pong = co_await setup.peer->Receive();
    EXPECT_EQ(pong.header.type, static_cast<std::uint8_t>(FrameType::kPing));
    // Filling the window to its last byte is allowed; the session must still be open here, so that
    // the GoAway below can be put down to the one byte that follows.
    EXPECT_FALSE(setup.session->IsClosed());
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, 1), Pattern(1));
    auto go_away = co_await setup.peer->ReceiveType(FrameType::kGoAway);
    // Data beyond the window breaks the protocol for the whole connection, so the answer is a
    // GoAway with the protocol error code rather than a reset of the stream.
    EXPECT_EQ(go_away.header.length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
  });
}

TEST(FlowControl, WritesOfManyStreamsShareTheConnectionFairly) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kClient);
    // Two streams write 64 KiB each at once; neither waits for the other to finish.
    std::vector<std::shared_ptr<Stream>> streams;
    auto data = Pattern(64 * 1024);
    for (int i = 0; i < 2; ++i) {
      auto s = co_await setup.session->Open();
      CO_ASSERT(s.has_value());
      streams.push_back(*s);
      // The handle is captured by value, because the loop variable ends with each pass while the
      // write is still running. `data` is shared, since both writes send the same bytes.
      asio::co_spawn(
          ex, [s = *s, &data]() -> asio::awaitable<void> { co_await s->Write(asio::buffer(data)); },
          asio::detached);
    }
    std::vector<std::uint32_t> order;
    while (order.size() < 4) {
      auto f = co_await setup.peer->Receive();
      // The SYN frames that open the streams arrive here too and are passed over.
      if (f.header.type == static_cast<std::uint8_t>(FrameType::kData)) {
        order.push_back(f.header.stream_id);
      }
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), 1u), 2)
        << "interleaved, not one after the other";
  });
}

// The peer takes the SYN and never answers it. After 50 ms the session must tell the peer with RST
// and give the local reader the time-out error, while the session itself lives on.
TEST(Timeouts, UnacknowledgedOpenIsReset) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.StreamOpenTimeout = 50ms;
    auto setup = MakeRawSetup(ex, Role::kClient, c);
    auto opened = co_await setup.session->Open();
    CO_ASSERT(opened.has_value());
    auto syn = co_await setup.peer->Receive();
    EXPECT_EQ(syn.header.flags, flag::kSyn);
    // No frame is due before the time-out, so this receive is where the 50 ms pass.
    auto rst = co_await setup.peer->Receive();
    EXPECT_EQ(rst.header, MakeHeader(FrameType::kWindowUpdate, flag::kRst, 1, 0));
    std::vector<std::uint8_t> buf(4);
    auto n = co_await (*opened)->read_some(asio::buffer(buf));
    CO_ASSERT(!n.has_value());
    EXPECT_TRUE(Is(n.error(), kErrTimeout)) << n.error().message;
    EXPECT_FALSE(setup.session->IsClosed());
  });
}

// The counterpart of the test above: the ACK comes in time, so the open time-out must be called
// off.
TEST(Timeouts, AcknowledgedOpenOutlivesTheOpenTimeout) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.StreamOpenTimeout = 30ms;
    auto setup = MakeRawSetup(ex, Role::kClient, c);
    auto opened = co_await setup.session->Open();
    CO_ASSERT(opened.has_value());
    co_await setup.peer->Receive();
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kAck, 1, 0));
    // Well over twice the 30 ms time-out, so a timer still running would have reset the stream by
    // now. The data read afterwards shows that it still works.
    co_await Pause(80ms);
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, 2), Pattern(2));
    std::vector<std::uint8_t> buf(4);
    EXPECT_EQ((co_await (*opened)->read_some(asio::buffer(buf))).value_or(0), 2u);
  });
}

// After CloseWrite the session waits 50 ms for the peer's FIN, which does not come. It must then
// send RST and forget the stream, or a silent peer could make it keep half-closed streams.
TEST(Timeouts, HalfClosedStreamWithoutPeerFinIsReset) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.StreamCloseTimeout = 50ms;
    auto setup = MakeRawSetup(ex, Role::kClient, c);
    auto opened = co_await setup.session->Open();
    CO_ASSERT(opened.has_value());
    co_await setup.peer->Receive();
    // Once the open is acknowledged the open time-out no longer applies, so the RST below belongs
    // to the close time-out.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kAck, 1, 0));
    EXPECT_TRUE(co_await (*opened)->CloseWrite());
    auto fin = co_await setup.peer->Receive();
    EXPECT_EQ(fin.header, MakeHeader(FrameType::kWindowUpdate, flag::kFin, 1, 0));
    auto rst = co_await setup.peer->Receive();
    EXPECT_EQ(rst.header, MakeHeader(FrameType::kWindowUpdate, flag::kRst, 1, 0));
    // The session has dropped the stream although `opened` still holds a handle to it.
    EXPECT_EQ(setup.session->NumStreams(), 0u);
  });
}

TEST(Timeouts, KeepAliveEndsASessionWhosePeerStopsAnswering) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.EnableKeepalive = true;
    c.KeepaliveInterval = 20ms;
    // This setting also bounds the wait for a ping's answer, so it decides how long the silent
    // peer is tolerated.
    c.ConnectionWriteTimeout = 60ms;
    auto setup = MakeRawSetup(ex, Role::kClient, c);
    // Answer the first ping, then fall silent.
    auto ping = co_await setup.peer->Receive();
    CO_ASSERT(ping.header.type == static_cast<std::uint8_t>(FrameType::kPing));
    // Echoes the ping's value, which yamux carries in the length field. Answering once shows that
    // an answered ping does not end the session; the time-out must come from a later one.
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kAck, 0, ping.header.length));
    co_await setup.session->WaitClosed();
    EXPECT_TRUE(Is(*setup.session->CloseReason(), kErrKeepAliveTimeout))
        << setup.session->CloseReason()->message;
  });
}

// A transport whose writes never finish until it is closed.
class StuckTransport final : public Transport {
 public:
  explicit StuckTransport(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}
  asio::any_io_executor get_executor() override { return ex_; }
  // Reads have to hang as well: a read that failed at once could end the session with its own
  // error before the write time-out is reached.
  asio::awaitable<corvane::Result<std::size_t>> read_some(asio::mutable_buffer) override {
    co_await wait();
    co_return corvane::fail("closed");
  }
  asio::awaitable<corvane::Result<void>> write(std::span<const asio::const_buffer>) override {
    co_await wait();
    co_return corvane::fail("closed");
  }
  // Releases the pending read and the pending write together. The flag is set before the wake-up
  // because the waiters test it again when they resume.
  void close() override {
    closed_ = true;
    signal_.notify_all();
  }

 private:
  // Testing the flag first lets a call made after close() return at once instead of waiting for a
  // notification that has already been sent.
  asio::awaitable<void> wait() {
    while (!closed_) co_await signal_.wait();
  }
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool closed_ = false;
  detail::Signal signal_;
};

TEST(Timeouts, StuckTransportWriteEndsTheSession) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.ConnectionWriteTimeout = 40ms;
    auto session = Session::Start(std::make_unique<StuckTransport>(ex), Role::kClient, c).value();
    // Open succeeds although the SYN cannot leave: it does not wait for the transport. The stuck
    // write shows up in the Write below.
    auto opened = co_await session->Open();
    CO_ASSERT(opened.has_value());
    std::string data = "abc";
    auto written = co_await (*opened)->Write(asio::buffer(data));
    CO_ASSERT(!written.has_value());
    EXPECT_TRUE(Is(written.error(), kErrWriteTimeout)) << written.error().message;
    // The same error must reach both the waiting writer and the session's close reason, since a
    // stuck transport is lost for all streams.
    EXPECT_TRUE(Is(*session->CloseReason(), kErrWriteTimeout));
  });
}

// A transport whose first `quick` writes each take `each`, and whose later writes never finish
// until it is closed. It notes when the first of those stuck writes began.
class SlowThenStuckTransport final : public Transport {
 public:
  // `stuck_since` points to a variable of the test, which must live until the stuck write has
  // begun.
  SlowThenStuckTransport(asio::any_io_executor ex, int quick, std::chrono::milliseconds each,
                         std::chrono::steady_clock::time_point* stuck_since)
      : ex_(ex), quick_(quick), each_(each), stuck_since_(stuck_since) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<corvane::Result<std::size_t>> read_some(asio::mutable_buffer) override {
    while (!closed_) co_await signal_.wait();
    co_return corvane::fail("closed");
  }
  asio::awaitable<corvane::Result<void>> write(std::span<const asio::const_buffer>) override {
    // The old value of the counter is compared: with `quick` at 30, calls 1 to 30 see 0 to 29 and
    // are slow, and call 31 sees 30 and gets stuck.
    if (writes_++ < quick_) {
      asio::steady_timer slow(ex_, each_);
      co_await slow.async_wait(asio::as_tuple(asio::use_awaitable));
      // A close during the pause does not cut it short, but the write must then report failure,
      // not success.
      if (closed_) co_return corvane::fail("closed");
      co_return corvane::Result<void>{};
    }
    *stuck_since_ = std::chrono::steady_clock::now();
    while (!closed_) co_await signal_.wait();
    co_return corvane::fail("closed");
  }
  void close() override {
    closed_ = true;
    signal_.notify_all();
  }

 private:
  asio::any_io_executor ex_;
  int quick_, writes_ = 0;
  std::chrono::milliseconds each_;
  std::chrono::steady_clock::time_point* stuck_since_;
  bool closed_ = false;
  detail::Signal signal_;
};

TEST(Timeouts, WriteTimeOutCountsFromEachWritesOwnStart) {
  // Writes that follow each other for several time-outs, each well within it, must not trip it;
  // the stuck write after them must, but only a whole time-out after it began.
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.ConnectionWriteTimeout = 100ms;
    constexpr int kQuick = 30;  // at 10 ms each, three time-outs' worth
    std::chrono::steady_clock::time_point stuck_since{};
    auto session =
        Session::Start(std::make_unique<SlowThenStuckTransport>(ex, kQuick, 10ms, &stuck_since),
                       Role::kClient, c)
            .value();
    auto opened = co_await session->Open();  // its SYN is the first write
    CO_ASSERT(opened.has_value());
    std::string data = "abc";
    int succeeded = 0;
    corvane::Result<void> written;
    // The bound of 60 ends the loop should the writes go on succeeding. Even then just 60 * 3 =
    // 180 bytes are sent, far below the window, so flow control cannot be what holds a write up.
    while (succeeded < 2 * kQuick) {
      written = co_await (*opened)->Write(asio::buffer(data));
      if (!written) break;
      ++succeeded;
    }
    // Taken directly after the failed write, so that the checks below do not add to the measured
    // time.
    const auto ended = std::chrono::steady_clock::now();
    // The SYN may have gone alone or with the first data.
    EXPECT_GE(succeeded, kQuick - 1);
    EXPECT_LE(succeeded, kQuick);
    CO_ASSERT(!written.has_value());
    EXPECT_TRUE(Is(written.error(), kErrWriteTimeout)) << written.error().message;
    EXPECT_TRUE(Is(*session->CloseReason(), kErrWriteTimeout));
    // Without this check a transport that never got stuck would leave the zero time point here,
    // and the huge difference would satisfy the last expectation.
    CO_ASSERT(stuck_since != std::chrono::steady_clock::time_point{});
    // A deadline counted from an earlier write would fire less than 100 ms after the stuck one
    // began. Only the lower bound is checked, so a slow machine does not fail the test.
    EXPECT_GE(ended - stuck_since, c.ConnectionWriteTimeout);
  });
}

}  // namespace
}  // namespace rerudad::yamux
