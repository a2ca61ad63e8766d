/*
 * Checks listen_loopback from both ends: a real TCP client must reach the port it reports, and a
 * bad address must give an error naming the failed step.
 */
#include "corvane/testing/loopback_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvane::testing {
namespace {

TEST(LoopbackListener, AcceptsConnectionsOnThePortItReports) {
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(ip);
    auto listener = listen_loopback(ip);
    ASSERT_TRUE(listener.has_value()) << listener.error().message;
    // Port 0 in a bind means "pick a free one", so it can't be a port that a client connects to.
    ASSERT_NE(listener->port, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener->port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake into the listen backlog, so connect returns before
    // accept4 runs and one thread can play both sides.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(client);
    ::close(listener->fd);
  }
}

TEST(LoopbackListener, FailuresNameTheStepAndTheAddress) {
  struct Case {
    const char* ip;
    const char* error;
  };
  // 192.0.2.1 is a documentation address no interface of the machine holds.
  for (const Case& c : {Case{"localhost", "listen: not an IPv4 address: localhost"},
                        Case{"192.0.2.1", "bind 192.0.2.1:0: "}}) {
    SCOPED_TRACE(c.ip);
    auto listener = listen_loopback(c.ip);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().message.rfind(c.error, 0), 0u) << listener.error().message;
  }
}

}  // namespace
}  // namespace corvane::testing
