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
  std::size_t got = 0;
  while (got < bytes) {
    auto f = co_await peer.receive();
    if (f.header.type != static_cast<std::uint8_t>(FrameType::data)) continue;
    EXPECT_EQ(f.header.stream_id, stream);
    EXPECT_LE(f.header.length, 32u * 1024) << "frames respect the payload limit";
    got += f.header.length;
  }
  co_return got;
}

TEST(FlowControl, WriterStallsAtExactlyTheWindowAndResumesOnUpdates) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = raw_setup(ex, Role::client);
    auto opened = co_await setup.session->open();
    CO_ASSERT(opened.has_value());
    auto stream = *opened;
    auto data = pattern(kInitialStreamWindow + 1000);
    bool write_done = false;
    detail::Signal write_signal;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await stream->write(asio::buffer(data)));
          write_done = true;
          write_signal.notify_all();
        },
        asio::detached);
    auto syn = co_await setup.peer->receive();
    EXPECT_EQ(syn.header.flags, flag::syn);
    EXPECT_EQ(co_await receive_data(*setup.peer, 1, kInitialStreamWindow), kInitialStreamWindow);
    // Nothing more may come until the window opens: a ping proves the writer is idle.
    co_await setup.peer->send(make_header(FrameType::ping, flag::syn, 0, 77));
    auto next = co_await setup.peer->receive();
    EXPECT_EQ(next.header, make_header(FrameType::ping, flag::ack, 0, 77));
    EXPECT_FALSE(write_done);

    co_await setup.peer->send(make_header(FrameType::window_update, flag::ack, 1, 600));
    EXPECT_EQ(co_await receive_data(*setup.peer, 1, 600), 600u);
    co_await setup.peer->send(make_header(FrameType::ping, flag::syn, 0, 78));
    next = co_await setup.peer->receive();
    EXPECT_EQ(next.header.type, static_cast<std::uint8_t>(FrameType::ping));
    EXPECT_FALSE(write_done);

    co_await setup.peer->send(make_header(FrameType::window_update, 0, 1, 400));
    EXPECT_EQ(co_await receive_data(*setup.peer, 1, 400), 400u);
    while (!write_done) co_await write_signal.wait();
  });
}

TEST(FlowControl, WindowUpdatesFollowTheReaderNotTheArrival) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = raw_setup(ex, Role::server);
    co_await setup.peer->send(make_header(FrameType::window_update, flag::syn, 1, 0));
    auto accepted = co_await setup.session->accept();
    CO_ASSERT(accepted.has_value());
    auto stream = *accepted;
    auto ack = co_await setup.peer->receive();
    EXPECT_EQ(ack.header.flags, flag::ack);

    // Fill the whole window; the session must not grant more while nobody reads.
    co_await setup.peer->send(make_header(FrameType::data, 0, 1, kInitialStreamWindow),
                              pattern(kInitialStreamWindow));
    co_await setup.peer->send(make_header(FrameType::ping, flag::syn, 0, 1));
    auto pong = co_await setup.peer->receive();
    EXPECT_EQ(pong.header.type, static_cast<std::uint8_t>(FrameType::ping))
        << "no window update before the reader consumes";

    // Reading less than half the window grants nothing yet; reading past half grants it all.
    std::vector<std::uint8_t> buf(kInitialStreamWindow / 2 - 1);
    auto n = co_await stream->read_some(asio::buffer(buf));
    EXPECT_EQ(n.value_or(0), buf.size());
    co_await setup.peer->send(make_header(FrameType::ping, flag::syn, 0, 2));
    pong = co_await setup.peer->receive();
    EXPECT_EQ(pong.header.type, static_cast<std::uint8_t>(FrameType::ping));

    std::vector<std::uint8_t> one(1);
    EXPECT_EQ((co_await stream->read_some(asio::buffer(one))).value_or(0), 1u);
    auto update = co_await setup.peer->receive();
    EXPECT_EQ(update.header, make_header(FrameType::window_update, 0, 1, kInitialStreamWindow / 2));
  });
}

