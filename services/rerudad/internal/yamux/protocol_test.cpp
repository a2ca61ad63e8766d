// Our session against a hand-driven peer: protocol violations, GO_AWAY codes, the accept
// backlog and frames for streams that are gone.

#include <gtest/gtest.h>

#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::yamux {
namespace {

using namespace testing;

// One row of the violation table: the frames are sent in order to a session playing role, and the
// last one is the offence.
struct Violation {
  const char* name;
  Role role;
  std::vector<Header> frames;  // DATA frames get `length` zero bytes of payload
  const char* detail;          // part of the session's close reason
};

// Each case expects the same ending: a GO_AWAY with the protocol error code, the connection
// closed, and a close reason that names the violation.
TEST(Protocol, ViolationsEndTheSessionWithAProtocolErrorGoAway) {
  // The first DATA frame may use up all 262144 bytes; as nothing reads the stream, one more byte
  // is already over the limit.
  const std::uint32_t window = kInitialStreamWindow;
  const std::vector<Violation> cases = {
      {"bad version", Role::kServer, {Header{1, 0, flag::kSyn, 1, 0}}, "frame version 1"},
      {"unknown type", Role::kServer, {Header{0, 4, 0, 0, 0}}, "unknown frame type 4"},
      {"data beyond the window",
       Role::kServer,
       {MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0),
        MakeHeader(FrameType::kData, 0, 1, window), MakeHeader(FrameType::kData, 0, 1, 1)},
       "recv window exceeded"},
      {"SYN for an existing id",
       Role::kServer,
       {MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0),
        MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0)},
       "duplicate stream"},
      {"even id from the client",
       Role::kServer,
       {MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 2, 0)},
       "wrong id parity"},
      {"odd id from the server",
       Role::kClient,
       {MakeHeader(FrameType::kData, flag::kSyn, 3, 0)},
       "wrong id parity"},
      {"stream frame on stream 0",
       Role::kServer,
       {MakeHeader(FrameType::kData, 0, 0, 0)},
       "stream 0"},
      {"ping with both flags",
       Role::kClient,
       {MakeHeader(FrameType::kPing, flag::kSyn | flag::kAck, 0, 1)},
       "PING"},
      {"ping off stream 0",
       Role::kClient,
       {MakeHeader(FrameType::kPing, flag::kSyn, 5, 1)},
       "PING"},
      {"go-away off stream 0",
       Role::kClient,
       {MakeHeader(FrameType::kGoAway, 0, 3, 0)},
       "GO_AWAY off stream 0"},
      {"unknown go-away code",
       Role::kClient,
       {MakeHeader(FrameType::kGoAway, 0, 0, 7)},
       "unknown GO_AWAY code 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto setup = MakeRawSetup(ex, c.role);
      for (const auto& h : c.frames) {
        std::vector<std::uint8_t> payload;
        // Only a valid DATA frame has its length counted as payload. For the others it is a value,
        // such as code 7 in a GO_AWAY, and extra bytes would be parsed as the next header.
        if (h.type == 0 && h.version == 0) payload.resize(h.length);
        co_await setup.peer->Send(h, std::move(payload));
      }
      auto go_away = co_await setup.peer->ReceiveType(FrameType::kGoAway);
      // A GO_AWAY carries its code in the length field.
      EXPECT_EQ(go_away.header.length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
      EXPECT_TRUE(co_await setup.peer->ClosedByPeer());
      // The reason is read only after the session has finished closing, and checked for presence
      // before it is dereferenced.
      co_await setup.session->WaitClosed();
      auto reason = setup.session->CloseReason();
      CO_ASSERT(reason.has_value());
      EXPECT_TRUE(Is(*reason, kErrProtocol)) << reason->message;
      EXPECT_NE(reason->message.find(c.detail), std::string::npos) << reason->message;
    });
  }
}

TEST(Protocol, AnswersPingsAndIgnoresFramesForUnknownStreams) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer);
    // Data and updates for a stream that never existed (or just ended) are dropped quietly.
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 9, 4), Pattern(4));
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, 0, 9, 100));
    // The ping doubles as a barrier: the next frame received must be its answer, so a reset or
    // GO_AWAY sent for the stray frames on stream 9 would fail the comparison.
    co_await setup.peer->Send(MakeHeader(FrameType::kPing, flag::kSyn, 0, 0xABCD));
    auto pong = co_await setup.peer->Receive();
    EXPECT_EQ(pong.header, MakeHeader(FrameType::kPing, flag::kAck, 0, 0xABCD));
    EXPECT_FALSE(setup.session->IsClosed());
  });
}

