/*
 * Checks the endpoint rules through tables of input and expected text, plus plain yes-or-no checks
 * for the front-door and vault tests. The tables pin exact strings, so a change in encoding,
 * letter case or redaction shows up as a difference in the text.
 */
#include "config/endpoint.h"

#include <gtest/gtest.h>

namespace rerudad::config {
namespace {

// The rows cover the default path for an empty path and for "/", an endpoint's own path kept, a
// given path that replaces it, and the port, user information, query and fragment carried over.
TEST(Endpoint, TunnelURL) {
  const struct {
    const char* endpoint;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h.example", "", "https://h.example/rerudad-tunnel"},
      {"https://h.example/", "", "https://h.example/rerudad-tunnel"},
      {"https://h.example/own/path", "", "https://h.example/own/path"},
      {"HTTPS://H.example:8443", "", "https://H.example:8443/rerudad-tunnel"},
      {"https://h.example?x=1#f", "", "https://h.example/rerudad-tunnel?x=1#f"},
      {"ws://127.0.0.1:8080/a", "/b c", "ws://127.0.0.1:8080/b%20c"},
      {"https://u:p@[::1]:9/", "", "https://u:p@[::1]:9/rerudad-tunnel"},
  };
  for (const auto& c : cases) {
    const auto got = TunnelURLFor(c.endpoint, c.path);
    ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// The password runs from the first colon to the last at-sign before the host: in "u:p:q@r@h" it is
// "p:q@r". An at-sign inside a query is not user information.
TEST(Endpoint, RedactsTheUserInfoPassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@h/x", "https://user:xxxxx@h/x"},
      {"https://user@h/x", "https://user@h/x"},
      {"https://h/x?u=a:b@c", "https://h/x?u=a:b@c"},
      {"https://u:p:q@r@h", "https://u:xxxxx@h"},
      {"user:pw@h", "user:xxxxx@h"},
      {"https://h", "https://h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedEndpoint(c.in), c.want) << c.in;
}

TEST(Endpoint, SelfHostedCheck) {
  EXPECT_TRUE(CheckSelfHostedEndpoint("https://corvane.example.com").has_value());
  EXPECT_TRUE(CheckSelfHostedEndpoint("not a url").has_value());
  // The suffix begins with a dot: the bare domain is not a front door.
  EXPECT_TRUE(CheckSelfHostedEndpoint("https://snowflakecomputing.app").has_value());
  // Neither a port nor a path after the host gets an endpoint past the suffix test.
  EXPECT_FALSE(CheckSelfHostedEndpoint("https://a.snowflakecomputing.app:443/x").has_value());
  EXPECT_FALSE(CheckSelfHostedEndpoint("wss://A.DatabricksApps.com").has_value());
}

TEST(Endpoint, VaultURL) {
  EXPECT_TRUE(isVaultURL("https://v.vault.azure.net"));
  EXPECT_TRUE(isVaultURL("HTTPS://v.vault.azure.net/"));
  EXPECT_FALSE(isVaultURL("http://v.vault.azure.net"));
  EXPECT_FALSE(isVaultURL("https://v.vault.azure.net/secrets"));
  // A query without a value still counts as a query.
  EXPECT_FALSE(isVaultURL("https://v.vault.azure.net/?x"));
  // Without a scheme the text does not parse as a URI, so there is no host to look at.
  EXPECT_FALSE(isVaultURL("v.vault.azure.net"));
}

}  // namespace
}  // namespace rerudad::config
