// The receive side of a stream: lending its buffer to a writer (wrapping, growing and being reset
// while lent, and the window following what is consumed, not what is lent), and DATA payloads
// whose bytes arrive in transport reads of any size.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>

#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::yamux {
namespace {

using namespace testing;

std::vector<std::uint8_t> Bytes(const Stream::Lent& lent) {
  std::vector<std::uint8_t> out;
  for (const auto& span : lent.spans) {
    const auto* p = static_cast<const std::uint8_t*>(span.data());
    out.insert(out.end(), p, p + span.size());
  }
  return out;
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// A session facing a raw peer, with one stream the peer opened.
struct Opened {
  RawSetup setup;
  std::shared_ptr<Stream> stream;
};

asio::awaitable<Opened> OpenFromPeer(asio::any_io_executor ex) {
  Opened o{MakeRawSetup(ex, Role::kServer), nullptr};
  co_await o.setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 1, 0));
  auto s = co_await o.setup.session->Accept();
  EXPECT_TRUE(s.has_value());
  if (s) o.stream = *s;
  co_return o;
}

// Lends once at least `n` bytes are buffered (a lend that finds fewer is given back untouched).
asio::awaitable<Stream::Lent> LendAtLeast(Stream& stream, std::size_t n) {
  while (true) {
    auto lent = co_await stream.Lend();
    EXPECT_TRUE(lent.has_value());
    if (!lent || lent->size >= n) co_return lent ? *lent : Stream::Lent{};
    stream.Consume(0);
    co_await Pause(1ms);
  }
}

TEST(ReceiveBuffer, ALendThatWrapsAndOutlivesAGrowthKeepsItsBytesInOrder) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto o = co_await OpenFromPeer(ex);
    CO_ASSERT(o.stream);
    auto& peer = *o.setup.peer;
    auto& stream = *o.stream;
    const auto sent = Pattern(3000 + 2000 + 2000);
    // 3000 bytes, 2000 of them consumed: the next 2000 wrap around the 4 KiB ring.
    co_await peer.Send(MakeHeader(FrameType::kData, 0, 1, 3000), Slice(sent, 0, 3000));
    auto first = co_await LendAtLeast(stream, 3000);
    EXPECT_EQ(Bytes(first), Slice(sent, 0, 3000));
    stream.Consume(2000);
    CO_ASSERT(stream.BufferCapacity() == Stream::kFirstBufferBytes);
    co_await peer.Send(MakeHeader(FrameType::kData, 0, 1, 2000), Slice(sent, 3000, 2000));
    auto wrapped = co_await LendAtLeast(stream, 3000);
    EXPECT_GT(wrapped.spans[1].size(), 0u) << "the lend should wrap";
    EXPECT_EQ(Bytes(wrapped), Slice(sent, 2000, 3000));

    // More than the ring holds arrives while it is lent: it grows, the lent spans stay valid and
    // unchanged, and what was lent is consumed in part.
    co_await peer.Send(MakeHeader(FrameType::kData, 0, 1, 2000), Slice(sent, 5000, 2000));
    co_await peer.Send(MakeHeader(FrameType::kWindowUpdate, flag::kFin, 1, 0));
    auto before = Bytes(wrapped);
    while (stream.BufferCapacity() == Stream::kFirstBufferBytes) co_await Pause(1ms);
    EXPECT_EQ(Bytes(wrapped), before);
    stream.Consume(1234);
    wrapped = {};

    auto rest = co_await LendAtLeast(stream, 7000 - 2000 - 1234);
    EXPECT_EQ(Bytes(rest), Slice(sent, 2000 + 1234, 7000 - 2000 - 1234));
    stream.Consume(rest.size);
    auto end = co_await stream.Lend();
    CO_ASSERT(end.has_value());
    EXPECT_EQ(end->size, 0u) << "after the FIN and the last byte, a lend marks the end";
  });
}

TEST(ReceiveBuffer, TheWindowReopensForConsumedBytesNotLentOnes) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto o = co_await OpenFromPeer(ex);
    CO_ASSERT(o.stream);
    auto& peer = *o.setup.peer;
    const auto sent = Pattern(kInitialStreamWindow);
    for (std::size_t off = 0; off < sent.size(); off += 32768) {
      co_await peer.Send(MakeHeader(FrameType::kData, 0, 1, 32768), Slice(sent, off, 32768));
    }
    auto lent = co_await LendAtLeast(*o.stream, sent.size());
    EXPECT_EQ(Bytes(lent), sent);
    // Below half the window nothing is granted; then exactly what was consumed.
    o.stream->Consume(100 * 1024);
    lent = co_await LendAtLeast(*o.stream, sent.size() - 100 * 1024);
    o.stream->Consume(60 * 1024);
    auto update = co_await peer.ReceiveType(FrameType::kWindowUpdate);
    while (update.header.length == 0) update = co_await peer.ReceiveType(FrameType::kWindowUpdate);
    EXPECT_EQ(update.header.stream_id, 1u);
    EXPECT_EQ(update.header.length, 160u * 1024);
    // A full window on top of the 96 KiB still buffered would overrun it: the grant was exact.
    co_await peer.Send(MakeHeader(FrameType::kData, 0, 1, 160 * 1024),
                       std::vector<std::uint8_t>(160 * 1024, 7));
    lent = co_await LendAtLeast(*o.stream, kInitialStreamWindow);
    EXPECT_EQ(lent.size, kInitialStreamWindow);
    o.stream->Consume(0);
  });
}

