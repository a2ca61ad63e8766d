#pragma once
// Making a directory that only its owner may enter: every missing part of the path is created
// with mode 0700 (parents too, as they may name internal hosts or users); parts that exist are
// left as they are. Fails with "mkdir <path>: <reason>".

#include <filesystem>

#include "corvane/common/error.h"

namespace corvane::files {

Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace corvane::files
