#include "corvane/testing/free_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

TEST(FreePort, NothingListensAndItCanBeBound) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  sockaddr_in addr = loopback(port);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(client);
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(server);
}

}  // namespace
}  // namespace corvane::testing
