/*
 * Reads the id file, trims white space at both ends through a view, and returns a copy only if
 * exactly 32 hexadecimal digits remain.
 */
#include <cctype>

#include "corvane/common/atomic_file.h"
#include "corvane/platform/machine_id.h"

namespace corvane::platform {

std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.size() != 32) return std::nullopt;
  // isxdigit accepts either case, and the digits are returned as written.
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(v);
}

}  // namespace corvane::platform
