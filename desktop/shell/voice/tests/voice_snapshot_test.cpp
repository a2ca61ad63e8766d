/*
 * Runs the snapshot command's decision through a table of callers, addresses and ports. Each row
 * gives the error text the caller gets and the log line expected with it. No row expects success,
 * since a request that passes the checks still ends in the macOS-only error.
 */
#include "corvane/shell/voice/voice_snapshot.h"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

TEST(VoiceSnapshot, RefusesWithItsReasonAndOtherwiseAnswersMacOsOnly) {
  const std::string dashboard = "http://127.0.0.1:47080/chat/a";
  const struct {
    std::string caller;
    std::optional<std::string> url;
    std::uint16_t port;
    std::string text, line;
  } cases[] = {
      {"docs", dashboard, 47080, "Only the main Corvane window can be looked at.",
       "voice snapshot refused for docs: NotMainWindow"},
      {"main", std::nullopt, 47080, "The main window is not showing the Corvane dashboard.",
       "voice snapshot refused for main: NotDashboard"},
      {"main", dashboard, 0, "The main window is not showing the Corvane dashboard.",
       "voice snapshot refused for main: NotDashboard"},
      {"main", "corvane://localhost/index.html", 47080,
       "The main window is not showing the Corvane dashboard.",
       "voice snapshot refused for main: NotDashboard"},
      {"main", "http://127.0.0.1:47081/chat/a", 47080,
       "The main window is not showing the Corvane dashboard.",
       "voice snapshot refused for main: NotDashboard"},
      {"main", dashboard, 47080, "Looking at the screen is available on macOS only.", ""},
  };
  // An empty `line` stands for no log output at all, as in the last row. Comparing the whole
  // vector also catches a refusal that is logged twice.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    auto r = voice_snapshot_main_window(c.caller, c.url, c.port,
                                        [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector{c.line});
  }
}

}  // namespace
}  // namespace corvane::desktop
