/*
 * Tests the sign-in codec from both sides: records are encoded and decoded back, and literal JSON
 * texts are fed to DecodeSignIn to pin the edges of its checks and the exact wording of its
 * errors. The two text builders supply valid fixed members, so that a case needs to spell out just
 * the members it is about.
 */
#include "tunnelproto/sign_in.h"

#include <gtest/gtest.h>

#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {
namespace {

// The nonce and the MAC have the same length but different letters, so a mix-up of the two members
// would show in the comparisons.
const std::string kNonce(64, 'a');
const std::string kMac(64, 'b');

// `extra` is spliced in after a comma and before the closing brace, so it must hold at least one
// member, without braces of its own.
std::string helloText(std::string extra = R"("max_lanes":4,"max_proto":1,"min_proto":1)") {
  return R"({"type":"hello","server_nonce":")" + kNonce + R"(",)" + extra + "}";
}

// Sets proto to 1 ahead of `fields`. A case may repeat "proto" there, because the parser keeps the
// last value of a duplicate key.
std::string authText(std::string fields) {
  return R"({"type":"auth","client_nonce":")" + kNonce + R"(","mac":")" + kMac +
         R"(","key_id":"0123456789abcdef","proto":1,)" + fields + "}";
}

TEST(TunnelSignIn, RoundTripsEveryMessage) {
  Hello hello;
  hello.limits.max_streams = 256;
  hello.limits.stream_opens_per_second = 20;
  hello.max_lanes = 4;
  hello.min_proto = 1;
  hello.max_proto = 2;
  hello.ping_s = 20;
  hello.server_nonce = kNonce;
  // Filled by position in the order of declaration: lane 0, proto 1, slot 250. The slot and the
  // 64-byte version sit on their upper bounds. The type has to be "auth", since decoding sets it
  // and equality compares it.
  Auth auth{kNonce, "0123456789abcdef", 0, kMac, 1, 250, "auth", std::string(64, 'v')};
  Welcome welcome{kMac, 3, "0011223344556677"};
  Refused refused{"unsupported_version", 2, 3};
  const SignInMessage messages[] = {hello, auth, welcome, refused};
  for (const auto& m : messages) {
    // The generic lambda lets overload resolution pick the EncodeJSON that fits the alternative
    // held.
    auto text = std::visit([](const auto& r) { return EncodeJSON(r); }, m);
    ASSERT_TRUE(text.has_value()) << RecordName(m);
    auto back = DecodeSignIn(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().message;
    EXPECT_EQ(*back, m) << *text;
  }
}

TEST(TunnelSignIn, AuthIsCompactWithKeysInProtocolOrder) {
  Auth auth{kNonce, "0123456789abcdef", 0, kMac, 1, 7, "auth", "0.8.0"};
  // Compares the whole text, because the header promises that the bytes sent are also the bytes
  // hashed; a space or a moved key would matter.
  EXPECT_EQ(EncodeJSON(auth).value(),
            R"({"client_nonce":")" + kNonce + R"(","key_id":"0123456789abcdef","lane":0,"mac":")" +
                kMac + R"(","proto":1,"slot":7,"type":"auth",)" + R"("version":"0.8.0"})");
}

TEST(TunnelSignIn, AcceptsEdgesOfTheChecks) {
  // Values on the permitted side of each bound: one lane, equal protocol bounds, slots 1 and 250,
  // and versions of 64 bytes and of none. A null ping_s counts as absent, and the unknown key
  // "extra" is ignored.
  const std::string accepted[] = {
      helloText(),  // ping_s and limits absent
      helloText(R"("max_lanes":1,"max_proto":1,"min_proto":1,"ping_s":null,"extra":[1,{}])"),
      helloText(R"("max_lanes":1,"max_proto":9,"min_proto":1,"limits":{"max_routes":5})"),
      authText(R"("slot":1,"lane":0,"version":")" + std::string(64, 'v') + R"(")"),
      authText(R"("slot":250,"lane":3,"version":"")"),
      R"({"type":"welcome","mac":")" + kMac + R"(","max_lanes":1,"session_id":"0123456789abcdef"})",
      R"({"type":"refused","code":"key_refused"})",
  };
  for (const auto& text : accepted) {
    auto m = DecodeSignIn(text);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(m.has_value()) << text << ": " << m.error().message;
  }
  // Exactly 4096 bytes is decoded.
  std::string padded = helloText(R"("max_lanes":4,"max_proto":1,"min_proto":1,"pad":")");
  // The text so far is 148 bytes and ends in an open string and the brace. Inserting 3947 x's and
  // a closing quote before that brace adds 3948 bytes and gives 4096.
  padded.insert(padded.size() - 1, std::string(4096 - padded.size() - 1, 'x') + "\"");
  ASSERT_EQ(padded.size(), 4096u);
  EXPECT_TRUE(DecodeSignIn(padded).has_value());
}

