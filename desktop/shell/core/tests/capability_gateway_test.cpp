/*
 * Checks how the loopback listener for the capability gateway is bound, kept and handed to the
 * backend. Binding goes through a replaceable binder, which lets a test script the ports it gets;
 * a GatewayCell then keeps one bound gateway, and share_gateway_socket returns the descriptor
 * number as text for the child and logs the result. The log is read back from the temporary data
 * directory, whose logs folder has to exist first.
 */
#include "corvane/shell/core/capability_gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "corvane/shell/core/port_choice.h"

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// A data directory with its logs folder.
struct TempDir : corvane::testing::TempDir {
  TempDir() : corvane::testing::TempDir("corvane-gateway") {
    fs::create_directory(path() / "logs");
  }
  std::string log() const { return read("logs/desktop.log"); }
};

// The kernel completes a loopback connection from the listen queue, so this succeeds without
// anyone calling accept. It fails if the socket is bound but not listening.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(CapabilityGateway, BindsAListeningLoopbackSocket) {
  auto gateway = bind_capability_gateway();
  ASSERT_TRUE(gateway) << gateway.error().message;
  EXPECT_NE(gateway->port, 0);
  EXPECT_FALSE(in_backend_port_range(gateway->port));
  EXPECT_TRUE(accepts_connections(gateway->port));
}

TEST(CapabilityGateway, PortsInTheBackendRangeAreRebound) {
  // A binder that hands out scripted ports; each attempt gets a fresh descriptor.
  struct Script {
    std::vector<std::uint16_t> ports;
    int calls = 0;
  };
  auto binder_for = [](Script& s) {
    // The script is captured by reference so that the test can read the number of calls
    // afterwards.
    return [&s]() -> Result<Gateway> {
      const std::uint16_t port = s.ports[static_cast<std::size_t>(s.calls++)];
      // Duplicating descriptor 0 gives the UniqueFd something of its own to close without closing
      // standard input.
      return Gateway{platform::UniqueFd(::dup(0)), port};
    };
  };
  // 47080 and 47083 lie in the backend range and are passed over; the third port, 50000, is taken.
  Script third_ok{{47080, 47083, 50000, 50001, 50002}};
  auto ok = bind_capability_gateway(binder_for(third_ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 50000);
  EXPECT_EQ(third_ok.calls, 3);

  // The limit is five attempts: the sixth port would be acceptable but is not asked for.
  Script always_in_range{{47080, 47081, 47082, 47083, 47080, 50000}};
  auto refused = bind_capability_gateway(binder_for(always_in_range));
  ASSERT_FALSE(refused);
  EXPECT_EQ(always_in_range.calls, 5);
  EXPECT_EQ(refused.error().message,
            "no free loopback port for the capability gateway (address in use)");

  // An error from the binder itself ends the search at once; just a port in the backend range
  // leads to another try.
  int failing_calls = 0;
  auto failed = bind_capability_gateway([&]() -> Result<Gateway> {
    ++failing_calls;
    return fail("Permission denied (os error 13)");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failing_calls, 1);
}

TEST(CapabilityGateway, CellGatewayIsBoundOnceAndShared) {
  TempDir tmp;
  GatewayCell cell;
  const auto& first = gateway_port(cell, tmp.path());
  ASSERT_TRUE(first);
  // Comparing addresses shows that the second call returns the stored gateway and not an equal new
  // one.
  EXPECT_EQ(&first, &gateway_port(cell, tmp.path()));

  const auto inherited = gateway_inheritance(*first, 3);
  // The descriptor is lent: the gateway's listener still owns it, and 3 is its number inside the
  // child.
  EXPECT_EQ(inherited.fd, first->listener.get());
  EXPECT_EQ(inherited.child_fd, 3);

  auto text = share_gateway_socket(*first, 3, 1234, tmp.path());
  EXPECT_EQ(text, "3");
  EXPECT_NE(tmp.log().find(" capability gateway 127.0.0.1:" + std::to_string(first->port) +
                           " shared with the backend pid=1234\n"),
            std::string::npos)
      << tmp.log();
}

TEST(CapabilityGateway, ClosedListenerIsNotShared) {
  TempDir tmp;
  Gateway closed{platform::UniqueFd(), 50000};
  EXPECT_FALSE(share_gateway_socket(closed, 3, 1, tmp.path()));
  EXPECT_NE(tmp.log().find("capability gateway not shared with the backend: "), std::string::npos)
      << tmp.log();
}

}  // namespace
}  // namespace corvane::desktop
