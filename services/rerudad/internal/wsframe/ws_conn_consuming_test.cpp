// wsConn's write_consuming, which masks DATA payloads where they lie and gathers them into the
// send, against the copying write: the same frames must give the same bytes on the wire.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cstring>
#include <vector>

#include "wsframe/ws_codec.h"
#include "wsframe/ws_conn.h"
#include "yamux/frame.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

namespace asio = boost::asio;
using yamux::FrameType;
using yamux::testing::Pattern;
using yamux::testing::RunTest;
namespace flag = yamux::flag;

// Keeps every byte written; reads never come. `in_place`: as plain TCP, or as TLS (which copies).
class CaptureStream final : public ByteStream {
 public:
  CaptureStream(asio::any_io_executor ex, std::vector<std::uint8_t>& wire, bool in_place)
      : ex_(ex), wire_(wire), in_place_(in_place) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<ReadResult> read_some(asio::mutable_buffer) override {
    co_return ReadResult{asio::error::make_error_code(asio::error::operation_aborted), 0};
  }
  asio::awaitable<boost::system::error_code> write(
      std::span<const asio::const_buffer> buffers) override {
    for (const auto& b : buffers) {
      auto* p = static_cast<const std::uint8_t*>(b.data());
      wire_.insert(wire_.end(), p, p + b.size());
    }
    co_return boost::system::error_code{};
  }
  void Close() override {}
  bool SendsInPlace() const override { return in_place_; }

 private:
  asio::any_io_executor ex_;
  std::vector<std::uint8_t>& wire_;
  bool in_place_;
};

struct Frame {
  FrameType type;
  std::uint16_t flags;
  std::uint32_t stream;
  std::size_t offset, length;  // the payload, within the chunk (DATA only)
  bool consumable = true;
};
using Write = std::vector<Frame>;

struct Message {
  std::vector<std::uint8_t> raw;  // header and masked payload as sent
  std::uint32_t key = 0;
  std::vector<std::uint8_t> payload;  // unmasked
};

std::vector<Message> messagesOf(std::span<const std::uint8_t> wire) {
  std::vector<Message> out;
  while (!wire.empty()) {
    // Client frames are masked, which the server-side parser refuses; read the header by hand.
    std::size_t header = 2;
    std::uint64_t length = wire[1] & 0x7F;
    if (length == 126) {
      length = (std::uint64_t{wire[2]} << 8) | wire[3];
      header = 4;
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | wire[2 + i];
      header = 10;
    }
    EXPECT_EQ(wire[0], 0x82) << "a final binary frame";
    EXPECT_TRUE(wire[1] & 0x80) << "masked";
    Message m;
    for (int i = 0; i < 4; ++i) m.key = (m.key << 8) | wire[header + i];
    header += 4;
    const std::size_t total = header + static_cast<std::size_t>(length);
    if (wire.size() < total) {
      ADD_FAILURE() << "the wire ends inside a message";
      break;
    }
    m.raw.assign(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(total));
    m.payload.assign(wire.begin() + static_cast<std::ptrdiff_t>(header),
                     wire.begin() + static_cast<std::ptrdiff_t>(total));
    Mask(m.payload, m.key);
    out.push_back(std::move(m));
    wire = wire.subspan(total);
  }
  return out;
}

// Sends `writes` over a wsConn whose payloads lie in `chunk`, through the copying write or
// write_consuming, and returns the wire.
asio::awaitable<std::vector<std::uint8_t>> send(const std::vector<Write>& writes,
                                                std::vector<std::uint8_t>& chunk, bool consuming,
                                                bool in_place = true) {
  std::vector<std::uint8_t> wire;
  auto ex = co_await asio::this_coro::executor;
  auto conn = newWSConn(std::make_shared<WsClient>(
      std::make_unique<CaptureStream>(ex, wire, in_place), std::span<const std::uint8_t>()));
  for (const auto& w : writes) {
    std::vector<yamux::HeaderBytes> headers;
    headers.reserve(w.size());
    std::vector<asio::const_buffer> buffers;
    std::vector<char> marks;
    for (const auto& f : w) {
      const auto length = static_cast<std::uint32_t>(f.type == FrameType::kData ? f.length : 7);
      headers.push_back(yamux::EncodeHeader(yamux::MakeHeader(f.type, f.flags, f.stream, length)));
      buffers.emplace_back(headers.back().data(), headers.back().size());
      marks.push_back(0);
      if (f.type == FrameType::kData && f.length > 0) {
        buffers.emplace_back(chunk.data() + f.offset, f.length);
        marks.push_back(f.consumable ? 1 : 0);
      }
    }
    std::unique_ptr<bool[]> consumable(new bool[marks.size()]);
    for (std::size_t i = 0; i < marks.size(); ++i) consumable[i] = marks[i] != 0;
    corvane::Result<void> ok;
    if (consuming) {
      ok = co_await conn->write_consuming(buffers,
                                          std::span<const bool>(consumable.get(), marks.size()));
    } else {
      ok = co_await conn->write(buffers);
    }
    EXPECT_TRUE(ok) << ok.error().message;
  }
  co_return wire;
}

