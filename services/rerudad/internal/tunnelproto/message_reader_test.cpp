/*
 * Feeds encoded messages to a MessageReader in awkward pieces and checks what comes out of each
 * call. The reader is kept between feeds where held bytes matter, so those steps depend on their
 * order.
 */
#include "tunnelproto/message_reader.h"

#include <gtest/gtest.h>

#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {
namespace {

std::string encoded(const Message& m) { return EncodeMessage(m).value(); }

TEST(TunnelMessageReader, AssemblesMessagesAcrossFeeds) {
  MessageReader reader;
  const std::string open = encoded(Open{"R:127.77.5.2:80:db:5432"});
  // The first four bytes are just the length, and the next feed adds three bytes of body, so
  // neither completes a message.
  EXPECT_TRUE(reader.Feed(open.substr(0, 4)).value().empty());
  EXPECT_TRUE(reader.Feed(open.substr(4, 3)).value().empty());
  EXPECT_EQ(reader.Feed(open.substr(7)).value(),
            std::vector<Message>{Open{"R:127.77.5.2:80:db:5432"}});

  const std::string two = encoded(Declared{{"a"}, {}}) + encoded(SessionEnding{"bye"});
  // Two bytes cut the third message inside its length prefix.
  const std::string half_of_third = encoded(Opened{}).substr(0, 2);
  EXPECT_EQ(reader.Feed(two + half_of_third).value(),
            (std::vector<Message>{Declared{{"a"}, {}}, SessionEnding{"bye"}}));
  EXPECT_EQ(reader.Feed(encoded(Opened{}).substr(2)).value(), std::vector<Message>{Opened{}});
  // An empty feed must not return an earlier message again.
  EXPECT_TRUE(reader.Feed("").value().empty());
}

TEST(TunnelMessageReader, OneByteAtATime) {
  MessageReader reader;
  const std::string wire = encoded(StreamRefused{"blocked"}) + encoded(Declare{});
  std::vector<Message> got;
  for (const char c : wire) {
    auto r = reader.Feed(std::string_view(&c, 1));
    ASSERT_TRUE(r.has_value());
    got.insert(got.end(), r->begin(), r->end());
  }
  EXPECT_EQ(got, (std::vector<Message>{StreamRefused{"blocked"}, Declare{}}));
}

TEST(TunnelMessageReader, FailsOnOversizeAnnouncementAtOnce) {
  MessageReader reader;
  // The size is given because the literal contains zero bytes. The prefix reads as 65536 + 1.
  auto r = reader.Feed(std::string("\x00\x01\x00\x01", 4));  // 65537
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "protocol error: stream message of 65537 bytes exceeds the limit");

  MessageReader at_limit;
  // Exactly 65536 is allowed, so the reader waits for the body.
  EXPECT_TRUE(at_limit.Feed(std::string("\x00\x01\x00\x00", 4)).value().empty());
}

TEST(TunnelMessageReader, ABadBodyFailsTheWholeCall) {
  MessageReader reader;
  // The prefix announces two bytes, and "[]" is valid JSON but not an object.
  const std::string bad = std::string("\0\0\0\x02", 4) + "[]";
  // The good message in front decodes first, yet the call returns only the error.
  auto r = reader.Feed(encoded(Opened{}) + bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "protocol error: a stream message is not a JSON object with a type");
}

}  // namespace
}  // namespace rerudad::tunnelproto
