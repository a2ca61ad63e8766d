/*
 * Tests the stream message codec: the exact bytes of each known message, the size limit on
 * encoding, what decoding tolerates and what it refuses. Encoded texts carry the 4-byte prefix
 * while DecodeMessage takes the bare JSON, so the tests either decode the literal JSON or strip
 * the prefix with body().
 */
#include "tunnelproto/stream_message.h"

#include <gtest/gtest.h>

#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {
namespace {

// Drops the length prefix, leaving what DecodeMessage accepts.
std::string body(const Message& m) { return EncodeMessage(m).value().substr(4); }

TEST(TunnelStreamMessage, EncodesCompactWithLengthPrefix) {
  struct Case {
    Message message;
    std::string json;
  };
  // Each text is used twice, as the expected encoding and as the input that must decode to the
  // same record. An empty declaration keeps its "routes" as [] and does not drop the key.
  const Case cases[] = {
      {Declare{}, R"({"routes":[],"type":"declare"})"},
      {Declare{{"R:127.77.5.2:80:db:5432", "R:127.77.5.3:1:a:1"}},
       R"({"routes":["R:127.77.5.2:80:db:5432","R:127.77.5.3:1:a:1"],"type":"declare"})"},
      {Declared{{"a"}, {{"b", "no"}}}, R"({"held":["a"],"refused":{"b":"no"},"type":"declared"})"},
      {SessionEnding{"superseded"}, R"({"reason":"superseded","type":"goaway"})"},
      {Open{"R:1"}, R"({"route":"R:1","type":"open"})"},
      {Opened{}, R"({"type":"opened"})"},
      {StreamRefused{"blocked"}, R"({"reason":"blocked","type":"refused"})"},
  };
  for (const auto& c : cases) {
    const std::string wire = EncodeMessage(c.message).value();
    const auto n = static_cast<std::uint32_t>(c.json.size());
    // The prefix is worked out here apart from the encoder. The cast to char keeps the low 8 bits,
    // so no mask is needed.
    const std::string prefix{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                             static_cast<char>(n >> 8), static_cast<char>(n)};
    EXPECT_EQ(wire, prefix + c.json);
    auto back = DecodeMessage(c.json);
    ASSERT_TRUE(back.has_value()) << c.json;
    EXPECT_EQ(*back, c.message) << c.json;
  }
  // An empty declaration is 30 bytes of JSON behind 00 00 00 1E.
  EXPECT_EQ(EncodeMessage(Declare{}).value().substr(0, 4), std::string("\0\0\0\x1e", 4));
}

TEST(TunnelStreamMessage, EncodingRefusesBodiesOverTheLimit) {
  // {"routes":["<n x>"],"type":"declare"} is n + 32 bytes.
  Declare fits{{std::string(65536 - 32, 'x')}};
  // Confirms the count of 32 framing bytes: 65504 x's make 65536 bytes, which is exactly the
  // limit. The next declaration has one x more and so 65537 bytes.
  ASSERT_EQ(body(fits).size(), 65536u);
  Declare over{{std::string(65536 - 31, 'x')}};
  auto r = EncodeMessage(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "a stream message carries at most 65536 bytes");
  // An oversized message is the sender's own failure to encode, not a breach by the peer, so it
  // must not count as a protocol error.
  EXPECT_FALSE(IsProtocolError(r.error()));
}

TEST(TunnelStreamMessage, DecodesLeniently) {
  struct Case {
    std::string json;
    Message message;
  };
  // An empty type is still a string and decodes to Unknown, whereas an absent one is refused in
  // the next test. Null members read like absent ones, extra members are ignored, and a "goaway"
  // may lack its reason.
  const Case cases[] = {
      {R"({"type":"ping","route":"x"})", Unknown{"ping"}},
      {R"({"type":""})", Unknown{""}},
      {R"({"type":"declared"})", Declared{}},
      {R"({"type":"declared","held":null,"refused":null})", Declared{}},
      {R"({"type":"open","route":"R:x","extra":{"a":[1]}})", Open{"R:x"}},
      {R"({"type":"refused","reason":"rate_limited"})", StreamRefused{"rate_limited"}},
      {R"({"type":"goaway"})", SessionEnding{}},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.json);
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().message;
    EXPECT_EQ(*m, c.message) << c.json;
  }
}

TEST(TunnelStreamMessage, RefusesWithProtocolErrors) {
  struct Case {
    std::string json, error;
  };
  // The first five have no usable type: it is absent, null or a number, or the body is not an
  // object, or is empty. The others have a known type but a bad member. For an array or a map the
  // fault names the element's kind or the inner key. The last one has no reason, which reads as ""
  // and is not a known code.
  const Case cases[] = {
      {R"({"route":"R:x"})", "protocol error: a stream message is not a JSON object with a type"},
      {R"({"type":null})", "protocol error: a stream message is not a JSON object with a type"},
      {R"({"type":1})", "protocol error: a stream message is not a JSON object with a type"},
      {R"("open")", "protocol error: a stream message is not a JSON object with a type"},
      {"", "protocol error: a stream message is not a JSON object with a type"},
      {R"({"type":"open","route":3})",
       "protocol error: malformed open: key \"route\" holds an integer, not a string"},
      {R"({"type":"declare","routes":["a",1]})",
       "protocol error: malformed declare: key \"routes\" holds an integer, not a string in the "
       "array"},
      {R"({"type":"declared","refused":{"a":false}})",
       "protocol error: malformed declared: key \"a\" holds a boolean, not a string"},
      {R"({"type":"refused","reason":"nope"})", "protocol error: unknown stream refusal \"nope\""},
      {R"({"type":"refused"})", "protocol error: unknown stream refusal \"\""},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().message, c.error) << c.json;
  }
  // Passes each code through the encoder and back, so that dropping one from the accepted list
  // fails here.
  for (const auto code : {"not_declared", "not_allowed", "blocked", "dial_failed",
                          "too_many_streams", "rate_limited"}) {
    EXPECT_TRUE(DecodeMessage(body(StreamRefused{code})).has_value()) << code;
  }
}

}  // namespace
}  // namespace rerudad::tunnelproto
