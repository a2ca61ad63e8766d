/*
 * Keeps the last app pick under one mutex and judges whether a copy of it may still be used. A
 * command reads a copy, has it judged against its page and the current time, and gives the same
 * copy to clear_if_same after its request succeeded, so the lock is not held in between.
 */
#include "corvane/shell/computer_use/recent_app_choice.h"

namespace corvane::desktop {

Result<std::optional<AppChoice>> RecentAppChoice::read() const {
  std::lock_guard lock(mu_);
  if (broken_) return fail(std::string(kChoiceUnavailable));
  return record_;
}

Result<void> RecentAppChoice::empty() { return replace(std::nullopt); }

Result<void> RecentAppChoice::replace(std::optional<AppChoice> choice) {
  std::lock_guard lock(mu_);
  if (broken_) return fail(std::string(kChoiceUnavailable));
  record_ = std::move(choice);
  return {};
}

void RecentAppChoice::clear_if_same(const std::optional<AppChoice>& copy) {
  if (!copy) return;
  std::lock_guard lock(mu_);
  // Equality covers `chosen_at` too, so the same apps picked again at a later moment count as a
  // new pick and stay.
  if (!broken_ && record_ == copy) record_.reset();
}

// Nothing sets the flag back, so the record stays unavailable for as long as the object lives.
void RecentAppChoice::mark_broken() {
  std::lock_guard lock(mu_);
  broken_ = true;
}

std::shared_ptr<RecentAppChoice> recent_app_choice(const framework::App& app) {
  if (auto choice = app.try_state<RecentAppChoice>()) return choice;
  // Two first users may race: the app keeps the first record managed.
  (void)app.manage_shared(std::make_shared<RecentAppChoice>());
  // Asks again instead of returning the object just made, so the loser of a race gets the record
  // that won.
  return app.try_state<RecentAppChoice>();
}

std::optional<std::vector<ApprovedApp>> recent_choice_apps(const std::optional<AppChoice>& copy,
                                                           std::string_view page,
                                                           Clock::TimePoint now) {
  if (!copy || copy->page != page) return std::nullopt;
  // Compared before subtracting, so a pick stamped after `now` has age zero, not a negative one.
  const Clock::Duration age = now > copy->chosen_at ? now - copy->chosen_at : Clock::Duration{};
  // Exactly 120 s still passes.
  if (age > kRecentChoiceWindow) return std::nullopt;
  return copy->apps;
}

std::optional<ApprovedApp> match_recent_choice(const std::optional<AppChoice>& copy,
                                               std::string_view page, Clock::TimePoint now,
                                               std::string_view bundle_id) {
  auto apps = recent_choice_apps(copy, page, now);
  if (!apps || apps->size() != 1 || apps->front().bundle_id != bundle_id) return std::nullopt;
  return apps->front();
}

}  // namespace corvane::desktop