TEST(ReceiveBuffer, AResetWhileLentLeavesTheLentBytesReadable) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto o = co_await OpenFromPeer(ex);
    CO_ASSERT(o.stream);
    const auto sent = Pattern(20000);
    co_await o.setup.peer->Send(MakeHeader(FrameType::kData, 0, 1, 20000), sent);
    auto lent = co_await LendAtLeast(*o.stream, sent.size());
    co_await o.setup.peer->Send(MakeHeader(FrameType::kWindowUpdate, flag::kRst, 1, 0));
    while (o.setup.session->NumStreams() > 0) co_await Pause(1ms);
    o.stream->Consume(10);  // late, after the reset: harmless
    auto after = co_await o.stream->Lend();
    EXPECT_TRUE(after.has_value()) << "the rest is still buffered";
    o.stream->Consume(0);
    // The last handle to the stream goes; the lend alone keeps its memory.
    std::weak_ptr<Stream> weak = o.stream;
    o.stream.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Bytes(lent), sent);
  });
}

// The peer's bytes handed over in reads of scripted sizes: each read gives at most the next size
// (the last one repeats); once everything is out, reads wait for close.
class ScriptedTransport final : public Transport {
 public:
  ScriptedTransport(asio::any_io_executor ex, std::vector<std::uint8_t> bytes,
                    std::vector<std::size_t> sizes)
      : ex_(std::move(ex)), bytes_(std::move(bytes)), sizes_(sizes.begin(), sizes.end()) {}

  asio::any_io_executor get_executor() override { return ex_; }

  asio::awaitable<corvane::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    while (off_ == bytes_.size() && !closed_) co_await closed_signal_.wait();
    if (closed_) co_return corvane::fail("closed");
    std::size_t cap = sizes_.front();
    if (sizes_.size() > 1) sizes_.pop_front();
    const std::size_t n = std::min({buffer.size(), cap, bytes_.size() - off_});
    std::memcpy(buffer.data(), bytes_.data() + off_, n);
    off_ += n;
    co_return n;
  }

  asio::awaitable<corvane::Result<void>> write(std::span<const asio::const_buffer>) override {
    co_return corvane::Result<void>{};
  }

  void close() override {
    closed_ = true;
    closed_signal_.notify_all();
  }

 private:
  asio::any_io_executor ex_;
  std::vector<std::uint8_t> bytes_;
  std::deque<std::size_t> sizes_;
  std::size_t off_ = 0;
  bool closed_ = false;
  detail::Signal closed_signal_;
};

void Append(std::vector<std::uint8_t>& wire, const Header& h,
            const std::vector<std::uint8_t>& payload = {}) {
  auto bytes = EncodeHeader(h);
  wire.insert(wire.end(), bytes.begin(), bytes.end());
  wire.insert(wire.end(), payload.begin(), payload.end());
}

TEST(ReceiveBuffer, LargePayloadsArriveIntactWhateverTheTransportReadsCutThem) {
  // A payload larger than the session's own read buffer, then a small frame and the FIN. The
  // first read ends at every offset near the first header's end and near the large payload's
  // end (plus a byte of the next header); the later reads vary between small and large.
  constexpr std::size_t kLarge = 100000, kSmall = 100;
  const auto payload = Pattern(kLarge + kSmall, 3);
  std::vector<std::uint8_t> wire;
  Append(wire, MakeHeader(FrameType::kData, flag::kSyn, 1, kLarge), Slice(payload, 0, kLarge));
  Append(wire, MakeHeader(FrameType::kData, 0, 1, kSmall), Slice(payload, kLarge, kSmall));
  Append(wire, MakeHeader(FrameType::kWindowUpdate, flag::kFin, 1, 0));
  std::vector<std::size_t> firsts;
  for (std::size_t k = 1; k <= kHeaderSize + 2; ++k) firsts.push_back(k);
  for (std::size_t k = kHeaderSize + kLarge - 2; k <= 2 * kHeaderSize + kLarge + 2; ++k) {
    firsts.push_back(k);
  }
  firsts.push_back(65536);
  for (std::size_t later : {std::size_t{5}, std::size_t{13}, std::size_t{4096}, kLarge}) {
    for (std::size_t first : firsts) {
      SCOPED_TRACE(::testing::Message() << "first read " << first << ", then " << later);
      RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto transport =
            std::make_unique<ScriptedTransport>(ex, wire, std::vector<std::size_t>{first, later});
        auto session = Session::Start(std::move(transport), Role::kServer, QuickConfig()).value();
        auto stream = co_await session->Accept();
        CO_ASSERT(stream.has_value());
        auto got = co_await read_all(**stream);
        CO_ASSERT(got.has_value());
        EXPECT_TRUE(*got == payload) << "got " << got->size() << " bytes";
        EXPECT_FALSE(session->IsClosed());
        session->Close();
      });
    }
  }
}

}  // namespace
}  // namespace rerudad::yamux
