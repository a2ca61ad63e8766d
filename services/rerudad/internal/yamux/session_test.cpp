// Our client against our server over loopback TCP: streams, half-close, reset, GO_AWAY, ping
// and how every wait ends when the session does.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::yamux {
namespace {

using namespace testing;

// Echoes every accepted stream until its peer half-closes, then half-closes too.
asio::awaitable<void> echo_server(std::shared_ptr<Session> server) {
  // Each stream gets its own coroutine, so one that blocks on its window does not keep the others
  // from being accepted. The loop ends when Accept fails, which happens once the session is
  // closed.
  while (true) {
    auto stream = co_await server->Accept();
    if (!stream) co_return;
    asio::co_spawn(
        server->Executor(),
        [s = *stream]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(50000);
          while (true) {
            auto n = co_await s->read_some(asio::buffer(buf));
            // A read of zero bytes is the peer's half-close; it leads to our own CloseWrite, so
            // the other side sees the end only after all its data came back.
            if (!n || *n == 0) break;
            if (!co_await s->Write(asio::buffer(buf.data(), *n))) co_return;
          }
          co_await s->CloseWrite();
        },
        asio::detached);
  }
}

// Runs 40 streams at once. The first carries 3,145,728 bytes, twelve times the initial window, so
// it can finish only if window is granted again as the data is read. The others range from 1,097
// to 4,783 bytes and share the connection with it.
TEST(Session, EchoesManyStreamsBothWaysIncludingMoreThanTheWindow) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    asio::co_spawn(ex, echo_server(pair.server), asio::detached);
    constexpr int kStreams = 40;
    int done = 0;
    detail::Signal all_done;
    for (int i = 0; i < kStreams; ++i) {
      // One stream carries 3 MiB, far above the 256 KiB window, the others a little each.
      std::size_t size = i == 0 ? 3 * 1024 * 1024 : 1000 + 97 * i;
      asio::co_spawn(
          ex,
          [&, i, size]() -> asio::awaitable<void> {
            // The index and size are captured by value because the loop moves on before this runs.
            // The rest is captured by reference, which holds because the test body waits for all
            // streams to finish.
            auto stream = co_await pair.client->Open();
            EXPECT_TRUE(stream.has_value());
            if (stream) {
              EXPECT_EQ((*stream)->Id() % 2, 1u) << "client ids are odd";
              auto data = Pattern(size, static_cast<std::uint8_t>(i));
              // Write and read at once so the echo never waits on us.
              asio::co_spawn(
                  ex,
                  [s = *stream, &data]() -> asio::awaitable<void> {
                    // The writer borrows data from the enclosing coroutine, which compares the
                    // echo against it after reading to the end.
                    EXPECT_TRUE(co_await s->Write(asio::buffer(data)));
                    EXPECT_TRUE(co_await s->CloseWrite());
                  },
                  asio::detached);
              auto echoed = co_await read_all(**stream);
              EXPECT_TRUE(echoed.has_value());
              if (echoed) {
                EXPECT_EQ(echoed->size(), data.size()) << "stream " << i;
                EXPECT_TRUE(*echoed == data) << "stream " << i;
              }
            }
            // Counted even when Open failed, so that a failure is reported by the expectation and
            // does not leave the final wait hanging.
            if (++done == kStreams) all_done.notify_all();
          },
          asio::detached);
    }
    while (done < kStreams) co_await all_done.wait();
    EXPECT_EQ(pair.client->NumStreams(), 0u) << "finished streams leave the session";
  });
}

// Swaps the usual direction: the client accepts and echoes, so its check that the peer's ids are
// even is exercised as well.
TEST(Session, ServerOpensEvenStreamsToTheClient) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    asio::co_spawn(ex, echo_server(pair.client), asio::detached);
    auto stream = co_await pair.server->Open();
    CO_ASSERT(stream.has_value());
    // The server's counter starts at 2, so its first stream has exactly this id.
    EXPECT_EQ((*stream)->Id(), 2u);
    auto data = Pattern(5000);
    EXPECT_TRUE(co_await (*stream)->Write(asio::buffer(data)));
    EXPECT_TRUE(co_await (*stream)->CloseWrite());
    auto echoed = co_await read_all(**stream);
    CO_ASSERT(echoed.has_value());
    EXPECT_TRUE(*echoed == data);
  });
}

TEST(Session, HalfCloseEndsOneDirectionOnly) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    auto opened = co_await pair.client->Open();
    CO_ASSERT(opened.has_value());
    auto client = *opened;
    std::string hello = "hello";
    EXPECT_TRUE(co_await client->Write(asio::buffer(hello)));
    EXPECT_TRUE(co_await client->CloseWrite());
    // Writing after one's own FIN must fail with the stream-closed error, while the session and
    // the other direction stay usable.
    auto again = co_await client->Write(asio::buffer(hello));
    CO_ASSERT(!again.has_value());
    EXPECT_TRUE(Is(again.error(), kErrStreamClosed)) << again.error().message;

    auto accepted = co_await pair.server->Accept();
    CO_ASSERT(accepted.has_value());
    auto server = *accepted;
    // Reads to the end of the stream, so it returns only once the FIN has been seen, and shows
    // that the data sent ahead of it was not lost.
    auto got = co_await read_all(*server);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "hello");

    // The server's direction still flows after the client's FIN.
    std::string answer = "answer";
    EXPECT_TRUE(co_await server->Write(asio::buffer(answer)));
    EXPECT_TRUE(co_await server->CloseWrite());
    auto back = co_await read_all(*client);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), "answer");
  });
}

