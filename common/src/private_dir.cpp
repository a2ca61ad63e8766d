/*
 * Creates a directory and its missing parents with mode 0700, collecting absent paths upwards and
 * then making them from the top down.
 */
#include "corvane/common/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::files {

Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = std::filesystem::absolute(dir, ec);
       !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk could loop forever.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because the path may appear between the walk and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("mkdir " + it->string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace corvane::files
