// The client WebSocket over a scripted byte stream: what one receive holds is chosen by the
// test, so batching, splits, fragments and control frames are exercised deterministically.

#include "wsframe/ws_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <string>
#include <vector>

#include "wsframe/frame_packer.h"
#include "yamux/signal.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
using Bytes = std::vector<std::uint8_t>;

// Hands out scripted chunks, one per read_some (or less when the buffer is smaller), and keeps
// every write. A write can be held until the test lets it finish.
class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(asio::any_io_executor ex) : ex_(ex) {}

  // One Push is the most that one receive can return, since read_some never joins two chunks. That
  // is how a test places a split at an exact byte.
  void Push(Bytes chunk) {
    chunks_.push_back(std::move(chunk));
    arrived_.notify_all();
  }
  // Waiters check hold_ again when woken, so the notify is harmless when the hold is being set
  // rather than lifted.
  void HoldWrites(bool hold) {
    hold_ = hold;
    released_.notify_all();
  }

  asio::any_io_executor get_executor() override { return ex_; }

  // Close wins over queued data: once closed_ is set this returns eof even with chunks left, and
  // HasUnread then shows what the client did not take.
  asio::awaitable<ReadResult> read_some(asio::mutable_buffer buffer) override {
    while (chunks_.empty() && !closed_) co_await arrived_.wait();
    if (closed_) co_return ReadResult{asio::error::make_error_code(asio::error::eof), 0};
    // Counted after the wait, so a receive that is still pending or was ended by Close does not
    // show in the count.
    ++reads;
    auto& front = chunks_.front();
    // A chunk larger than the buffer is handed out in parts: 10 bytes read into room for 4 give 4
    // now and leave 6 for the next call, and each call counts as a receive.
    const std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    // A used-up chunk must leave the queue, or the next call would return 0 bytes without an error
    // instead of waiting for more.
    if (front.empty()) chunks_.pop_front();
    co_return ReadResult{{}, n};
  }

  asio::awaitable<boost::system::error_code> write(
      std::span<const asio::const_buffer> buffers) override {
    // Counted before the hold, so a test can tell that a write is in flight while `written` is
    // still empty.
    ++writes_started;
    while (hold_ && !closed_) co_await released_.wait();
    if (closed_) co_return asio::error::make_error_code(asio::error::broken_pipe);
    // The buffers are joined in order into one entry. The number of entries is therefore the
    // number of finished write calls, however many buffers each call passed.
    Bytes one;
    for (const auto& b : buffers) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      one.insert(one.end(), p, p + b.size());
    }
    written.push_back(std::move(one));
    co_return boost::system::error_code{};
  }

  // Both signals must fire: a reader waiting for data then ends with eof, and a held writer with
  // broken_pipe, instead of waiting forever.
  void Close() override {
    closed_ = true;
    arrived_.notify_all();
    released_.notify_all();
  }

  bool closed() const { return closed_; }
  bool HasUnread() const { return !chunks_.empty(); }

  int reads = 0;
  int writes_started = 0;
  std::vector<Bytes> written;  // one entry per write call

 private:
  asio::any_io_executor ex_;
  std::deque<Bytes> chunks_;
  yamux::detail::Signal arrived_, released_;
  bool hold_ = false;
  bool closed_ = false;
};

