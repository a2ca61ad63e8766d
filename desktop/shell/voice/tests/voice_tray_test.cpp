/*
 * Follows the voice block of the tray from report to menu. The first test checks the pure step
 * from a report to a block; the others run against an app started by the fixture, send reports
 * through update() on the main thread and read the tray back as text lines with entries().
 * Expected menus are put together from the voice lines and the tray's own entries, so a comparison
 * also shows that the block stands on top and leaves the rest alone. A test can set `factory` to
 * make the creation of entries fail.
 */
#include "corvane/shell/voice/voice_tray.h"

#include <gtest/gtest.h>

#include "corvane/framework/tray.h"
#include "corvane/shell/voice/voice_picture.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/tray_icon.h"

namespace corvane::desktop {
namespace {

using Agents = std::vector<VoiceTrayAgent>;

TEST(VoiceBlock, EntriesFollowTheReport) {
  const Agents three = {{"Ann", "b1"}, {"Bo", "b2"}, {"Cy", "b3"}};
  // The update's values are, in order: enabled, listening, speaking, agent name, chosen agent id,
  // agents. "Mute" is enabled by speaking and "Turn mic off" by listening, so {false, true, false,
  // "Ada", ...} gives a disabled "Mute Ada" and an enabled "Turn mic off".
  const struct {
    const char* name;
    VoiceTrayUpdate update;
    VoiceBlock block;
  } cases[] = {
      {"nothing to show",
       {std::nullopt, false, false, std::nullopt, std::nullopt, std::nullopt},
       {}},
      {"agents, not listening",
       {std::nullopt, false, false, std::nullopt, "b2", Agents{{"Ann", "b1"}, {"Bo", "b2"}}},
       {{{"voice-agent:b1", "Ann", false}, {"voice-agent:b2", "Bo", true}}, {}}},
      {"disabled hides the picker only",
       {false, true, false, "Ada", std::nullopt, three},
       {{}, {{"Mute Ada", "voice-mute", false}, {"Turn mic off", "voice-mic-off", true}}}},
      {"speaking, name trimmed",
       {true, false, true, "  Ada ", "nobody", Agents{{" Ann", "b1"}}},
       {{{"voice-agent:b1", " Ann", false}},
        {{"Mute Ada", "voice-mute", true}, {"Turn mic off", "voice-mic-off", false}}}},
      {"blank name is Tevi",
       {std::nullopt, true, true, " \u3000", std::nullopt, std::nullopt},
       {{}, {{"Mute Tevi", "voice-mute", true}, {"Turn mic off", "voice-mic-off", true}}}},
      {"duplicate ids both checked",
       {std::nullopt, false, false, std::nullopt, "b1", Agents{{"A", "b1"}, {"B", "b1"}}},
       {{{"voice-agent:b1", "A", true}, {"voice-agent:b1", "B", true}}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(voice_block_for(c.update), c.block) << c.name;
}

class VoiceTrayTest : public testing::ShellUiTest {
 protected:
  // The voice state is registered with the menu of the tray just built, so voice reports edit the
  // same menu that entries() reads.
  void SetUp() override {
    start_app([this](const framework::App& app) -> Result<void> {
      auto tray = build_tray_icon(app, {});
      if (!tray) return fail(tray.error());
      register_voice_tray(app, tray->menu, shell_->log());
      return {};
    });
  }

  // Sends one report as the window `caller`, with the test's own factory if it set one. The
  // closure refers to locals, which works because run_main_sync returns after it has run; if it
  // did not run, the result is the error "not run".
  Result<nlohmann::json> update(VoiceTrayUpdate u, std::string caller = "main") {
    std::optional<Result<nlohmann::json>> out;
    const VoiceMenuFactory f = factory ? *factory : framework_voice_menu(app());
    EXPECT_TRUE(app().run_main_sync([&] { out = voice_tray_update(app(), caller, u, f); }));
    return out.value_or(fail("not run"));
  }

  // "id:text[:state]" of every tray entry, submenus opened.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    // A std::function rather than a plain lambda, because the walk calls itself for submenus, two
    // spaces deeper at each level.
    std::function<void(const std::vector<framework::MenuEntry>&, std::string)> walk =
        [&](const std::vector<framework::MenuEntry>& list, std::string indent) {
          for (const auto& e : list) {
            std::string s = indent + (e.kind() == framework::MenuEntryKind::Separator
                                          ? std::string("---")
                                          : e.id() + ":" + e.text());
            // Check entries end in ":x" when checked and ":o" when not. Ordinary items get ":off"
            // when disabled and no suffix when enabled.
            if (e.kind() == framework::MenuEntryKind::Check) s += *e.is_checked() ? ":x" : ":o";
            if (e.kind() == framework::MenuEntryKind::Item && !e.is_enabled()) s += ":off";
            out.push_back(s);
            if (e.kind() == framework::MenuEntryKind::Submenu) walk(*e.items(), indent + "  ");
          }
        };
    walk(rt().tray("corvane")->menu->items(), "");
    return out;
  }
  // The tray menu as build_tray_icon leaves it, without any voice entry.
  std::vector<std::string> own_entries() {
    return {"open:Open Corvane", "login:Open at Login:o", "updater-check:Check for Updates\u2026",
            "---", "quit:Quit Corvane"};
  }
  std::vector<std::string> with_own(std::vector<std::string> top) {
    for (auto& e : own_entries()) top.push_back(e);
    return top;
  }

  // Unset means the real framework factory, which update() then makes anew for each report.
  std::optional<VoiceMenuFactory> factory;
};

// Three reports in a row show the block being built, replaced and removed. Listening alone leaves
// "Mute Ada" disabled and widens the icon from 41 to 41 + 21 = 62 columns.
TEST_F(VoiceTrayTest, BlockStandsAboveTheTraysOwnEntriesAndIconFollowsListening) {
  ASSERT_TRUE(
      update({std::nullopt, true, false, " Ada", "b2", Agents{{"Ann", "b1"}, {"Bo", "b2"}}}));
  EXPECT_EQ(entries(),
            with_own({"voice-talk-to:Talk to", "  voice-agent:b1:Ann:o", "  voice-agent:b2:Bo:x",
                      "voice-mute:Mute Ada:off", "voice-mic-off:Turn mic off", "---"}));
  auto icon = rt().tray("corvane")->icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 62u);
  EXPECT_EQ(icon->height, 54u);

  // Without agents the picker goes away, and without a name the label falls back to "Tevi". The
  // icon returns to the plain picture because the report no longer says listening.
  ASSERT_TRUE(update({std::nullopt, false, true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(entries(), with_own({"voice-mute:Mute Tevi", "voice-mic-off:Turn mic off:off", "---"}));
  EXPECT_EQ(rt().tray("corvane")->icon->width, 41u);
  EXPECT_EQ(rt().tray("corvane")->icon->pixels, decode_png(voice_picture_png())->pixels);

  // An empty block must take its separator away too, or the tray would start with a stray line.
  ASSERT_TRUE(update({std::nullopt, false, false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(entries(), own_entries());
}

// Compares the identity of the first menu entry before and after each report: a rebuild makes a
// new picker, while a skipped one leaves the same entry in place.
TEST_F(VoiceTrayTest, RebuildsOnlyOnAChangedReportButSetsTheIconEveryTime) {
  // The chosen id "x" matches neither agent, so both start unchecked.
  const VoiceTrayUpdate first{std::nullopt, false, false,
                              std::nullopt, "x",   Agents{{"Ann", "b1"}, {"Bo", "b2"}}};
  ASSERT_TRUE(update(first));
  const auto picker = rt().tray("corvane")->menu->items().front();
  ASSERT_EQ(picker.id(), "voice-talk-to");

  struct Step {
    const char* name;
    VoiceTrayUpdate update;
    bool rebuilt;
  };
  // Each variant is judged against the report before it, so the order of the steps matters. "zz"
  // after "b1" removes a check mark and rebuilds; "yy" after "zz" gives an equal block, with
  // nothing checked in either, and does not.
  VoiceTrayUpdate renamed = first;
  (*renamed.agents)[1].name = "Bob";
  VoiceTrayUpdate moved = renamed;
  moved.agent_id = "b1";
  VoiceTrayUpdate unmatched = renamed;
  unmatched.agent_id = "zz";
  VoiceTrayUpdate unmatched2 = renamed;
  unmatched2.agent_id = "yy";
  const Step steps[] = {
      {"same report", first, false},
      {"agent renamed", renamed, true},
      {"check mark moved", moved, true},
      {"check mark gone", unmatched, true},
      {"another id matching none", unmatched2, false},
  };
  auto current = picker;
  for (const Step& s : steps) {
    // A fresh icon value on the tray shows that the icon step ran.
    ASSERT_TRUE(rt().tray("corvane")->icon);
    ASSERT_TRUE(tray_by_id(app(), "corvane")->set_icon(tray_image()));
    ASSERT_TRUE(update(s.update));
    const auto now = rt().tray("corvane")->menu->items().front();
    EXPECT_EQ(!now.same_as(current), s.rebuilt) << s.name;
    EXPECT_EQ(rt().tray("corvane")->icon->pixels, decode_png(voice_picture_png())->pixels)
        << s.name;
    current = now;
  }
  EXPECT_EQ(entries(), with_own({"voice-talk-to:Talk to", "  voice-agent:b1:Ann:o",
                                 "  voice-agent:b2:Bob:o", "---"}));
}

// The refusal comes before any change, so both the menu and the tray's first icon must still be in
// place.
TEST_F(VoiceTrayTest, RefusesOtherWindowsAndChangesNothing) {
  auto r = update({std::nullopt, true, true, std::nullopt, std::nullopt, std::nullopt}, "docs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Only the Corvane window can report the voice session.");
  EXPECT_EQ(entries(), own_entries());
  EXPECT_EQ(rt().tray("corvane")->icon->pixels, tray_image().pixels);
}

// Makes every voice entry fail except the separator, which could still be created. That it does
// not appear shows that it depends on an entry having been inserted before it.
TEST_F(VoiceTrayTest, FailedCreationsAreLoggedAndLeftOut) {
  VoiceMenuFactory f = framework_voice_menu(app());
  f.check_item = [](const VoiceAgentEntry& a) -> Result<framework::MenuEntry> {
    return fail("no check " + a.id);
  };
  f.picker = [](std::vector<framework::MenuEntry>) -> Result<framework::MenuEntry> {
    return fail("no picker");
  };
  f.item = [](const VoiceItem& i) -> Result<framework::MenuEntry> { return fail("no " + i.id); };
  factory = f;
  ASSERT_TRUE(update({std::nullopt, true, true, std::nullopt, std::nullopt, Agents{{"A", "a"}}}));
  EXPECT_EQ(entries(), own_entries());  // no separator without entries above it
  const std::string log = log_text();
  for (const char* line :
       {"voice tray agent failed: no check voice-agent:a", "voice tray picker failed: no picker",
        "voice tray item failed: no voice-mute", "voice tray item failed: no voice-mic-off"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The same report again is not retried.
  factory.reset();
  ASSERT_TRUE(update({std::nullopt, true, true, std::nullopt, std::nullopt, Agents{{"A", "a"}}}));
  EXPECT_EQ(entries(), own_entries());
}

// Starts the app again with the tray but without register_voice_tray. The report must then
// succeed, and even the icon step must not run.
TEST_F(VoiceTrayTest, WithoutTrayStateTheCallDoesNothing) {
  running_.reset();
  start_app([](const framework::App& app) -> Result<void> {
    auto tray = build_tray_icon(app, {});
    return tray ? Result<void>() : fail(tray.error());
  });
  EXPECT_TRUE(update({std::nullopt, true, true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(rt().tray("corvane")->icon->pixels, tray_image().pixels);
}

}  // namespace
}  // namespace corvane::desktop
