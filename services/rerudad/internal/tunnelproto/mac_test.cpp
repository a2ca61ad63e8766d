/*
 * Pins the key id and both MACs to fixed values, then shows which inputs each MAC depends on.
 * Inputs holds a complete valid claim whose defaults give the golden values; a test changes a
 * field and passes the record to Auth or Server. Server also needs an AUTH text, which authText
 * builds from the same record unless the test supplies one. One test runs a Python script and
 * compares its output with the same constants.
 */
#include "tunnelproto/mac.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "corvane/common/encoding.h"
#include "tunnelproto/errors.h"
#include "tunnelproto/sign_in.h"

namespace rerudad::tunnelproto {
namespace {

// The fixed inputs; testdata/mac_vectors.py computes the same vectors with Python's hashlib.
const std::string kKey = "rtk_0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Gives 32 consecutive byte values: bytes(0) is 0 to 31 and bytes(32) is 32 to 63. The two nonces
// thus differ in each position, so swapping them would change a MAC. The first starts with a zero
// byte, which a std::string holds like any other.
std::string bytes(int from) {
  std::string s;
  for (int i = from; i < from + 32; ++i) s += static_cast<char>(i);
  return s;
}
const std::string kServerNonce = bytes(0);
const std::string kClientNonce = bytes(32);
// Built from kServerNonce, so it must stay below it: these globals are initialised from top to
// bottom. The hash covers this exact text, so even a changed key order would break the golden
// values.
const std::string kHello =
    R"({"max_lanes":4,"max_proto":1,"min_proto":1,"ping_s":20,"server_nonce":")" +
    corvane::encoding::hex_lower(kServerNonce) + R"(","type":"hello"})";
const std::string kSessionID = "00112233aabbccdd";

constexpr std::string_view kGoldenKeyID = "a7461e6abc34fa52";
constexpr std::string_view kGoldenAuthMAC =
    "4deb7ae64f5761e0911d289b62d026ccd64c666e5556542c1c79380c20c8dd96";
constexpr std::string_view kGoldenServerMAC =
    "141f73056c715a4bc7059a0f7875c075ceac9f9ec49b85553cd8e3b3651ecdc5";

// Any change to a default here also changes what the golden constants must be.
struct Inputs {
  std::string key = kKey, server_nonce = kServerNonce, hello = kHello;
  std::int64_t slot = 7, lane = 0;
  std::string key_id = std::string(kGoldenKeyID), client_nonce = kClientNonce;
  std::int64_t proto = 1;
  std::string version = "0.8.0";
  std::string auth_text;  // empty: the AUTH text that NewAuth's record encodes to
  std::string session_id = kSessionID;
  std::int64_t max_lanes = 4;
};

corvane::Result<std::string> Auth(const Inputs& in) {
  return AuthMAC(in.key, in.server_nonce, in.hello, in.slot, in.lane, in.key_id, in.client_nonce,
                 in.proto, in.version);
}

// Follows the other fields of the record, so a changed slot also changes the AUTH text that Server
// hashes. The fields must be valid for NewAuth unless auth_text is set.
std::string authText(const Inputs& in) {
  if (!in.auth_text.empty()) return in.auth_text;
  auto auth = NewAuth(in.key, in.server_nonce, in.hello, in.slot, in.lane, in.key_id,
                      in.client_nonce, in.proto, in.version);
  EXPECT_TRUE(auth.has_value());
  return EncodeJSON(*auth).value();
}

corvane::Result<std::string> Server(const Inputs& in) {
  // Filled by position, so the order must match the members of Claim; slot and lane have the same
  // type, and swapping them would still compile.
  Claim claim{in.slot,  in.lane,    in.key_id,     in.client_nonce,
              in.proto, in.version, in.session_id, in.max_lanes};
  return ServerMAC(in.key, in.server_nonce, in.hello, authText(in), claim);
}

TEST(TunnelMac, GoldenVectors) {
  EXPECT_EQ(KeyID(kKey), kGoldenKeyID);
  EXPECT_EQ(Auth({}).value(), kGoldenAuthMAC);
  EXPECT_EQ(Server({}).value(), kGoldenServerMAC);
}