TEST(FlowControl, ReadingTheStartOfAFrameDoesNotGrantItsRest) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = raw_setup(ex, Role::server);
    co_await setup.peer->send(make_header(FrameType::window_update, flag::syn, 1, 0));
    auto accepted = co_await setup.session->accept();
    CO_ASSERT(accepted.has_value());
    auto stream = *accepted;
    co_await setup.peer->receive();  // ACK

    // One frame of the whole window, of which only the first half has arrived yet.
    const std::uint32_t half = kInitialStreamWindow / 2;
    auto payload = pattern(kInitialStreamWindow);
    co_await setup.peer->send(make_header(FrameType::data, 0, 1, kInitialStreamWindow),
                              std::vector<std::uint8_t>(payload.begin(), payload.begin() + half));
    std::vector<std::uint8_t> buf(kInitialStreamWindow);
    std::size_t got = 0;
    while (got < half) {
      auto n = co_await stream->read_some(asio::buffer(buf.data() + got, half - got));
      CO_ASSERT(n.has_value() && *n > 0);
      got += *n;
    }
    auto update = co_await setup.peer->receive();
    EXPECT_EQ(update.header, make_header(FrameType::window_update, 0, 1, half));

    // The rest of the frame and exactly the granted half more fit; one byte beyond does not.
    co_await setup.peer->send_raw(std::vector<std::uint8_t>(payload.begin() + half, payload.end()));
    co_await setup.peer->send(make_header(FrameType::data, 0, 1, half), pattern(half));
    co_await setup.peer->send(make_header(FrameType::ping, flag::syn, 0, 5));
    auto pong = co_await setup.peer->receive();
    EXPECT_EQ(pong.header.type, static_cast<std::uint8_t>(FrameType::ping));
    EXPECT_FALSE(setup.session->is_closed());
    co_await setup.peer->send(make_header(FrameType::data, 0, 1, 1), pattern(1));
    auto go_away = co_await setup.peer->receive_type(FrameType::go_away);
    EXPECT_EQ(go_away.header.length, static_cast<std::uint32_t>(GoAwayCode::protocol_error));
  });
}

TEST(FlowControl, WritesOfManyStreamsShareTheConnectionFairly) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = raw_setup(ex, Role::client);
    // Two streams write 64 KiB each at once; neither waits for the other to finish.
    std::vector<std::shared_ptr<Stream>> streams;
    auto data = pattern(64 * 1024);
    for (int i = 0; i < 2; ++i) {
      auto s = co_await setup.session->open();
      CO_ASSERT(s.has_value());
      streams.push_back(*s);
      asio::co_spawn(
          ex, [s = *s, &data]() -> asio::awaitable<void> { co_await s->write(asio::buffer(data)); },
          asio::detached);
    }
    std::vector<std::uint32_t> order;
    while (order.size() < 4) {
      auto f = co_await setup.peer->receive();
      if (f.header.type == static_cast<std::uint8_t>(FrameType::data)) {
        order.push_back(f.header.stream_id);
      }
    }
    EXPECT_EQ(std::count(order.begin(), order.end(), 1u), 2)
        << "interleaved, not one after the other";
  });
}

TEST(Timeouts, UnacknowledgedOpenIsReset) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = quick_config();
    c.stream_open_timeout = 50ms;
    auto setup = raw_setup(ex, Role::client, c);
    auto opened = co_await setup.session->open();
    CO_ASSERT(opened.has_value());
    auto syn = co_await setup.peer->receive();
    EXPECT_EQ(syn.header.flags, flag::syn);
    auto rst = co_await setup.peer->receive();
    EXPECT_EQ(rst.header, make_header(FrameType::window_update, flag::rst, 1, 0));
    std::vector<std::uint8_t> buf(4);
    auto n = co_await (*opened)->read_some(asio::buffer(buf));
    CO_ASSERT(!n.has_value());
    EXPECT_TRUE(is(n.error(), kErrTimeout)) << n.error().message;
    EXPECT_FALSE(setup.session->is_closed());
  });
}

