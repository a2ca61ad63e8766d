#include "corvane/platform/loopback.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "corvane/platform/os_error.h"

namespace corvane::platform {
namespace {

using std::chrono::milliseconds;

TEST(Loopback, ConnectSendAndReceiveThroughAListener) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener) << listener.error().message;
  const auto port = local_port(listener->get());
  ASSERT_TRUE(port && *port != 0);

  auto client = connect_loopback(*port, milliseconds(1000));
  ASSERT_TRUE(client) << client.error().error.message;
  UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  ASSERT_TRUE(server);

  char buf[16];
  // Nothing sent yet: the receive would block and a short wait runs out.
  EXPECT_EQ(receive_now(client->get(), buf).value(), std::nullopt);
  EXPECT_EQ(wait_readable(client->get(), milliseconds(10)).value(), false);
  EXPECT_EQ(wait_writable(client->get(), milliseconds(10)).value(), true);

  EXPECT_EQ(send_now(server.get(), "hello").value(), 5u);
  EXPECT_EQ(wait_readable(client->get(), milliseconds(1000)).value(), true);
  EXPECT_EQ(receive_now(client->get(), buf).value(), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "hello");

  server.reset();
  ASSERT_TRUE(wait_readable(client->get(), milliseconds(1000)).value());
  EXPECT_EQ(receive_now(client->get(), buf).value(), 0u);  // end of stream
  // Sending to a closed peer fails (no SIGPIPE ends the test program).
  Result<std::optional<std::size_t>> sent = std::optional<std::size_t>(0);
  for (int i = 0; i < 100 && sent; ++i) sent = send_now(client->get(), "x");
  EXPECT_FALSE(sent);
}

TEST(Loopback, RefusalsAreOsErrors) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener);
  const auto port = *local_port(listener->get());
  // A live listener keeps its port, with or without address reuse.
  for (bool reuse : {false, true}) {
    auto again = listen_loopback(port, {.backlog = 1, .reuse_address = reuse});
    ASSERT_FALSE(again) << reuse;
    EXPECT_EQ(again.error().message, os_error(EADDRINUSE).message);
  }
  listener->reset();
  auto refused = connect_loopback(port, milliseconds(1000));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_EQ(refused.error().error.message, os_error(ECONNREFUSED).message);
}

}  // namespace
}  // namespace corvane::platform