TEST(WsConnConsuming, PutsTheSameBytesOnTheWireAsTheCopy) {
  constexpr auto D = FrameType::kData;
  constexpr auto W = FrameType::kWindowUpdate;
  struct Case {
    const char* name;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"one full DATA frame", {{{D, 0, 1, 0, 32768}}}},
      {"one short DATA frame", {{{D, 0, 1, 5, 3}}}},
      {"several frames in one message",
       {{{D, flag::kSyn, 1, 0, 1000},
         {W, 0, 3, 0, 0},
         {D, 0, 5, 1000, 31000},
         {D, flag::kFin, 7, 0, 0}}}},
      {"a batch of several messages",
       {{{D, 0, 1, 0, 32768},
         {D, 0, 3, 32768, 32768},
         {W, 0, 5, 0, 0},
         {D, 0, 1, 2 * 32768, 32767}}}},
      // The send window splits one chunk into frames, in one batch or in batches of their own;
      // odd sizes move the key's position within each message.
      {"a chunk split in one batch", {{{D, 0, 1, 0, 4093}, {D, 0, 1, 4093, 28675}}}},
      {"a chunk split across batches",
       {{{D, 0, 1, 0, 4093}}, {{D, 0, 1, 4093, 3}}, {{D, 0, 1, 4096, 28672}}}},
      {"empty and FIN frames only",
       {{{D, flag::kFin, 1, 0, 0}, {W, flag::kFin, 3, 0, 0}}, {{W, flag::kRst, 5, 0, 0}}}},
      {"consumable payloads beside copied ones",
       {{{D, 0, 1, 0, 1001, true}, {D, 0, 3, 1001, 2000, false}, {D, 0, 5, 3001, 999, true}}}},
  };
  for (const bool in_place : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(in_place ? "sent in place" : "a stream that copies");
      const auto pristine = Pattern(3 * 32768, 7);
      std::vector<std::uint8_t> copied_chunk = pristine, consumed_chunk = pristine;
      std::vector<std::uint8_t> copied, consumed;
      RunTest([&](asio::any_io_executor) -> asio::awaitable<void> {
        copied = co_await send(c.writes, copied_chunk, false);
        consumed = co_await send(c.writes, consumed_chunk, true, in_place);
      });
      EXPECT_EQ(copied_chunk, pristine) << "the copying write changed its buffers";
      const auto want = messagesOf(copied);
      const auto got = messagesOf(consumed);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // What the copying path sends under the key this message drew.
        std::vector<std::uint8_t> expected(kMaxClientHeader);
        expected.resize(BuildClientHeader(Opcode::kBinary, true, want[i].payload.size(), got[i].key,
                                          expected.data()));
        std::vector<std::uint8_t> body = want[i].payload;
        Mask(body, got[i].key);
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(got[i].raw, expected);
      }
      // Bytes no consumable frame carried are left as they were, and all of them when the stream
      // copies anyway.
      std::vector<bool> given(pristine.size(), false);
      for (const auto& w : c.writes) {
        for (const auto& f : w) {
          if (f.type != D || !f.consumable || !in_place) continue;
          for (std::size_t k = f.offset; k < f.offset + f.length; ++k) given[k] = true;
        }
      }
      for (std::size_t k = 0; k < pristine.size(); ++k) {
        if (!given[k] && consumed_chunk[k] != pristine[k]) {
          ADD_FAILURE() << "byte " << k << " changed though no consumable frame carried it";
          break;
        }
      }
    }
}

}  // namespace
}  // namespace rerudad::wsframe