TEST(Timeouts, AcknowledgedOpenOutlivesTheOpenTimeout) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = quick_config();
    c.stream_open_timeout = 30ms;
    auto setup = raw_setup(ex, Role::client, c);
    auto opened = co_await setup.session->open();
    CO_ASSERT(opened.has_value());
    co_await setup.peer->receive();
    co_await setup.peer->send(make_header(FrameType::window_update, flag::ack, 1, 0));
    co_await pause(80ms);
    co_await setup.peer->send(make_header(FrameType::data, 0, 1, 2), pattern(2));
    std::vector<std::uint8_t> buf(4);
    EXPECT_EQ((co_await (*opened)->read_some(asio::buffer(buf))).value_or(0), 2u);
  });
}

TEST(Timeouts, HalfClosedStreamWithoutPeerFinIsReset) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = quick_config();
    c.stream_close_timeout = 50ms;
    auto setup = raw_setup(ex, Role::client, c);
    auto opened = co_await setup.session->open();
    CO_ASSERT(opened.has_value());
    co_await setup.peer->receive();
    co_await setup.peer->send(make_header(FrameType::window_update, flag::ack, 1, 0));
    EXPECT_TRUE(co_await (*opened)->close_write());
    auto fin = co_await setup.peer->receive();
    EXPECT_EQ(fin.header, make_header(FrameType::window_update, flag::fin, 1, 0));
    auto rst = co_await setup.peer->receive();
    EXPECT_EQ(rst.header, make_header(FrameType::window_update, flag::rst, 1, 0));
    EXPECT_EQ(setup.session->num_streams(), 0u);
  });
}

TEST(Timeouts, KeepAliveEndsASessionWhosePeerStopsAnswering) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = quick_config();
    c.enable_keepalive = true;
    c.keepalive_interval = 20ms;
    c.connection_write_timeout = 60ms;
    auto setup = raw_setup(ex, Role::client, c);
    // Answer the first ping, then fall silent.
    auto ping = co_await setup.peer->receive();
    CO_ASSERT(ping.header.type == static_cast<std::uint8_t>(FrameType::ping));
    co_await setup.peer->send(make_header(FrameType::ping, flag::ack, 0, ping.header.length));
    co_await setup.session->wait_closed();
    EXPECT_TRUE(is(*setup.session->close_reason(), kErrKeepAliveTimeout))
        << setup.session->close_reason()->message;
  });
}

// A transport whose writes never finish until it is closed.
class StuckTransport final : public Transport {
 public:
  explicit StuckTransport(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<corvane::Result<std::size_t>> read_some(asio::mutable_buffer) override {
    co_await wait();
    co_return corvane::fail("closed");
  }
  asio::awaitable<corvane::Result<void>> write(std::span<const asio::const_buffer>) override {
    co_await wait();
    co_return corvane::fail("closed");
  }
  void close() override {
    closed_ = true;
    signal_.notify_all();
  }

 private:
  asio::awaitable<void> wait() {
    while (!closed_) co_await signal_.wait();
  }
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool closed_ = false;
  detail::Signal signal_;
};

TEST(Timeouts, StuckTransportWriteEndsTheSession) {
  run_test([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = quick_config();
    c.connection_write_timeout = 40ms;
    auto session = Session::start(std::make_unique<StuckTransport>(ex), Role::client, c).value();
    auto opened = co_await session->open();
    CO_ASSERT(opened.has_value());
    std::string data = "abc";
    auto written = co_await (*opened)->write(asio::buffer(data));
    CO_ASSERT(!written.has_value());
    EXPECT_TRUE(is(written.error(), kErrWriteTimeout)) << written.error().message;
    EXPECT_TRUE(is(*session->close_reason(), kErrWriteTimeout));
  });
}

}  // namespace
}  // namespace rerudad::yamux
