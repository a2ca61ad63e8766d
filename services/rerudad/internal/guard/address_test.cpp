/*
 * Pins the address and name rules with tables of accepted and refused texts, each paired with near
 * misses one step outside a rule. Most tests build their addresses through `addrOf`, so they lean
 * on `ParseAddr`, which has a test of its own for malformed input. All but the last work on fixed
 * text; that one reads the interfaces of the computer it runs on. A change to a prefix, a name or
 * the carried form should come with a row on both sides of the new edge.
 */
#include "guard/address.h"

#include <gtest/gtest.h>

#include "guard/interface_addrs.h"

namespace rerudad::guard {
namespace {

Address addrOf(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Address());
}

TEST(GuardAddress, ForbiddenAddresses) {
  struct Case {
    std::string_view address;
    bool forbidden;
  };
  const Case cases[] = {
      // Cloud metadata and the ranges of the rules.
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fe80::1%1", true},
      {"fd00:ec2::254", true},
      {"fd00:ec2::23", true},
      {"100.100.100.200", true},
      {"168.63.129.16", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"ff02::1", true},
      // The same, carried in IPv6 form or behind NAT64.
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::6464:64c8", true},  // 100.100.100.200
      {"64:ff9b::e000:1", true},     // 224.0.0.1
      {"fd20:ce::254", true},        // Google Cloud's IPv6 metadata
      {"192.0.0.192", true},
      {"64:ff9b:1::a9fe:a9fe", true},  // local-use NAT64
      {"64:ff9b:1:ffff::a9fe:a9fe", true},
      {"::a9fe:a9fe", true},  // IPv4-compatible
      {"::169.254.169.254", true},
      {"::ffff:0:a9fe:a9fe", true},  // SIIT
      {"::ffff:0:192.0.0.192", true},
      {"2002:a9fe:a9fe::1", true},    // 6to4 of 169.254.169.254
      {"2002:c000:c0::", true},       // 6to4 of 192.0.0.192
      {"2002:6464:64c8:1::5", true},  // 6to4 of 100.100.100.200
      // Near misses are ordinary addresses.
      {"100.100.100.201", false},
      {"168.63.129.17", false},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"1.0.0.0", false},
      {"fec0::1", false},
      {"fd00:ec2::255", false},
      {"64:ff9b::808:808", false},
      {"64:ff9b:2::a9fe:a9fe", false},
      {"fd20:ce::255", false},
      {"192.0.0.193", false},
      {"2002:808:808::1", false},
      {"::ffff:0:808:808", false},
      {"::808:808", false},
      {"::ffff:10.0.0.1", false},
      {"127.0.0.1", false},  // this machine is the desktop rules' business
      {"::1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    // The printed address tells which row failed, as the loop does not stop at a mismatch.
    EXPECT_EQ(ForbiddenAddr(addrOf(c.address)), c.forbidden) << c.address;
  }
}

TEST(GuardAddress, CarriedForm) {
  EXPECT_EQ(carriedAddress(addrOf("::ffff:10.1.2.3")), addrOf("10.1.2.3"));
  // The groups a01:203 are the bytes 0a 01 02 03, which is 10.1.2.3.
  EXPECT_EQ(carriedAddress(addrOf("64:ff9b::a01:203")), addrOf("10.1.2.3"));
  EXPECT_EQ(carriedAddress(addrOf("64:ff9b:1::a01:203")), addrOf("10.1.2.3"));
  EXPECT_EQ(carriedAddress(addrOf("::a01:203")), addrOf("10.1.2.3"));
  EXPECT_EQ(carriedAddress(addrOf("::ffff:0:a01:203")), addrOf("10.1.2.3"));
  // In 6to4 the IPv4 address follows the first two bytes, so the ::9 at the end plays no part.
  EXPECT_EQ(carriedAddress(addrOf("2002:a01:203::9")), addrOf("10.1.2.3"));
  EXPECT_EQ(carriedAddress(addrOf("::")), addrOf("::"));
  EXPECT_TRUE(IsLoopback(addrOf("::7f00:1")));
  EXPECT_TRUE(IsLoopback(addrOf("2002:7f00:1::")));
  // The two are equal only because the scope id 7 is cleared.
  EXPECT_EQ(carriedAddress(addrOf("fe80::1%7")), addrOf("fe80::1"));
  EXPECT_EQ(carriedAddress(addrOf("2001:db8::1")), addrOf("2001:db8::1"));
  EXPECT_TRUE(IsLoopback(addrOf("::ffff:127.0.0.5")));
  EXPECT_TRUE(IsLoopback(addrOf("::1")));
  EXPECT_FALSE(IsLoopback(addrOf("10.0.0.1")));
  EXPECT_EQ(addrText(addrOf("fe80::1%7")), "fe80::1");
}

TEST(GuardAddress, ParseAddr) {
  // Brackets and spaces are not trimmed by the parser: "[::1]" fails here, and callers that accept
  // brackets remove them first.
  for (const auto* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4%eth0", "fe80::1%",
                          "example.com", "[::1]", "::1:", " 1.2.3.4"}) {
    EXPECT_FALSE(ParseAddr(bad).has_value()) << bad;
  }
  // An unknown zone name is no error; the address is kept with scope 0.
  EXPECT_TRUE(ParseAddr("fe80::1%no-such-interface").has_value());
}

