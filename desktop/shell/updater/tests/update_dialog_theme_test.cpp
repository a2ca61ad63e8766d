/*
 * Feeds update_dialog_theme a fake environment lookup and checks when it forces an appearance.
 * Both variables must be present and the theme must match exactly; anything else gives no theme,
 * which leaves the appearance unforced.
 */
#include <gtest/gtest.h>

#include <map>

#include "corvane/shell/updater/update_dialog.h"

namespace corvane::desktop {
namespace {

using framework::Theme;

// The forced appearance of the dialog is a test launch's, for the two exact words only.
TEST(UpdateDialogTheme, OnlyATestLaunchForcesLightOrDark) {
  struct Case {
    const char* name;
    std::optional<std::string> port;
    std::optional<std::string> theme;
    std::optional<Theme> forced;
  } cases[] = {
      {"light", "1", "light", Theme::Light},
      {"dark", "1", "dark", Theme::Dark},
      {"capitalised", "1", "Dark", std::nullopt},
      {"padded", "1", " dark", std::nullopt},
      {"empty", "1", "", std::nullopt},
      {"invalid UTF-8", "1", std::string("dark\xff", 5), std::nullopt},
      {"unset", "1", std::nullopt, std::nullopt},
      {"not a test launch", std::nullopt, "dark", std::nullopt},
  };
  // An unset variable is left out of the map, so the lookup tells unset from empty: the "empty"
  // case finds a value and is still refused.
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.port) vars["CORVANE_DESKTOP_PORT"] = *c.port;
    if (c.theme) vars["CORVANE_DESKTOP_TEST_THEME"] = *c.theme;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      // The map's transparent comparator lets a string_view be looked up without building a
      // string.
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(update_dialog_theme(env), c.forced) << c.name;
  }
  // A missing lookup function is accepted and forces nothing.
  EXPECT_EQ(update_dialog_theme(nullptr), std::nullopt);
}

}  // namespace
}  // namespace corvane::desktop
