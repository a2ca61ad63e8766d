/*
 * Resolves the data, config and runtime directories of a user from an environment lookup supplied
 * by the caller. Data and config share one path through home_based and create nothing. The runtime
 * directory never consults HOME; without a usable variable it makes or reuses a directory named
 * after the user id and checks it before answering.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "corvane/platform/os_error.h"
#include "corvane/platform/xdg_dirs.h"

namespace corvane::platform {
namespace {

// Unset, empty and relative values all give nullopt, so callers fall back alike for each. The
// empty check must precede the look at the first character.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

Result<std::filesystem::path> home_based(const EnvLookup& env, std::string_view var,
                                         std::string_view below_home) {
  if (auto p = absolute_var(env, var)) return *p;
  if (auto home = absolute_var(env, "HOME")) return *home / below_home;
  return fail(fmt::format("neither {} nor HOME names an absolute directory", var));
}

}  // namespace

Result<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  return home_based(env, "XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> user_config_dir(const EnvLookup& env) {
  return home_based(env, "XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> user_runtime_dir(const EnvLookup& env,
                                               const std::filesystem::path& fallback_root) {
  if (auto p = absolute_var(env, "XDG_RUNTIME_DIR")) return *p;
  const auto dir = fallback_root / fmt::format("corvane-runtime-{}", ::getuid());
  // An existing name is no failure here, since an earlier run may have made it; the checks below
  // decide whether it is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(errno).with_context(dir.string()));
  }
  // Anyone may create names in /tmp: accept the directory only if it is really ours.
  struct stat st;
  // lstat does not follow symbolic links, so a link at this name fails the directory check even if
  // it points to a directory of this user.
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno).with_context(dir.string()));
  // 0077 covers the group and other bits: mode 0750 leaves 0050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return fail(dir.string() + ": not a private directory of this user");
  }
  return dir;
}

}  // namespace corvane::platform