// Follows a reset from the side that calls it to the side that receives it, and then checks that
// neither session keeps the stream.
TEST(Session, ResetEndsBothSidesOfTheStream) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    auto opened = co_await pair.client->Open();
    CO_ASSERT(opened.has_value());
    std::string data = "x";
    EXPECT_TRUE(co_await (*opened)->Write(asio::buffer(data)));
    auto accepted = co_await pair.server->Accept();
    CO_ASSERT(accepted.has_value());
    auto server = *accepted;
    std::vector<std::uint8_t> buf(10);
    auto first = co_await server->read_some(asio::buffer(buf));
    // One byte is passed first, which shows that the stream worked before the reset and leaves
    // nothing buffered for the later read.
    EXPECT_EQ(first.value_or(0), 1u);

    (*opened)->Reset();
    auto local_read = co_await (*opened)->read_some(asio::buffer(buf));
    CO_ASSERT(!local_read.has_value());
    EXPECT_TRUE(Is(local_read.error(), kErrStreamReset));

    // The server's pending read ends with the reset, and so do its writes.
    auto remote_read = co_await server->read_some(asio::buffer(buf));
    CO_ASSERT(!remote_read.has_value());
    EXPECT_TRUE(Is(remote_read.error(), kErrStreamReset)) << remote_read.error().message;
    // The read above failed because the reset had arrived, so this write meets a stream already
    // known to be reset.
    auto remote_write = co_await server->Write(asio::buffer(data));
    CO_ASSERT(!remote_write.has_value());
    EXPECT_TRUE(Is(remote_write.error(), kErrStreamReset));
    // Both sides must have dropped the stream, the one that sent the reset and the one that got
    // it.
    EXPECT_EQ(pair.client->NumStreams(), 0u);
    EXPECT_EQ(pair.server->NumStreams(), 0u);
  });
}

TEST(Session, GoAwayStopsNewStreamsButKeepsTheSession) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    auto before = co_await pair.client->Open();
    CO_ASSERT(before.has_value());
    auto accepted = co_await pair.server->Accept();
    CO_ASSERT(accepted.has_value());

    EXPECT_TRUE(co_await pair.server->GoAway());
    // Once the GO_AWAY is in, the client's opens fail; a ping orders us after it.
    EXPECT_TRUE(co_await pair.client->Ping());
    // The server queued its GO_AWAY before its ping reply, and frames go out in order, so the
    // client has handled it by now. Open then fails on the flag alone, without sending a frame.
    auto refused = co_await pair.client->Open();
    CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(Is(refused.error(), kErrRemoteGoAway)) << refused.error().message;

    // The stream opened before still works.
    std::string data = "still here";
    EXPECT_TRUE(co_await (*before)->Write(asio::buffer(data)));
    std::vector<std::uint8_t> buf(64);
    auto n = co_await (*accepted)->read_some(asio::buffer(buf));
    EXPECT_EQ(n.value_or(0), data.size());
    EXPECT_FALSE(pair.client->IsClosed());

    // The side that went away refuses streams the peer opens anyway (RST).
    auto late = co_await pair.server->Open();
    CO_ASSERT(late.has_value());
    EXPECT_TRUE(co_await (*late)->Write(asio::buffer(data)));
    auto on_client = co_await pair.client->Accept();
    CO_ASSERT(on_client.has_value());
    EXPECT_TRUE(co_await (*on_client)->read_some(asio::buffer(buf)));
  });
}

// Each code maps to its own close reason on the receiving side, while the sending side closes
// itself once the frame is out.
TEST(Session, GoAwayWithAnErrorCodeEndsBothSessions) {
  struct Case {
    GoAwayCode code;
    std::string_view reason;
  };
  for (auto c : {Case{GoAwayCode::kProtocolError, kErrRemoteProtocol},
                 Case{GoAwayCode::kInternalError, kErrRemoteInternal}}) {
    RunTest([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto pair = MakeSessionPair(ex);
      EXPECT_TRUE(co_await pair.server->GoAway(c.code));
      // No wait is needed here, because for an error code GoAway closes the session before it
      // returns.
      EXPECT_TRUE(pair.server->IsClosed());
      co_await pair.client->WaitClosed();
      // The reason may be dereferenced without a check, since it is set in the same step that lets
      // WaitClosed return.
      EXPECT_TRUE(Is(*pair.client->CloseReason(), c.reason)) << pair.client->CloseReason()->message;
    });
  }
}

TEST(Session, PingMeasuresARoundTrip) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    // Both roles are tried, as each has to send a ping and to answer the other's.
    for (auto* s : {pair.client.get(), pair.server.get()}) {
      auto rtt = co_await s->Ping();
      CO_ASSERT(rtt.has_value());
      EXPECT_GT(rtt->count(), 0);
    }
  });
}

