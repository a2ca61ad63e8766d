#pragma once
// The shared AWS credentials and config files: INI sections of key = value. `readProfile` finds
// the profile's settings, the credentials file ([name]) over the config file ([profile name],
// or [default]). Files come from AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE, else ~/.aws/
// under HOME; a missing file counts as empty. Pure apart from reading the two files.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "awsconf/env.h"
#include "corvane/common/error.h"

namespace rerudad::awsconf {

using IniSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Sections by their header text ("default", "profile dev"); indented continuation lines (nested
// settings) and comments (# or ;) are skipped.
IniSections parseIni(std::string_view text);

struct Profile {
  std::string Name;
  bool Found = false;  // in either file
  std::map<std::string, std::string, std::less<>> Values;
  // The config file's [sso-session NAME] section named by the profile's sso_session, if any.
  std::optional<std::map<std::string, std::string, std::less<>>> SSOSession;

  std::string Get(std::string_view key) const;
};

// Fails when a file exists but cannot be read, or when `name` is given (not "default") and
// neither file holds it: "failed to get shared config profile, <name>".
corvane::Result<Profile> readProfile(const Getenv& env, std::string_view name);

}  // namespace rerudad::awsconf
