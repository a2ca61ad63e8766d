/*
 * Checks the application context assembled from the embedded pages: its configured identity and
 * plugin settings, its asset look-up and icon, and the admission decisions that follow from the
 * built-in capabilities. Each test builds its own context and asserts success before reading from
 * it. The admission test is a table of command, window and origin with the expected answer, run
 * through one loop.
 */
#include "corvane/config/app_context.h"

#include <gtest/gtest.h>

#include "corvane/framework/embedded_origin.h"

namespace corvane::config {
namespace {

using framework::Origin;

TEST(AppContext, IdentityVersionAndPlugins) {
  auto built = context_thread(AssetStore::builtin());
  ASSERT_TRUE(built) << built.error().message;
  const auto& ctx = built->context;
  EXPECT_EQ(ctx.config.product_name, "Corvane");
  EXPECT_EQ(ctx.config.identifier, "ai.tarnwell.desktop");
  EXPECT_EQ(built->builtin.package.version.pre_release(), "7");
  // The parsed version must print back to exactly the configured text, so the package and the
  // configuration cannot disagree.
  EXPECT_EQ(built->builtin.package.version.to_string(), ctx.config.version);
  // The count catches an additional plugin, which the look-ups below would not notice.
  ASSERT_EQ(ctx.plugins.size(), 2u);
  EXPECT_EQ(ctx.plugins["deep-link"]["desktop"]["schemes"], nlohmann::json({"corvane-desktop"}));
  const auto& updater = ctx.plugins["updater"];
  // The same idea for the updater: its four members are the four read below, so a new setting
  // fails here until the test covers it.
  EXPECT_EQ(updater.size(), 4u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/stable/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_TRUE(updater["requireSignedVersion"].get<bool>());
  EXPECT_TRUE(updater["dangerousInsecureTransportProtocol"].get<bool>());
}

TEST(AppContext, AssetsAndWindowIcon) {
  auto built = build_app_context(AssetStore::builtin());
  ASSERT_TRUE(built);
  auto page = built->context.assets("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html");
  // Finding plain script text shows that the look-up delivers decompressed bytes, not the stored
  // brotli stream.
  EXPECT_NE(page->bytes.find("window.corvaneFailed"), std::string::npos);
  EXPECT_FALSE(built->context.assets("/secret.txt"));
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(built->context.default_window_icon.has_value());
  EXPECT_EQ(built->context.default_window_icon->width, 32u);
}

// Admission through the framework's table built from the capabilities: window × origin × command.
TEST(AppContext, AdmissionTable) {
  auto built = build_app_context(AssetStore::builtin());
  ASSERT_TRUE(built);
  const auto& acl = built->context.capabilities;
  const Origin local = Origin::local();
  auto remote = [](const char* url) { return Origin::remote(url); };
  struct Case {
    const char* command;
    const char* window;
    Origin origin;
    bool admitted;
  } cases[] = {
      {"computer_use_save", "main", remote("http://127.0.0.1:47080/config/advanced-settings"),
       true},
      {"computer_use_save", "main", remote("http://localhost:47080/config/advanced-settings"),
       false},
      {"computer_use_save", "main", remote("http://127.0.0.1:47080/config/server-connection"),
       false},
      {"computer_use_runtime", "main", remote("http://127.0.0.1:47081/chat/a1/thread/b2"), true},
      {"computer_use_runtime", "main", remote("http://127.0.0.1:47081/chat/a1"), false},
      {"server_access_grant", "main",
       remote("http://127.0.0.1:47080/config/server-connection/share"), true},
      {"server_access_grant", "docs",
       remote("http://127.0.0.1:47080/config/server-connection/share"), false},
      {"restart_backend", "main", remote("http://127.0.0.1:47080/"), true},
      {"stop_other_copy", "main", remote("http://127.0.0.1:47080/"), false},
      {"restart_backend", "main", local, true},
      {"stop_other_copy", "main", local, true},
      {"agents_busy", "update", local, true},
      {"restart_to_update", "update", local, true},
      {"update_status", "update", local, false},
      {"update_now", "update", local, false},
      {"zoom_in_shortcut", "update", local, false},
      {"agents_busy", "update", remote("http://127.0.0.1:47080/"), false},
      {"zoom_in_shortcut", "popup-7", remote("http://localhost:5173/"), true},
      {"update_status", "popup-7", remote("http://localhost:5173/"), false},
      {"zoom_in_shortcut", "popup", remote("http://localhost:5173/"), false},
      {"update_now", "main", remote("https://example.com/"), false},
      {"zoom_in_shortcut", "main", remote("http://localhost:47080/"), true},
      {"update_now", "main", remote("http://localhost:47080/"), false},
      {"plugin:window|close", "main", local, false},
      {"plugin:event|emit", "main", remote("http://127.0.0.1:47080/"), false},
      {"plugin:event|listen", "main", remote("http://127.0.0.1:47080/"), true},
      {"test_log", "main", local, true},
      {"test_log", "main", remote("http://127.0.0.1:47080/x"), true},
      {"set_auto_update", "main", remote("http://127.0.0.1:47080/"), false},
      {"no_such_command", "main", local, false},
  };
  for (const auto& c : cases) {
    // The rows share this one check, so the streamed command, window and origin are what identify
    // a failing row.
    EXPECT_EQ(acl.admits(c.command, c.window, c.window, c.origin), c.admitted)
        << c.command << " from " << c.window << " "
        << (c.origin.is_local() ? "Local" : c.origin.url);
  }
}

}  // namespace
}  // namespace corvane::config