TEST(TunnelSignIn, RefusesWithTheProtocolErrorOfEachCheck) {
  struct Case {
    std::string text, error;
  };
  // Has the right length, so the capital letter alone causes the refusal.
  const std::string upper_nonce = std::string(63, 'a') + "A";
  // Texts that fail while members are read expect the key in the error, and those that fail the
  // value checks expect just the record's name. The 4097 spaces are also invalid JSON, so that
  // case shows the size check runs first. 4.0 is refused as fractional despite its whole value,
  // and 18446744073709551615 is above the largest int64. The auth case with "proto":0 overrides
  // the builder's 1.
  const Case cases[] = {
      {std::string(4097, ' '), "protocol error: sign-in message exceeds 4096 bytes"},
      {"[1,2]", "protocol error: not a JSON object"},
      {"{\"type\":\"hello\"", "protocol error: not a JSON object"},
      {R"({"type":"hello"} {})", "protocol error: not a JSON object"},
      {R"({"type":7})", "protocol error: not a JSON object"},
      {R"({"server_nonce":"x"})", "protocol error: unknown sign-in message type \"\""},
      {R"({"type":"Hello\n"})", "protocol error: unknown sign-in message type \"Hello\\n\""},
      {helloText(R"("max_lanes":"4","max_proto":1,"min_proto":1)"),
       "protocol error: malformed hello: key \"max_lanes\" holds a string, not an integer"},
      {helloText(R"("max_lanes":4.0,"max_proto":1,"min_proto":1)"),
       "protocol error: malformed hello: key \"max_lanes\" holds a fractional number, not an "
       "integer"},
      {helloText(R"("max_lanes":4,"max_proto":1,"min_proto":1,"limits":{"max_routes":"a"})"),
       "protocol error: malformed hello: key \"max_routes\" holds a string, not an integer"},
      {helloText(R"("max_lanes":4,"max_proto":1,"min_proto":1,"limits":[])"),
       "protocol error: malformed hello: key \"limits\" is not an object"},
      {helloText(R"("max_lanes":4,"max_proto":1,"min_proto":1,"ping_s":18446744073709551615)"),
       "protocol error: malformed hello: key \"ping_s\" holds an integer out of range"},
      {helloText(R"("max_lanes":4,"max_proto":1,"min_proto":2)"),
       "protocol error: malformed hello"},
      {helloText(R"("max_lanes":0,"max_proto":1,"min_proto":1)"),
       "protocol error: malformed hello"},
      {helloText(R"("max_lanes":4,"max_proto":1,"min_proto":0)"),
       "protocol error: malformed hello"},
      {R"({"type":"hello","max_lanes":4,"max_proto":1,"min_proto":1,"server_nonce":")" +
           upper_nonce + "\"}",
       "protocol error: malformed hello"},
      {R"({"type":"hello","max_lanes":4,"max_proto":1,"min_proto":1})",
       "protocol error: malformed hello"},
      {authText(R"("slot":7,"lane":-1,"version":"v")"), "protocol error: malformed auth"},
      {authText(R"("slot":0,"lane":0,"version":"v")"), "protocol error: malformed auth"},
      {authText(R"("slot":251,"lane":0,"version":"v")"), "protocol error: malformed auth"},
      {authText(R"("slot":7,"lane":0,"version":")" + std::string(65, 'v') + "\""),
       "protocol error: malformed auth"},
      {authText(R"("slot":7,"lane":0,"proto":0)"), "protocol error: malformed auth"},
      {authText(R"("slot":7,"lane":0,"version":5)"),
       "protocol error: malformed auth: key \"version\" holds an integer, not a string"},
      {R"({"type":"welcome","mac":")" + kMac + R"(","max_lanes":1,"session_id":"0123"})",
       "protocol error: malformed welcome"},
      {R"({"type":"welcome","mac":")" + kMac +
           R"(","max_lanes":0,"session_id":"0123456789abcdef"})",
       "protocol error: malformed welcome"},
      {R"({"type":"welcome","mac":"ab","max_lanes":1,"session_id":"0123456789abcdef"})",
       "protocol error: malformed welcome"},
      {R"({"type":"refused"})", "protocol error: refused without a code"},
      {R"({"type":"refused","code":""})", "protocol error: refused without a code"},
      {R"({"type":"refused","code":["x"]})",
       "protocol error: malformed refused: key \"code\" holds an array, not a string"},
  };
  for (const auto& c : cases) {
    auto m = DecodeSignIn(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
    // Added context must not hide the kind of error, as callers may wrap it before they test for a
    // protocol error.
    EXPECT_TRUE(IsProtocolError(m.error().with_context("sign in"))) << c.text;
  }
}

}  // namespace
}  // namespace rerudad::tunnelproto
