/*
 * Builds the manifest once, on first use, from the command list and searches it linearly by
 * identifier; pointers handed out stay valid because the static manifest is never changed.
 */
#include "corvane/config/permissions.h"

namespace corvane::config {

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

const Manifest& app_manifest() {
  static const Manifest manifest = [] {
    Manifest m;
    for (std::string_view c : kOwnCommands) {
      m.permissions.push_back({permission_identifier("allow-", c), {std::string(c)}, {}});
    }
    // A second pass, so the deny- entry of command i sits at i + 29.
    for (std::string_view c : kOwnCommands) {
      m.permissions.push_back({permission_identifier("deny-", c), {}, {std::string(c)}});
    }
    return m;
  }();
  return manifest;
}

const Permission* find_app_permission(std::string_view identifier) {
  for (const Permission& p : app_manifest().permissions) {
    if (p.identifier == identifier) return &p;
  }
  return nullptr;
}

}  // namespace corvane::config
