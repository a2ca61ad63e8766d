/*
 * Tests the single line of JSON that hands secrets to the backend through a pipe. The first half
 * looks at the text: optional members are left out when not given, and when the line would exceed
 * the limit the keys go first and then the base URLs. The second half sends the text through real
 * pipes to check that the write end is closed afterwards and that a vanished reader is reported as
 * an error.
 */
#include "corvane/shell/core/secret_payload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace corvane::desktop {
namespace {

using nlohmann::json;

// The first line feed must also be the last character, so a reader that stops at a line feed gets
// the whole document.
json parse_line(const std::string& text) {
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line only";
  return json::parse(text);
}

TEST(SecretPayload, MembersPresentOnlyWhenGiven) {
  SecretPayloadInput minimal{"S"};
  EXPECT_EQ(secret_payload_json(minimal), "{\"launch_secret\":\"S\"}\n");

  SecretPayloadInput full{"S", "mk", {{"openai", "https://a"}}, {{"openai", "k1"}}, "3"};
  const json doc = parse_line(secret_payload_json(full));
  // Comparing parsed documents makes the order of members irrelevant.
  EXPECT_EQ(doc, json::parse(R"({"launch_secret":"S","master_key":"mk","gateway_socket":"3",
      "ai_base_urls":{"openai":"https://a"},"ai_keys":{"openai":"k1"}})"));
}

TEST(SecretPayload, SizeLimitDropsKeysThenUrls) {
  // Sizes chosen around the 16,384-byte limit, line feed included.
  const std::string base = secret_payload_json({"S", std::nullopt, {}, {}, "3"});
  // The filler letters need no JSON escaping, so each adds exactly one byte to the payload.
  auto with = [&](std::size_t url_len, std::size_t key_len) {
    return SecretPayloadInput{"S",
                              std::nullopt,
                              {{"u", std::string(url_len, 'u')}},
                              {{"k", std::string(key_len, 'k')}},
                              "3"};
  };
  // The fixed part of each form, measured with empty texts; each text adds its own length.
  const std::size_t fixed_both = secret_payload_json(with(0, 0)).size();
  const std::size_t fixed_urls =
      secret_payload_json({"S", std::nullopt, {{"u", ""}}, {}, "3"}).size();
  ASSERT_GT(fixed_urls, base.size());
  const std::size_t url_len = 8000;
  // Whatever the fixed part measures, fixed_both + 8000 + key_fits comes to exactly 16,384, the
  // longest line that keeps both members.
  const std::size_t key_fits = kSecretPayloadLimit - fixed_both - url_len;
  const std::size_t url_fits = kSecretPayloadLimit - fixed_urls;
  struct Case {
    SecretPayloadInput input;
    bool has_urls, has_keys;
  };
  // The cases sit on both sides of each limit. With url_fits, one key is too much, but the line
  // without keys is exactly at the limit, so the URLs stay; one more character drops them as well.
  const Case cases[] = {
      {with(url_len, key_fits), true, true},
      {with(url_len, key_fits + 1), true, false},
      {with(url_fits, 1), true, false},
      {with(url_fits + 1, 1), false, false},
  };
  for (const auto& c : cases) {
    const std::string text = secret_payload_json(c.input);
    const json doc = parse_line(text);
    EXPECT_EQ(doc.contains("ai_base_urls"), c.has_urls) << text.size();
    EXPECT_EQ(doc.contains("ai_keys"), c.has_keys) << text.size();
    if (c.has_urls) EXPECT_LE(text.size(), kSecretPayloadLimit);
  }
  EXPECT_EQ(secret_payload_json(with(url_len, key_fits)).size(), kSecretPayloadLimit);

  // The base form goes out even when it alone is too long.
  SecretPayloadInput huge{std::string(kSecretPayloadLimit, 'S')};
  EXPECT_GT(secret_payload_json(huge).size(), kSecretPayloadLimit);
}

TEST(SecretPayload, WrittenThenEndOfFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const SecretPayloadInput input{"secret", std::nullopt, {}, {}, "3"};
  // The call takes ownership of the write end, so the test must not close it. Writing before
  // reading works in one thread because this short payload fits in the pipe's buffer.
  ASSERT_TRUE(backend_secret_payload(input, platform::UniqueFd(fds[1])));
  std::string got;
  char buf[256];
  // Declared outside the loop so that its last value can tell end of file, 0, from a read error,
  // -1.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(n, 0) << "the write end is closed";
  EXPECT_EQ(got, secret_payload_json(input));
}

TEST(SecretPayload, ReaderGoneIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto written = backend_secret_payload({"secret"}, platform::UniqueFd(fds[1]));
  ASSERT_FALSE(written);
  // 32 is EPIPE on Linux. Writing to a pipe without a reader also raises SIGPIPE, which by default
  // ends the process, so reaching this line shows that it did not.
  EXPECT_NE(written.error().message.find("os error 32"), std::string::npos)
      << written.error().message;
  EXPECT_FALSE(backend_secret_payload({"secret"}, platform::UniqueFd()));
}

}  // namespace
}  // namespace corvane::desktop
