/*
 * Runs a writer over a session whose other end is a raw peer, so the test sees the individual
 * frames that arrive. It checks the frame sizes and the bytes, then a write on a reset stream.
 */
#include "wsframe/frame_writer.h"

#include <gtest/gtest.h>

#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
using yamux::FrameType;

TEST(FrameWriter, CutsWritesInto32KiBPieces) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Let the session send frames as large as the window so the pieces are frameWriter's.
    auto config = QuickConfig();
    config.MaxFramePayload = 1 << 20;
    auto setup = MakeRawSetup(ex, yamux::Role::kClient, config);
    auto stream = co_await setup.session->Open();
    // gtest's own ASSERT macros use a plain `return`, which a coroutine does not allow.
    CO_ASSERT(stream.has_value());
    auto data = Pattern(70000);
    frameWriter writer(*stream);
    auto result = co_await writer.Write(asio::buffer(data));
    EXPECT_TRUE(result.status.has_value());
    EXPECT_EQ(result.written, 70000u);
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint8_t> got;
    while (got.size() < data.size()) {
      auto f = co_await setup.peer->Receive();
      // Frames of other types may arrive in between and carry none of the written data.
      if (f.header.type != static_cast<std::uint8_t>(FrameType::kData)) continue;
      sizes.push_back(f.header.length);
      got.insert(got.end(), f.payload.begin(), f.payload.end());
    }
    // 70000 = 2 * 32768 + 4464, so the last piece is the short one.
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{32768, 32768, 4464}));
    EXPECT_TRUE(got == data);

    // A failure reports what went through before it.
    (*stream)->Reset();
    auto after = co_await writer.Write(asio::buffer(data));
    EXPECT_FALSE(after.status.has_value());
    // The reset stream refuses the first piece already, so nothing is counted.
    EXPECT_EQ(after.written, 0u);
  });
}

}  // namespace
}  // namespace rerudad::wsframe