// Covers both directions of stream setup with a 1 MiB window. The increment in the SYN and in the
// ACK is the part above the initial window: 1048576 - 262144 = 786432.
TEST(Protocol, OpenSendsSynAndAcceptSendsAck) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config big = QuickConfig();
    big.MaxStreamWindow = 1024 * 1024;
    auto setup = MakeRawSetup(ex, Role::kClient, big);
    auto opened = co_await setup.session->Open();
    CO_ASSERT(opened.has_value());
    auto syn = co_await setup.peer->Receive();
    // A window above the initial one is announced with the SYN.
    EXPECT_EQ(syn.header, MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1,
                                     1024 * 1024 - kInitialStreamWindow));

    // The session is the client here and opens odd ids, so the peer, as server, must pick an even
    // one.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 2, 0));
    auto accepted = co_await setup.session->Accept();
    CO_ASSERT(accepted.has_value());
    EXPECT_EQ((*accepted)->Id(), 2u);
    // Accepting is what sends the ACK, and it announces the larger window for this direction of
    // setup too.
    auto ack = co_await setup.peer->Receive();
    EXPECT_EQ(ack.header, MakeHeader(FrameType::kWindowUpdate, flag::kAck, 2,
                                     1024 * 1024 - kInitialStreamWindow));
  });
}

// The backlog counts streams not yet accepted, so no Accept may run before the third SYN;
// otherwise a place would come free and stream 5 would fit.
TEST(Protocol, SynBeyondTheBacklogIsReset) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.AcceptBacklog = 2;
    auto setup = MakeRawSetup(ex, Role::kServer, c);
    for (std::uint32_t id : {1u, 3u, 5u}) {
      co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, id, 0));
    }
    // No ACK can come first, since nothing has been accepted, so the reset of stream 5 is the
    // first frame the peer sees.
    auto rst = co_await setup.peer->Receive();
    EXPECT_EQ(rst.header, MakeHeader(FrameType::kWindowUpdate, flag::kRst, 5, 0));
    // Refusing stream 5 leaves the two waiting streams intact, and they are handed out in the
    // order they arrived.
    for (std::uint32_t id : {1u, 3u}) {
      auto s = co_await setup.session->Accept();
      CO_ASSERT(s.has_value());
      EXPECT_EQ((*s)->Id(), id);
    }
  });
}

// The backlog of 100 is far out of reach, so a refusal here can only come from the cap of 3 on
// incoming streams, which also counts those already accepted.
TEST(Protocol, IncomingStreamsAreCappedInTotalNotJustWhileWaiting) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config c = QuickConfig();
    c.AcceptBacklog = 100;
    c.MaxIncomingStreams = 3;
    auto setup = MakeRawSetup(ex, Role::kServer, c);
    // Holds the handles so that the accepted streams outlive the loop and still count when the
    // fourth SYN arrives.
    std::vector<std::shared_ptr<Stream>> accepted;
    for (std::uint32_t id : {1u, 3u, 5u}) {
      co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, id, 0));
      auto s = co_await setup.session->Accept();  // accepted: the backlog alone would not stop
      CO_ASSERT(s.has_value());
      accepted.push_back(*s);
    }
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 7, 0));
    auto rst = co_await setup.peer->ReceiveType(FrameType::kWindowUpdate);
    // The three accepts answered with WINDOW_UPDATE frames carrying ACK, which are still unread;
    // skip them until the one with RST turns up.
    while (!(rst.header.flags & flag::kRst))
      rst = co_await setup.peer->ReceiveType(FrameType::kWindowUpdate);
    EXPECT_EQ(rst.header, MakeHeader(FrameType::kWindowUpdate, flag::kRst, 7, 0));
    // One ends: there is room for the next.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kRst, 1, 0));
    // Must follow the reset of stream 1: that brings the count from 3 down to 2, leaving room for
    // stream 9. The other way round it would be a fourth stream and be refused.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 9, 0));
    auto next = co_await setup.session->Accept();
    CO_ASSERT(next.has_value());
    EXPECT_EQ((*next)->Id(), 9u);
  });
}

