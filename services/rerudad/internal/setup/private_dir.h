#pragma once
// Makes a directory and its missing parents with owner-only permissions (0700); an existing
// directory is left as it is. The error names the directory that could not be made.

#include <string>

#include "corvane/common/error.h"

namespace rerudad::setup {

corvane::Result<void> MakePrivateDir(const std::string& dir);

}  // namespace rerudad::setup