// A server frame: unmasked, shortest length encoding.
Bytes serverFrame(Opcode op, const Bytes& payload, bool fin = true) {
  // The top bit marks the final fragment, so a final binary frame starts with 0x82 and an
  // unfinished one with 0x02.
  Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(op))};
  const auto n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // The length goes high byte first: 300 becomes 126, 0x01, 0x2C.
    out.insert(out.end(), {126, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(127);
    // Eight length bytes, highest first: 65536 becomes 0, 0, 0, 0, 0, 1, 0, 0.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame as the tests compare it, with its payload already unmasked.
struct ClientFrame {
  Opcode opcode;
  bool fin;
  Bytes payload;
};

// Decodes what the client wrote, checking that every frame is masked.
std::vector<ClientFrame> clientFrames(const Bytes& bytes) {
  std::vector<ClientFrame> out;
  std::size_t at = 0;
  // Expects whole frames back to back, as in one entry of `written`; header bytes are indexed on
  // that assumption. The mask check is an EXPECT, so decoding goes on after it fails.
  while (at < bytes.size()) {
    const std::uint8_t b0 = bytes[at], b1 = bytes[at + 1];
    EXPECT_NE(b1 & 0x80, 0) << "unmasked client frame";
    std::uint64_t n = b1 & 0x7F;
    std::size_t h = 2;
    if (n == 126) {
      n = (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
      h = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | bytes[at + 2 + i];
      h = 10;
    }
    // The key lies between the length and the payload. For a 3-byte payload h is 2, so the key is
    // at offset 2, the payload at 6 and the next frame at 9.
    const std::uint8_t* key = &bytes[at + h];
    Bytes payload(bytes.begin() + static_cast<std::ptrdiff_t>(at + h + 4),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + h + 4 + n));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    out.push_back({static_cast<Opcode>(b0 & 0x0F), (b0 & 0x80) != 0, std::move(payload)});
    at += h + 4 + n;
  }
  return out;
}

// The client owns the stream; `stream` only borrows it, so use it while `ws` is alive.
struct Fixture {
  std::shared_ptr<WsClient> ws;
  ScriptedStream* stream;
};

// `already_read` stands for bytes that came in behind the handshake's answer, which the client
// must consume before it asks the stream for more.
Fixture makeClient(asio::any_io_executor ex, Bytes already_read = {}) {
  auto s = std::make_unique<ScriptedStream>(ex);
  // Taken before the move, after which `s` no longer points to the stream.
  auto* raw = s.get();
  return {std::make_shared<WsClient>(std::move(s), already_read), raw};
}

TEST(WsClient, TakesSeveralMessagesFromOneReceive) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The first message arrived behind the handshake's answer; three more in one receive.
    auto [ws, stream] = makeClient(ex, serverFrame(Opcode::kText, text("hello")));
    // 40000 bytes need the 16-bit length form, so the receive mixes header sizes.
    const Bytes big(40000, 0x5A);
    stream->Push(concat({serverFrame(Opcode::kBinary, text("one")),
                         serverFrame(Opcode::kBinary, big), serverFrame(Opcode::kBinary, {})}));
    auto first = co_await ws->Read(kMaxMessage);
    CO_ASSERT(first.has_value());
    EXPECT_EQ(first->opcode, Opcode::kText);
    EXPECT_EQ(Bytes(first->payload.begin(), first->payload.end()), text("hello"));
    // The first message must come out of the bytes given at construction, without a receive.
    EXPECT_EQ(stream->reads, 0);
    // The last expected value is an empty payload: a message of no bytes is still delivered as a
    // message, not skipped.
    for (const Bytes& want : std::vector<Bytes>{text("one"), big, {}}) {
      auto m = co_await ws->Read(kMaxMessage);
      CO_ASSERT(m.has_value());
      EXPECT_EQ(m->opcode, Opcode::kBinary);
      EXPECT_TRUE(Bytes(m->payload.begin(), m->payload.end()) == want);
    }
    // The three frames take 5, 40004 and 2 bytes. The count stays at 1 only if the client offers
    // room for all 40011 at once and serves the later messages from what it holds.
    EXPECT_EQ(stream->reads, 1);
  });
}

TEST(WsClient, JoinsAMessageSplitAtAnyByteOfItsHeader) {
  // One size for each length encoding, giving headers of 2, 4 and 10 bytes.
  for (std::size_t size : {5u, 300u, 65536u}) {
    Bytes payload(size);
    // Neighbouring bytes differ, so a payload that is shifted or loses a byte at the cut does not
    // compare equal.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    const Bytes frame = serverFrame(Opcode::kBinary, payload);
    const std::size_t header = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
    // The cuts cover each place inside the header, its very end, and one byte into the payload.
    // For 5 bytes of payload these are 1, 2 and 3.
    for (std::size_t cut = 1; cut <= header + 1; ++cut) {
      SCOPED_TRACE(testing::Message() << size << " bytes cut at " << cut);
      RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [ws, stream] = makeClient(ex);
        stream->Push(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
        stream->Push(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end()));
        auto m = co_await ws->Read(kMaxMessage);
        CO_ASSERT(m.has_value());
        EXPECT_TRUE(Bytes(m->payload.begin(), m->payload.end()) == payload);
      });
    }
  }
}

