/*
 * Runs ParseAddrPort over accepted and refused texts, writing the accepted ones back through Text,
 * then checks the unmapping of IPv4 addresses in IPv6 form.
 */
#include "config/addr_port.h"

#include <gtest/gtest.h>

namespace rerudad::config {
namespace {

TEST(AddrPort, ParsesStrictly) {
  const struct {
    const char* in;
    const char* text;  // nullptr: refused
    bool loopback = false;
  } cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000", true},
      {"127.1.2.3:08080", "127.1.2.3:8080", true},
      {"10.0.0.1:1", "10.0.0.1:1", false},
      {"[::1]:5000", "[::1]:5000", true},
      {"[::ffff:127.0.0.1]:5000", "[::ffff:127.0.0.1]:5000", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"127.0.0.01:80", nullptr},
      {"127.0.0:80", nullptr},
      {"127.0.0.1.5:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:5000", nullptr},
      {"[::1]5000", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"localhost:80", nullptr},
      {"127.0.0.1:+80", nullptr},
      {" 127.0.0.1:80", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = ParseAddrPort(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->Text(), c.text);
    EXPECT_EQ(a->IsLoopback(), c.loopback) << c.in;
  }
}

TEST(AddrPort, UnmapsIPv4InIPv6Form) {
  const auto a = ParseAddrPort("[::ffff:127.0.0.1]:5000");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->IsV4Mapped());
  EXPECT_EQ(a->Unmapped().Text(), "127.0.0.1:5000");
  EXPECT_FALSE(a->Unmapped().is_v6);
  // ::1 lacks the mapped prefix, so Unmapped must return an equal copy, port included.
  const auto b = ParseAddrPort("[::1]:1");
  EXPECT_EQ(b->Unmapped(), *b);
}

}  // namespace
}  // namespace rerudad::config