// The golden vectors come from a second, independent implementation in Python.
TEST(TunnelMac, GoldenVectorsAgreeWithPython) {
  // Runs through the shell and needs python3 on the path.
  const std::string command = std::string("python3 ") + MAC_VECTORS_SCRIPT;
  // The deleter closes the pipe on each way out, including an early return from a failed ASSERT.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // This catches only a failure to start the shell. A missing interpreter or script still gives a
  // pipe, just without vectors, and shows up in the count below.
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> values;
  std::array<char, 1024> line{};
  while (fgets(line.data(), line.size(), pipe.get()) != nullptr) {
    std::string s(line.data());
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Splits at the first equals sign, so later ones stay in the value. Lines without one are
    // ignored.
    const auto eq = s.find('=');
    if (eq != std::string::npos) values[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // Checked before the lookups, because operator[] would add an empty entry for a missing key.
  ASSERT_EQ(values.size(), 4u) << "the script printed no vectors";
  EXPECT_EQ(values["key_id"], kGoldenKeyID);
  EXPECT_EQ(values["auth_mac"], kGoldenAuthMAC);
  EXPECT_EQ(values["auth_text"], authText({}));
  EXPECT_EQ(values["server_mac"], kGoldenServerMAC);
}

TEST(TunnelMac, EveryClaimItemChangesBothMacs) {
  // Each changed value still passes the claim checks, such as slot 8 or a key id of sixteen zeros,
  // so value() can be called on the results.
  const std::vector<std::pair<std::string, std::function<void(Inputs&)>>> changes = {
      {"key", [](Inputs& in) { in.key += "x"; }},
      {"server nonce", [](Inputs& in) { in.server_nonce[31] ^= 1; }},
      {"client nonce", [](Inputs& in) { in.client_nonce[0] ^= 1; }},
      {"hello text by one space", [](Inputs& in) { in.hello.insert(1, " "); }},
      {"slot", [](Inputs& in) { in.slot = 8; }},
      {"lane", [](Inputs& in) { in.lane = 1; }},
      {"key id", [](Inputs& in) { in.key_id = "0000000000000000"; }},
      {"proto", [](Inputs& in) { in.proto = 2; }},
      {"version", [](Inputs& in) { in.version = "0.8.1"; }},
  };
  for (const auto& [name, change] : changes) {
    Inputs in;
    change(in);
    EXPECT_NE(Auth(in).value(), kGoldenAuthMAC) << name;
    // The AUTH text is rebuilt from the changed record, so its hash differs here as well as the
    // item itself.
    EXPECT_NE(Server(in).value(), kGoldenServerMAC) << name;
  }
  // Items only the server's MAC covers.
  const std::vector<std::pair<std::string, std::function<void(Inputs&)>>> server_only = {
      {"auth text", [](Inputs& in) { in.auth_text = authText({}) + " "; }},
      {"session id", [](Inputs& in) { in.session_id = "00112233aabbccde"; }},
      {"max lanes", [](Inputs& in) { in.max_lanes = 5; }},
  };
  for (const auto& [name, change] : server_only) {
    Inputs in;
    change(in);
    // The client MAC must stay the same, as these items are not among its inputs.
    EXPECT_EQ(Auth(in).value(), kGoldenAuthMAC) << name;
    EXPECT_NE(Server(in).value(), kGoldenServerMAC) << name;
  }
}

TEST(TunnelMac, ClaimChecksAreStoppingPlainErrors) {
  struct Case {
    std::string name;
    std::function<void(Inputs&)> change;
    std::string error;
  };
  // Covers the first values outside each limit: 31 and 33 nonce bytes, slots 0 and 251, and a key
  // id of 15 characters. The upper-case id has the right length and value but the wrong letter
  // case.
  const Case cases[] = {
      {"short server nonce", [](Inputs& in) { in.server_nonce.pop_back(); }, "nonces are 32 bytes"},
      {"long client nonce", [](Inputs& in) { in.client_nonce += "x"; }, "nonces are 32 bytes"},
      {"slot 0", [](Inputs& in) { in.slot = 0; }, "slot or key id out of range"},
      {"slot 251", [](Inputs& in) { in.slot = 251; }, "slot or key id out of range"},
      {"upper-case key id", [](Inputs& in) { in.key_id = "A7461E6ABC34FA52"; },
       "slot or key id out of range"},
      {"short key id", [](Inputs& in) { in.key_id = "a7461e6abc34fa5"; },
       "slot or key id out of range"},
  };
  for (const auto& c : cases) {
    Inputs in;
    c.change(in);
    // Keeps Server from calling NewAuth, which refuses bad claims too and would fail the
    // expectation inside authText.
    in.auth_text = "{}";
    // Both MACs check the claim through the same helper, so they must give the same text.
    for (const auto& result : {Auth(in), Server(in)}) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, c.error) << c.name;
      EXPECT_FALSE(IsProtocolError(result.error())) << c.name;
    }
  }
  // Both ends of the slot range are allowed.
  Inputs edge;
  edge.slot = 250;
  EXPECT_TRUE(Auth(edge).has_value());
  edge.slot = 1;
  EXPECT_TRUE(Auth(edge).has_value());
}

TEST(TunnelMac, NewAuthFillsEveryField) {
  auto auth = NewAuth(kKey, kServerNonce, kHello, 7, 0, kGoldenKeyID, kClientNonce, 1, "0.8.0");
  ASSERT_TRUE(auth.has_value());
  // The nonce goes in as 32 raw bytes and must come out as 64 hex characters, since the record is
  // sent as JSON.
  EXPECT_EQ(auth->client_nonce, corvane::encoding::hex_lower(kClientNonce));
  EXPECT_EQ(auth->key_id, kGoldenKeyID);
  EXPECT_EQ(auth->mac, kGoldenAuthMAC);
  EXPECT_EQ(auth->type, "auth");
  EXPECT_EQ(auth->slot, 7);
  EXPECT_EQ(auth->proto, 1);
  EXPECT_EQ(auth->version, "0.8.0");

  // A failed MAC must make NewAuth fail with the same plain error, not return a record without a
  // MAC.
  auto bad = NewAuth(kKey, "short", kHello, 7, 0, kGoldenKeyID, kClientNonce, 1, "0.8.0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "nonces are 32 bytes");
}

TEST(TunnelMac, MacsMatch) {
  // The copy lies at another address, so this compares contents.
  EXPECT_TRUE(MACsMatch(kGoldenAuthMAC, std::string(kGoldenAuthMAC)));
  EXPECT_TRUE(MACsMatch("", ""));
  // Both have 64 characters, so only the bytes can tell them apart.
  EXPECT_FALSE(MACsMatch(kGoldenAuthMAC, kGoldenServerMAC));
  EXPECT_FALSE(MACsMatch("abc", "abd"));
  // A common prefix is not enough, whichever side is the longer one.
  EXPECT_FALSE(MACsMatch("abc", "abcd"));
  EXPECT_FALSE(MACsMatch("abcd", "abc"));
}

}  // namespace
}  // namespace rerudad::tunnelproto
