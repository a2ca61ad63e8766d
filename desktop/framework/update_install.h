#pragma once
// The install operation of the updater facility on Linux. An update archive is a gzip tar of
// the installation directory's contents (entries at its root, "./" allowed). It is unpacked
// into a new sibling of the installation, which must then hold the shell's executable, and is
// swapped in by two renames; the previous installation is kept beside it (".previous") until
// the new one starts and removes it, so that a failed swap puts the old one back.
//
// Unpacking refuses, leaving the installation untouched: absolute paths, ".." components,
// symbolic or hard links that lead outside, device files, FIFOs and sockets, an archive over its
// cap and contents over theirs. Set-id bits are dropped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::framework::updater {

struct InstallLayout {
  std::filesystem::path install_dir;           // the installation, swapped as a whole
  std::string executable = "corvane-desktop";  // relative to install_dir
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
};

// Unpacks into a new sibling directory and returns it; on failure nothing of it remains.
Result<std::filesystem::path> unpack_update(std::string_view archive, const InstallLayout& layout);

// Puts `unpacked` in place of the installation; on failure the installation is as before.
Result<void> swap_installation(const std::filesystem::path& unpacked, const InstallLayout& layout);

// unpack_update, then swap_installation.
Result<void> install_update(std::string_view archive, const InstallLayout& layout);

// The kept previous installation, for the new one to remove once it runs.
std::filesystem::path previous_installation(const std::filesystem::path& install_dir);

}  // namespace corvane::framework::updater