// Follows the buffer's capacity through three stages: zero before any data, the first buffer size
// after a few bytes, and at most 256 KiB after a large unread burst.
TEST(Protocol, AStreamsBufferGrowsWithItsDataNotItsWindow) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer, QuickConfig());
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
    auto s = co_await setup.session->Accept();
    CO_ASSERT(s.has_value());
    auto& stream = **s;
    EXPECT_EQ(stream.BufferCapacity(), 0u) << "nothing is reserved before data arrives";
    co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, 10),
                              std::vector<std::uint8_t>(10, 'a'));
    // Reads only 5 of the 10 bytes, so the other 5 are still buffered when the buffer has to grow
    // and must come out ahead of the new data.
    std::vector<std::uint8_t> piece(5);
    auto n = co_await stream.read_some(asio::buffer(piece));
    CO_ASSERT(n.has_value());
    EXPECT_EQ(stream.BufferCapacity(), Stream::kFirstBufferBytes);
    // 200 KiB in order, in frames of 20000 bytes, none read meanwhile: the buffer grows to hold
    // them and nothing is reordered.
    std::vector<std::uint8_t> sent;
    // The expected output starts with the 5 bytes left over from the first frame.
    for (std::size_t i = 0; i < 5; ++i) sent.push_back('a');
    for (int f = 0; f < 10; ++f) {
      // The bytes depend on both frame and position, so swapped frames would be noticed: frame 0
      // starts with 0, frame 1 with 7. All ten frames, 200000 bytes, fit in the initial window of
      // 262144, so the peer needn't wait for an update.
      std::vector<std::uint8_t> payload(20000);
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(f * 7 + i * 13);
      sent.insert(sent.end(), payload.begin(), payload.end());
      co_await setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, 20000), payload);
    }
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(65536);
    // One read may return less than everything buffered, so pieces are collected until the total
    // of 200005 bytes is reached.
    while (got.size() < sent.size()) {
      auto r = co_await stream.read_some(asio::buffer(buf));
      // A read of zero bytes must fail the test, since the loop would make no progress on it.
      CO_ASSERT(r.has_value() && *r > 0);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    EXPECT_EQ(got, sent);
    EXPECT_GE(stream.BufferCapacity(), Stream::kFirstBufferBytes);
    EXPECT_LE(stream.BufferCapacity(), 256u * 1024);
  });
}

TEST(Protocol, AfterGoAwayIncomingStreamsAreReset) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kServer);
    // Sends a GO_AWAY with the normal code, 0, and leaves the session running.
    EXPECT_TRUE(co_await setup.session->GoAway());
    auto go_away = co_await setup.peer->Receive();
    EXPECT_EQ(go_away.header, MakeHeader(FrameType::kGoAway, 0, 0, 0));
    // A peer that opens anyway (it may not have seen the GO_AWAY yet) is refused per stream.
    co_await setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
    // The refusal is a reset of stream 1 alone; the session must still be open afterwards.
    auto rst = co_await setup.peer->Receive();
    EXPECT_EQ(rst.header, MakeHeader(FrameType::kWindowUpdate, flag::kRst, 1, 0));
    EXPECT_FALSE(setup.session->IsClosed());
  });
}

// A stream that is open when the connection drops must fail its read with the session shutdown
// error, not report a normal end of data.
TEST(Protocol, PeerClosingTheConnectionEndsTheSession) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto setup = MakeRawSetup(ex, Role::kClient);
    auto opened = co_await setup.session->Open();
    CO_ASSERT(opened.has_value());
    // Closes the raw socket without a FIN or GO_AWAY, so the session learns of it only from its
    // transport.
    setup.peer->Socket().close();
    std::vector<std::uint8_t> buf(4);
    auto n = co_await (*opened)->read_some(asio::buffer(buf));
    // The error is inspected next, so a read that succeeded must stop the test here.
    CO_ASSERT(!n.has_value());
    EXPECT_TRUE(Is(n.error(), kErrSessionShutdown));
    co_await setup.session->WaitClosed();
  });
}

}  // namespace
}  // namespace rerudad::yamux
