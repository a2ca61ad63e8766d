#pragma once
// Replacing a file whole: the bytes go to a temporary file beside the target (created with
// `mode`, so a secret is never readable by others even for a moment), are flushed with fsync,
// and the temporary is renamed over the target; the directory is fsynced too. On failure the
// temporary is removed and the target is left as it was.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "corvane/common/error.h"

namespace corvane::files {

// `temp_suffix` names the temporary: target + suffix (e.g. ".part", ".tmp").
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode = 0644, std::string_view temp_suffix = ".tmp");

// Reads a whole file. Fails with a message naming the path; `missing` tells a missing file apart.
struct ReadError {
  bool missing = false;
  std::string message;
};
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path);

}  // namespace corvane::files
