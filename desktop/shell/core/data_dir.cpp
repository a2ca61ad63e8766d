#include "corvane/shell/core/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::desktop {
namespace {

Result<void> make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  std::error_code ec;
  if (e == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return fail("cannot create " + dir.string() + ": " + std::strerror(e));
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir(const EnvLookup& env) {
  if (auto explicit_dir = env("CORVANE_DESKTOP_DATA_DIR"); explicit_dir && !explicit_dir->empty()) {
    // A relative path would move with the working directory, and the backend runs elsewhere.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*explicit_dir, ec);
    if (ec) return fail("CORVANE_DESKTOP_DATA_DIR cannot be made absolute: " + ec.message());
    return absolute;
  }
  if (auto base = platform::user_data_dir(env)) return *base / "Corvane";
  return fail(std::string(kNoDataDirMessage));
}

std::filesystem::path logs_dir(const std::filesystem::path& data_dir) { return data_dir / "logs"; }

Result<void> create_data_dir(const std::filesystem::path& data_dir) {
  std::filesystem::path partial;
  for (const auto& part : data_dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (auto made = make_dir(partial); !made) return made;
  }
  // The folder holds the MCP key and the backend's state: nobody else may look inside.
  if (::chmod(data_dir.c_str(), 0700) != 0)
    return fail("cannot restrict " + data_dir.string() + ": " + std::strerror(errno));
  return make_dir(logs_dir(data_dir));
}

}  // namespace corvane::desktop