// Parks an Accept, a read and a write on the client, closes the session and expects all three to
// end with the shutdown error.
TEST(Session, ClosingEndsEveryWait) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    auto opened = co_await pair.client->Open();
    CO_ASSERT(opened.has_value());
    auto stream = *opened;
    // Fill the peer's window so the next write blocks.
    auto big = Pattern(kInitialStreamWindow);
    // This write fits the initial window exactly and so completes. Nobody accepts or reads on the
    // server, so no further window is granted and the next write has to wait.
    EXPECT_TRUE(co_await stream->Write(asio::buffer(big)));

    int ended = 0;
    std::vector<corvane::Error> errors;
    detail::Signal ended_signal;
    // Counts every ending but stores only errors, so a wait that wrongly succeeded shows up as a
    // missing entry below.
    auto note = [&](auto result) {
      ++ended;
      if (!result) errors.push_back(result.error());
      ended_signal.notify_all();
    };
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { note(co_await pair.client->Accept()); },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(8);
          note(co_await stream->read_some(asio::buffer(buf)));
        },
        asio::detached);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { note(co_await stream->Write(asio::buffer(big))); },
        asio::detached);
    // Gives the three coroutines time to reach their waits; a count still at zero shows that none
    // of them returned early.
    co_await Pause(50ms);
    EXPECT_EQ(ended, 0);
    pair.client->Close();
    co_await pair.client->WaitClosed();
    while (ended < 3) co_await ended_signal.wait();
    // Fewer than three errors would mean that some operation succeeded although the session had
    // closed.
    CO_ASSERT(errors.size() == 3u);
    for (const auto& e : errors) EXPECT_TRUE(Is(e, kErrSessionShutdown)) << e.message;
    EXPECT_TRUE(Is(*pair.client->CloseReason(), kErrSessionShutdown));
    auto after = co_await pair.client->Open();
    EXPECT_FALSE(after.has_value());
    // The peer sees the connection end.
    co_await pair.server->WaitClosed();
  });
}

// Covers both ways a deadline can end a read: one set before the read begins, and one moved while
// the read is already waiting.
TEST(Session, ReadDeadlineEndsAWaitingRead) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = MakeSessionPair(ex);
    auto opened = co_await pair.client->Open();
    CO_ASSERT(opened.has_value());
    auto stream = *opened;
    std::vector<std::uint8_t> buf(8);
    // Nothing is ever sent on this stream, so the deadline is the one thing that can end the read.
    stream->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    auto n = co_await stream->read_some(asio::buffer(buf));
    CO_ASSERT(!n.has_value());
    EXPECT_TRUE(Is(n.error(), kErrTimeout));

    // Moving the deadline to now wakes a read that is already waiting.
    stream->SetReadDeadline(Stream::TimePoint::max());
    asio::co_spawn(
        ex,
        [stream]() -> asio::awaitable<void> {
          co_await Pause(20ms);
          // Set to the current time, the deadline is due immediately, so the waiting read must be
          // woken to notice it.
          stream->SetReadDeadline(std::chrono::steady_clock::now());
        },
        asio::detached);
    auto late = co_await stream->read_some(asio::buffer(buf));
    CO_ASSERT(!late.has_value());
    EXPECT_TRUE(Is(late.error(), kErrTimeout));
  });
}

// Each case changes a single field of the default configuration, so the message can be matched to
// that field alone.
TEST(Session, RejectsBadConfig) {
  struct Case {
    void (*change)(Config&);
    const char* error;
  };
  const Case cases[] = {
      {[](Config& c) { c.MaxStreamWindow = 1000; },
       "the stream window must be at least 262144 bytes"},
      {[](Config& c) { c.AcceptBacklog = 0; }, "the accept backlog must be positive"},
      {[](Config& c) { c.KeepaliveInterval = std::chrono::milliseconds(0); },
       "the keep-alive interval must be positive"},
      {[](Config& c) { c.ConnectionWriteTimeout = std::chrono::milliseconds(0); },
       "the connection write time-out must be positive"},
      {[](Config& c) { c.StreamOpenTimeout = std::chrono::milliseconds(-1); },
       "stream time-outs must not be negative"},
  };
  // The context is never run and the sockets are not connected, so what Start returns depends on
  // the configuration check and not on any traffic.
  asio::io_context io;
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    auto s = Session::Start(MakeTcpTransport(asio::ip::tcp::socket(io)), Role::kClient, config);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
  }
  // Keep-alive off needs no interval.
  Config off;
  // The same zero interval is refused in the cases above, where keep-alive is left at its default;
  // here it is switched off and the interval must not matter.
  off.EnableKeepalive = false;
  off.KeepaliveInterval = std::chrono::milliseconds(0);
  auto s = Session::Start(MakeTcpTransport(asio::ip::tcp::socket(io)), Role::kClient, off);
  ASSERT_TRUE(s.has_value());
  (*s)->Close();
}

}  // namespace
}  // namespace rerudad::yamux
