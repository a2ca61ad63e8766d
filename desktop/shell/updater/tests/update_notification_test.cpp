/*
 * Checks the exact notification text for an offer of version 2.1.0 in five phases: two give a
 * sentence that names the menu item to choose, while the other three, like having no offer, give
 * nothing.
 */
#include <gtest/gtest.h>

#include "corvane/shell/updater/update_dialog.h"

namespace corvane::desktop {
namespace {

// The notification that stands in for a dialog that could not be built.
TEST(UpdateNotification, TellsOfAnAvailableOrReadyUpdateOnly) {
  struct Case {
    UpdatePhase phase;
    std::optional<std::string> text;
  } cases[] = {
      {UpdatePhase::Available,
       "Corvane 2.1.0 is available. Choose Download Update in the Corvane menu."},
      {UpdatePhase::Ready,
       "Corvane 2.1.0 is ready. Choose Install Update in the Corvane menu, or it installs when "
       "you quit."},
      {UpdatePhase::Downloading, std::nullopt},
      {UpdatePhase::Failed, std::nullopt},
      {UpdatePhase::Installing, std::nullopt},
  };
  for (const auto& c : cases) {
    OfferedUpdate offer;
    offer.release.version = "2.1.0";
    offer.phase = c.phase;
    // Both sides are optionals, so an empty string would not pass for nullopt: silence has to mean
    // no text.
    EXPECT_EQ(update_notification_text(offer), c.text) << phase_name(c.phase);
  }
  EXPECT_EQ(update_notification_text(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvane::desktop