TEST(GuardAddress, ForbiddenHosts) {
  struct Case {
    std::string_view host;
    bool forbidden;
  };
  // The bracketed rows show that trimming also applies to names and IPv4, and the mixed-case rows
  // that letters are folded before the comparison. Names such as "db.internal" pass, since only
  // exact metadata names and literals are refused here.
  const Case cases[] = {
      {"metadata", true},
      {"metadata.google.internal", true},
      {"metadata.goog", true},
      {"instance-data", true},
      {"instance-data.ec2.internal", true},
      {"METADATA.Google.Internal", true},
      {"metadata.google.internal.", true},
      {"[metadata.goog]", true},
      {"Instance-Data.", true},
      {"169.254.169.254", true},
      {"[169.254.169.254]", true},
      {"[fe80::1%eth0]", true},
      {"[::ffff:169.254.169.254]", true},
      {"[64:ff9b::a9fe:a9fe]", true},
      {"0.1.2.3", true},
      {"metadata..", false},  // only one trailing dot is dropped
      {"metadata.google.internal.example.com", false},
      {"my-metadata", false},
      {"db.internal", false},
      {"localhost", false},
      {"100.100.100.201", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ForbiddenHost(c.host), c.forbidden) << c.host;
}

TEST(GuardAddress, HostsHoldingControlCharacters) {
  using namespace std::string_view_literals;
  for (const auto host :
       {"192.0.2.2\0.corp"sv, "db\t.corp"sv, "\x7f"sv, "a\nb"sv, "db\xc2\x85.corp"sv, "\x1f"sv}) {
    EXPECT_TRUE(HostHasControl(host)) << host;
  }
  // Bytes c3 a9 are "é", and c2 a0 is U+00A0, the first code point after the refused range U+0080
  // to U+009F.
  for (const auto host : {"db.corp"sv, ""sv, "[::1]"sv, "b\xc3\xa9.corp"sv, "\xc2\xa0"sv}) {
    EXPECT_FALSE(HostHasControl(host)) << host;
  }
}

TEST(GuardAddress, GatewayAndLocalhostNames) {
  struct Case {
    std::string_view host;
    bool gateway;
  };
  // A gateway name needs a non-empty label before the suffix, so the bare suffix fails with or
  // without its leading dot. Two trailing dots fail because one is left after the trim.
  const Case gateway_cases[] = {
      {"x.corvane-desktop.invalid", true},      {"X.Corvane-Desktop.INVALID.", true},
      {"a.b.corvane-desktop.invalid", true},    {"corvane-desktop.invalid", false},
      {".corvane-desktop.invalid", false},      {"a..corvane-desktop.invalid", false},
      {"xcorvane-desktop.invalid", false},      {"x.corvane-desktop.invalid..", false},
      {"x.corvane-desktop.invalid.com", false},
  };
  for (const auto& c : gateway_cases) EXPECT_EQ(GatewayName(c.host), c.gateway) << c.host;

  for (const auto* yes : {"localhost", "LOCALHOST.", "db.localhost", "a.b.Localhost"}) {
    EXPECT_TRUE(localhostName(yes)) << yes;
  }
  for (const auto* no : {"localhost..", "mylocalhost", "localhost.com", "127.0.0.1", ""}) {
    EXPECT_FALSE(localhostName(no)) << no;
  }
}

TEST(GuardAddress, InterfaceAddrsIncludeLoopback) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().message;
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), addrOf("127.0.0.1")), addrs->end());
}

}  // namespace
}  // namespace rerudad::guard
