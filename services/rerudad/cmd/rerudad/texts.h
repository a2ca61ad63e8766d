#pragma once
// The program's fixed texts: its version, the usage text and the evaluation-mode banner. Pure;
// thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace rerudad::cmd {

inline constexpr std::string_view kVersion = "0.8.0";

std::string usageText();

// The settings `run` reads, each with a line of what it is (for `rerudad help run`).
std::string runSettingsText();

// The banner naming what Corvane may reach; `allowed` is ALLOWED_DESTINATIONS as configured.
std::string evaluationBanner(const std::vector<std::string>& allowed);

}  // namespace rerudad::cmd
