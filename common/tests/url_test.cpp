#include "corvane/common/url.h"

#include <gtest/gtest.h>

namespace corvane::url {
namespace {

TEST(Url, ParsesAndNormalises) {
  struct Case {
    std::string input;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"https://Example.COM", "https", "example.com", std::nullopt, "/", {}, {}},
      {"  HTTPS://example.com:443/ \n", "https", "example.com", std::nullopt, "/", {}, {}},
      {"https://example.com:8443/a/b", "https", "example.com", 8443, "/a/b", {}, {}},
      {"http://127.0.0.1:80/", "http", "127.0.0.1", std::nullopt, "/", {}, {}},
      {"http://localhost:47081/x?y=1#z", "http", "localhost", 47081, "/x", "y=1", "z"},
      {"http://[::1]:5000/", "http", "[::1]", 5000, "/", {}, {}},
      {"https://h/a/./b/../c", "https", "h", std::nullopt, "/a/c", {}, {}},
      {"https://h/./", "https", "h", std::nullopt, "/", {}, {}},
      {"https://h/a/..", "https", "h", std::nullopt, "/", {}, {}},
      {"https://h?", "https", "h", std::nullopt, "/", "", {}},
      {"http:\\\\h\\p", "http", "h", std::nullopt, "/p", {}, {}},
      {"http://h:/", "http", "h", std::nullopt, "/", {}, {}},
      {"ht\ttp://h/", "http", "h", std::nullopt, "/", {}, {}},
      {"about:blank", "about", "", std::nullopt, "blank", {}, {}},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.input;
    EXPECT_EQ(u->host, c.host) << c.input;
    EXPECT_EQ(u->port, c.port) << c.input;
    EXPECT_EQ(u->path, c.path) << c.input;
    EXPECT_EQ(u->query, c.query) << c.input;
    EXPECT_EQ(u->fragment, c.fragment) << c.input;
  }
}

TEST(Url, UserInfoIsSplitFromTheHost) {
  auto u = parse_url("https://user:pw@host.example/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "host.example");
  auto only_user = parse_url("https://user@host.example/");
  ASSERT_TRUE(only_user);
  EXPECT_EQ(only_user->username, "user");
  EXPECT_EQ(only_user->password, "");
}

TEST(Url, RefusesMalformedInput) {
  for (const char* bad : {"", "example.com", "/path", "1http://h/", "http://", "https://:443/",
                          "http://h:65536/", "http://h:12a/", "http://ho st/", "http://h%41/",
                          "http://[::1/", "http://[zz]/", "https://bücher.example/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::url