TEST(WsClient, AssemblesFragmentsAndAnswersPingsBetweenThem) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [ws, stream] = makeClient(ex);
    // As a 4 KiB-fragmenting writer sends a 10000-byte message, with a ping and a pong between.
    Bytes message(10000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    // The range is half open: part(8192, 10000) is the last 1808 bytes.
    auto part = [&](std::size_t from, std::size_t to) {
      return Bytes(message.begin() + static_cast<std::ptrdiff_t>(from),
                   message.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // Only the first fragment names the message type; the others are continuations, and only the
    // last one has the final bit. Control frames may come between them without ending the message.
    stream->Push(concat({serverFrame(Opcode::kBinary, part(0, 4096), false),
                         serverFrame(Opcode::kPing, text("are you there")),
                         serverFrame(Opcode::kContinuation, part(4096, 8192), false)}));
    stream->Push(concat({serverFrame(Opcode::kPong, text("x")),
                         serverFrame(Opcode::kContinuation, part(8192, 10000), true),
                         serverFrame(Opcode::kBinary, text("next"))}));
    auto m = co_await ws->Read(kMaxMessage);
    CO_ASSERT(m.has_value());
    EXPECT_EQ(m->opcode, Opcode::kBinary);
    EXPECT_TRUE(Bytes(m->payload.begin(), m->payload.end()) == message);
    auto next = co_await ws->Read(kMaxMessage);
    CO_ASSERT(next.has_value());
    EXPECT_EQ(Bytes(next->payload.begin(), next->payload.end()), text("next"));

    // One write in total: the ping is answered, while the peer's pong calls for nothing.
    CO_ASSERT(stream->written.size() == 1u);
    auto frames = clientFrames(stream->written[0]);
    CO_ASSERT(frames.size() == 1u);
    EXPECT_EQ(frames[0].opcode, Opcode::kPong);
    // A pong repeats the payload of the ping it answers.
    EXPECT_EQ(frames[0].payload, text("are you there"));
  });
}

TEST(WsClient, SendsAPongBetweenBatchesNeverInsideOne) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [ws, stream] = makeClient(ex);
    // Held before the batch is spawned, so that its write cannot finish until the ping has been
    // read.
    stream->HoldWrites(true);
    // The two payloads need different header sizes, 10 and 2 bytes before the mask key, within a
    // single batch.
    const Bytes a(70000, 1), b(3, 2);
    bool wrote = false;
    // The coroutine refers to this test's locals, which is one more reason to wait for `wrote`
    // before finishing. It holds the client through its own shared pointer.
    asio::co_spawn(
        ex,
        [&, ws = ws]() -> asio::awaitable<void> {
          const std::span<const std::uint8_t> batch[] = {a, b};
          EXPECT_TRUE(co_await ws->Write(Opcode::kBinary, batch));
          wrote = true;
        },
        asio::detached);
    // The ping arrives while the batch is still being sent.
    stream->Push(concat({serverFrame(Opcode::kPing, text("p")), serverFrame(Opcode::kBinary, b)}));
    auto m = co_await ws->Read(kMaxMessage);
    CO_ASSERT(m.has_value());
    // The ping was ahead of the message just read, so the client has already seen it. A count of 1
    // shows that its pong waits for the batch instead of starting a second write.
    EXPECT_EQ(stream->writes_started, 1);
    stream->HoldWrites(false);
    // Nothing notifies this signal, so each wait runs to its deadline. It serves as a 1 ms pause
    // in which the other coroutines can run.
    yamux::detail::Signal never;
    while (!wrote) co_await never.wait(std::chrono::steady_clock::now() + 1ms);

    // The batch goes out whole in one write and the pong follows in another.
    CO_ASSERT(stream->written.size() == 2u);
    auto batch = clientFrames(stream->written[0]);
    CO_ASSERT(batch.size() == 2u);
    EXPECT_TRUE(batch[0].payload == a);
    EXPECT_TRUE(batch[1].payload == b);
    // Both frames are final: a batch holds separate messages, not fragments of one.
    EXPECT_TRUE(batch[0].fin && batch[1].fin);
    auto after = clientFrames(stream->written[1]);
    CO_ASSERT(after.size() == 1u);
    EXPECT_EQ(after[0].opcode, Opcode::kPong);
    EXPECT_EQ(after[0].payload, text("p"));
  });
}

TEST(WsClient, AnswersThePeersCloseAndEndsReading) {
  // `close_payload` is what the peer sends, `error` and `reason` are what the client reports, and
  // `answer` is the payload of the close frame it sends back.
  struct Case {
    const char* name;
    Bytes close_payload;
    const char* error;
    const char* reason;
    Bytes answer;
  };
  // The code is two bytes, high one first: 0x0F, 0xA1 is 4001 and 0x03, 0xE8 is 1000. The answer
  // repeats the code without the reason text. A close without a code is reported as 1005, which
  // the standard reserves for that and forbids on the wire, so its answer is empty too.
  const std::vector<Case> cases = {
      {"code and reason",
       concat({{0x0F, 0xA1}, text("superseded")}),
       "websocket: closed by the peer (4001 superseded)",
       "superseded",
       {0x0F, 0xA1}},
      {"code only", {0x03, 0xE8}, "websocket: closed by the peer (1000)", "", {0x03, 0xE8}},
      {"empty", {}, "websocket: closed by the peer (1005)", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [ws, stream] = makeClient(ex);
      stream->Push(serverFrame(Opcode::kClose, c.close_payload));
      auto m = co_await ws->Read(kMaxMessage);
      CO_ASSERT(!m.has_value());
      EXPECT_EQ(m.error().message, c.error);
      // The "?" tells a missing reason from an empty one: a close without text must still give a
      // present, empty string.
      EXPECT_EQ(ws->PeerCloseReason().value_or("?"), c.reason);
      CO_ASSERT(stream->written.size() == 1u);
      auto frames = clientFrames(stream->written[0]);
      CO_ASSERT(frames.size() == 1u);
      EXPECT_EQ(frames[0].opcode, Opcode::kClose);
      EXPECT_EQ(frames[0].payload, c.answer);
      // Nothing may follow the close.
      const std::span<const std::uint8_t> more[] = {std::span<const std::uint8_t>(c.answer)};
      // The write must fail and also leave the stream untouched, so the count below still shows
      // just the close frame.
      EXPECT_FALSE(co_await ws->Write(Opcode::kBinary, more));
      EXPECT_EQ(stream->written.size(), 1u);
    });
  }
}

