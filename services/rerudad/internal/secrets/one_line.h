#pragma once
// An error text on one line for messages that quote another system's answer: every run of white
// space becomes one space, the ends are trimmed, and more than 400 characters are cut to 400
// followed by "…". Pure; thread-safe.

#include <string>
#include <string_view>

namespace rerudad::secrets {

std::string oneLine(std::string_view text);

}  // namespace rerudad::secrets
