#include "corvane/common/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

TEST(ProcessEnv, TellsUnsetFromEmptyAndReadsValues) {
  const char* name = "CORVANE_COMMON_ENV_TEST";
  ::unsetenv(name);
  EXPECT_EQ(process_env(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(process_env(name), std::optional<std::string>(""));
  ::setenv(name, "a=b c", 1);
  // A view that is not NUL-terminated where the name ends still names only the variable.
  const std::string longer = std::string(name) + "_MORE";
  EXPECT_EQ(process_env(std::string_view(longer).substr(0, longer.size() - 5)),
            std::optional<std::string>("a=b c"));
  ::unsetenv(name);
}

TEST(ProcessEnv, ConvertsToAnEnvLookup) {
  ::setenv("CORVANE_COMMON_ENV_TEST", "x", 1);
  const EnvLookup env = process_env;
  EXPECT_EQ(env("CORVANE_COMMON_ENV_TEST"), std::optional<std::string>("x"));
  ::unsetenv("CORVANE_COMMON_ENV_TEST");
}

}  // namespace
}  // namespace corvane
