/*
 * Tests free_port against the running kernel and free_port_candidates on fixed texts. The live
 * tests bind the port, compare it with the machine's ephemeral range and probe its lock file
 * through a second open; the fixed texts allow exact bounds and counts.
 */
#include "corvane/testing/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace corvane::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Whether another open file, as another process would have, fails to lock `path`.
bool locked_elsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Without O_CREAT a missing lock file is not created by the probe, and it counts as not locked.
  if (fd < 0) return false;
  // When the probe does get the lock, the close below releases it again.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

bool contains(const std::vector<std::uint16_t>& ports, int port) {
  // The binary search relies on the candidates being in ascending order.
  return std::binary_search(ports.begin(), ports.end(), static_cast<std::uint16_t>(port));
}

TEST(FreePort, NothingListensAndItCanBeBound) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  sockaddr_in addr = loopback(port);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // A refused connection shows that nothing listens on the port.
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(client);
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR is left unset, so the bind succeeds only if no earlier socket still occupies the
  // port.
  EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(server);
}

TEST(FreePort, OutsideTheEphemeralRangeAndHeldAgainstOtherProcesses) {
  std::ifstream range_file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  range_file >> low >> high;
  ASSERT_GT(high, 0);
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 3; ++i) {
    const std::uint16_t port = free_port();
    EXPECT_TRUE(port < low || port > high) << port;
    EXPECT_TRUE(port < 47080 || port > 47083) << port;
    // The locks of earlier rounds are still held by this process, so a repeated port would mean
    // that free_port ignored them.
    EXPECT_TRUE(seen.insert(port).second) << "picked twice: " << port;
    EXPECT_TRUE(locked_elsewhere("/tmp/corvane-test-ports/" + std::to_string(port) + ".lock"))
        << port;
  }
}

TEST(FreePort, CandidatesLeaveOutTheEphemeralReservedAndFixedPorts) {
  const auto ports = free_port_candidates("1024\t40000\n", "50000-50001,60000\n");
  ASSERT_FALSE(ports.empty());
  // The range 1024-40000 covers the lowest candidates from 20000 on, so the first one left is
  // 40001.
  EXPECT_EQ(ports.front(), 40001);
  EXPECT_EQ(ports.back(), 65535);
  for (int p : {47080, 47081, 47082, 47083, 50000, 50001, 60000}) {
    EXPECT_FALSE(contains(ports, p)) << p;
  }
  EXPECT_TRUE(contains(ports, 49999));
  EXPECT_TRUE(contains(ports, 50002));
  // 25535 ports lie above 40000; without the four fixed and three reserved ones, 25528 remain.
  EXPECT_EQ(ports.size(), 65535u - 40000u - 4u - 3u);
  // No room outside the ephemeral range: nothing rather than a port a connection may take.
  EXPECT_TRUE(free_port_candidates("1024 65535", "").empty());
  // The usual range with no reserved ports: everything from 20000 up to it, and above it.
  const auto usual = free_port_candidates("32768\t60999\n", "\n");
  EXPECT_EQ(usual.front(), 20000);
  EXPECT_TRUE(contains(usual, 32767));
  // Both ends of the ephemeral range are excluded, while their outer neighbours 32767 and 61000
  // stay available.
  EXPECT_FALSE(contains(usual, 32768));
  EXPECT_FALSE(contains(usual, 60999));
  EXPECT_TRUE(contains(usual, 61000));
}

}  // namespace
}  // namespace corvane::testing
