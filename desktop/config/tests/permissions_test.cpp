/*
 * Checks that the manifest holds one allow- and one deny- permission per command, at fixed
 * positions, and that identifiers follow the hyphen rule in both building and look-up.
 */
#include "corvane/config/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::config {
namespace {

TEST(Permissions, EveryCommandHasExactlyItsPair) {
  const Manifest& m = app_manifest();
  EXPECT_FALSE(m.has_default_set);
  ASSERT_EQ(m.permissions.size(), 58u);
  std::set<std::string> commands;
  for (std::size_t i = 0; i < kOwnCommands.size(); ++i) {
    const std::string c(kOwnCommands[i]);
    commands.insert(c);
    const Permission& allow = m.permissions[i];
    // The deny- half starts after the 29 allow- entries, so command 0 has its pair at index 29;
    // the size assertion above keeps this index in range.
    const Permission& deny = m.permissions[i + kOwnCommands.size()];
    EXPECT_EQ(allow.allow, std::vector<std::string>{c});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{c});
    EXPECT_TRUE(deny.allow.empty());
  }
  // The set drops repeats, so a command listed twice would give fewer than 29.
  EXPECT_EQ(commands.size(), 29u) << "command list has a duplicate";
  EXPECT_TRUE(std::is_sorted(kOwnCommands.begin(), kOwnCommands.end()));
}

TEST(Permissions, NamingRule) {
  EXPECT_EQ(permission_identifier("allow-", "update_now"), "allow-update-now");
  EXPECT_EQ(permission_identifier("deny-", "restart_to_update_when_idle"),
            "deny-restart-to-update-when-idle");
  ASSERT_NE(find_app_permission("allow-update-now"), nullptr);
  EXPECT_EQ(find_app_permission("allow-update-now")->allow.front(), "update_now");
  EXPECT_EQ(find_app_permission("default"), nullptr);
  // Look-up compares whole identifiers and does not turn underscores into hyphens.
  EXPECT_EQ(find_app_permission("allow-update_now"), nullptr);
}

}  // namespace
}  // namespace corvane::config
