#pragma once
// The owner's last successful app pick: the apps, the page it was made on and the monotonic
// moment it was stored. A pick serves at most one approval or enabling save, and only from the
// same page within 120 s. One record behind one lock, never held across a request, dialog or
// wait. A lock broken by a failing holder stays broken: reads, empties and replaces then answer
// "Computer Use app choice is unavailable." and clears do nothing. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/shell/computer_use/computer_use_rules.h"

namespace corvane::desktop {

inline constexpr std::string_view kChoiceUnavailable = "Computer Use app choice is unavailable.";
inline constexpr Clock::Duration kRecentChoiceWindow = std::chrono::seconds(120);

struct AppChoice {
  std::vector<ApprovedApp> apps;  // 1 to 16, in the order of the pick
  std::string page;
  Clock::TimePoint chosen_at;
  bool operator==(const AppChoice&) const = default;
};

class RecentAppChoice {
 public:
  // nullopt: the record is empty.
  Result<std::optional<AppChoice>> read() const;
  Result<void> empty();
  Result<void> replace(std::optional<AppChoice> choice);
  // Empties the record only while it still equals `copy`.
  void clear_if_same(const std::optional<AppChoice>& copy);
  // What a thread failing inside the lock leaves behind.
  void mark_broken();

 private:
  mutable std::mutex mu_;
  bool broken_ = false;
  std::optional<AppChoice> record_;
};

// The one record of `app`, made in its managed state on first use.
std::shared_ptr<RecentAppChoice> recent_app_choice(const framework::App& app);

// The copy's apps when it was made on `page` at most 120 s before `now` (a moment after `now`
// counts as no time at all).
std::optional<std::vector<ApprovedApp>> recent_choice_apps(const std::optional<AppChoice>& copy,
                                                           std::string_view page,
                                                           Clock::TimePoint now);

// The copy's one app when it is fresh for `page` (as above), holds exactly one app and that
// app's identifier equals `bundle_id` byte for byte.
std::optional<ApprovedApp> match_recent_choice(const std::optional<AppChoice>& copy,
                                               std::string_view page, Clock::TimePoint now,
                                               std::string_view bundle_id);

}  // namespace corvane::desktop
