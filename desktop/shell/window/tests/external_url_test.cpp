#include "corvane/shell/window/external_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "corvane/framework/dialog.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

class ReportingOpenerTest : public testing::ShellUiTest {};

// A desktop without an opener: the user is told, and the log says why, instead of a menu item
// that silently does nothing.
TEST_F(ReportingOpenerTest, AUrlTheDesktopCannotOpenIsLoggedAndShown) {
  start_app({}, [](framework::AppBuilder& b) { b.plugin(framework::dialog_plugin()); });
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved ? saved : "";
  ::setenv("PATH", dir_.path().c_str(), 1);  // no xdg-open there
  reporting_url_opener(app(), shell_->log())("https://corvane.example/account");
  ::setenv("PATH", old_path.c_str(), 1);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rt().messages().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto messages = rt().messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].dialog.kind, framework::MessageKind::Error);
  EXPECT_EQ(messages[0].dialog.text,
            "Corvane could not open https://corvane.example/account in your browser: no "
            "xdg-open in PATH");
  EXPECT_NE(log_text().find("cannot open https://corvane.example/account: no xdg-open in PATH"),
            std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace corvane::desktop
