#pragma once
// A URL as it may be shown: the password of its user information ("user:password@" after
// "://", or at the start of text without a scheme) replaced by "xxxxx". Works on text that does
// not parse as a URL too; other text stays as it is. Pure; thread-safe.

#include <string>
#include <string_view>

namespace corvane {

std::string redact_url_password(std::string_view url);

}  // namespace corvane