TEST(WsClient, RefusesBrokenOrOversizedMessages) {
  // `limit` is what the test passes to Read, so each case sets its own size bound.
  struct Case {
    const char* name;
    std::size_t limit;
    Bytes bytes;  // only what arrives: an oversized payload is refused before it comes
    const char* error;
  };
  const Bytes k4(4096, 7);
  // The limits are passed by as little as one byte: the 64-bit length is 65537 against 65536, and
  // 0x1001 is 4097 against 4096. The two fragments fit one by one, but their sum of 8192 is over
  // 8000. In the masked frame, 0x81 is the mask bit plus a length of 1.
  const std::vector<Case> cases = {
      {"one frame over the limit",
       65536,
       {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1},
       "websocket: message too big"},
      {"sign-in limit", 4096, {0x81, 0x7E, 0x10, 0x01}, "websocket: message too big"},
      {"fragments over the limit", 8000,
       concat({serverFrame(Opcode::kBinary, k4, false), serverFrame(Opcode::kContinuation, k4)}),
       "websocket: message too big"},
      {"continuation first", 65536, serverFrame(Opcode::kContinuation, text("x")),
       "websocket: a continuation frame outside a message"},
      {"new message inside a fragmented one", 65536,
       concat(
           {serverFrame(Opcode::kBinary, text("a"), false), serverFrame(Opcode::kText, text("b"))}),
       "websocket: a new message inside a fragmented one"},
      {"masked", 65536, {0x82, 0x81, 1, 2, 3, 4, 9}, "websocket: masked frame from the server"},
      {"close of one byte", 65536, {0x88, 0x01, 0x03}, "websocket: a close message of one byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [ws, stream] = makeClient(ex);
      stream->Push(c.bytes);
      // The first two cases supply no payload at all. A client that waited for it before checking
      // the length would hang here, as the stream has nothing more to give.
      auto m = co_await ws->Read(c.limit);
      CO_ASSERT(!m.has_value());
      EXPECT_EQ(m.error().message, c.error);
    });
  }
}

TEST(WsClient, CloseSendsNormalAndWaitsForTheAnswer) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [ws, stream] = makeClient(ex);
    ws->Close();
    // The count of writes at the end of the test shows that this second call sent no frame.
    ws->Close();  // idempotent
    // Close is a plain call with nothing to await, so the test polls in 1 ms steps for its
    // effects.
    yamux::detail::Signal tick;
    while (stream->written.empty()) co_await tick.wait(std::chrono::steady_clock::now() + 1ms);
    auto frames = clientFrames(stream->written[0]);
    CO_ASSERT(frames.size() == 1u);
    EXPECT_EQ(frames[0].opcode, Opcode::kClose);
    // The payload is code 1000, high byte first, followed by the reason text.
    EXPECT_EQ(frames[0].payload, concat({{0x03, 0xE8}, text("normal")}));
    // Data before the answer is dropped, a ping is not answered after our close, and the
    // answer ends the handshake and closes the stream.
    stream->Push(
        concat({serverFrame(Opcode::kBinary, text("late")), serverFrame(Opcode::kPing, text("p")),
                serverFrame(Opcode::kClose, {0x03, 0xE8})}));
    auto m = co_await ws->Read(kMaxMessage);
    CO_ASSERT(!m.has_value());
    // The message differs from "closed by the peer" because this side began the close, although
    // the peer's close frame is what ends it.
    EXPECT_EQ(m.error().message, "websocket: the connection was closed");
    while (!stream->closed()) co_await tick.wait(std::chrono::steady_clock::now() + 1ms);
    EXPECT_FALSE(stream->HasUnread());  // the answer was read, not left for the deadline
    EXPECT_EQ(stream->written.size(), 1u);
  });
}

}  // namespace
}  // namespace rerudad::wsframe
