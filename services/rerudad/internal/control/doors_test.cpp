/*
 * Runs tables of Host and Content-Type values through the two door checks and compares each answer
 * with the expected one; the failure text names the row.
 */
#include "control/doors.h"

#include <gtest/gtest.h>

namespace rerudad::control {
namespace {

TEST(DoorsTest, OnlyLoopbackHostsPass) {
  struct Case {
    const char* host;
    bool pass;
  } cases[] = {
      {"LOCALHOST:9000", true},      {"localhost", true},
      {"[::1]:9000", true},          {"127.77.3.1:9000", true},
      {"::ffff:127.0.0.1", true},    {"[::ffff:127.0.0.1]:9000", true},
      {"127.0.0.1", true},           {"[::1]", true},
      {"10.0.0.5:9000", false},      {"example.com:9000", false},
      {"localhost.evil.com", false}, {"", false},
      {"::ffff:10.0.0.1", false},    {"0.0.0.0:9000", false},
      {"127.0.0.1:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.pass) << c.host;
}

// "application/jsonp" guards against a mere prefix match, and "; charset" without "=" against
// skipping the parameter check.
TEST(DoorsTest, PostBodiesMustBeJson) {
  struct Case {
    std::optional<std::string_view> type;
    bool pass;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/json; charset", false},
      {"application/jsonp", false},
      {"application/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonMediaType(c.type), c.pass) << (c.type ? *c.type : "<none>");
  }
}

}  // namespace
}  // namespace rerudad::control
