/*
 * Copies the name into a std::string first, because getenv needs a terminating null that a
 * string_view may lack.
 */
#include "corvane/common/env.h"

#include <cstdlib>

namespace corvane {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane
