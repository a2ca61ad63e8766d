/*
 * Looks up one secret in a JSON file. Get stats the file, reads it whole, parses it, checks the
 * shape of the entire object and only then searches for the name, so the first step that fails
 * decides the error text.
 */
#include "secrets/local_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "corvane/common/atomic_file.h"

namespace rerudad::secrets {

corvane::Result<std::string> LocalFile::Get(std::string_view name) {
  struct stat st {};
  if (::stat(Path.c_str(), &st) != 0) {
    return corvane::fail("stat " + Path + ": " + std::strerror(errno));
  }
  auto read = corvane::files::read_file(Path);
  if (!read) return corvane::fail(read.error().message);
  const std::string& text = *read;

  auto refuse = [&](std::string_view why) {
    return corvane::fail(
        Path + " must be a JSON object of secret name to string value: " + std::string(why));
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return refuse(e.what());
  }
  if (!doc.is_object()) return refuse(std::string("the file holds a JSON ") + doc.type_name());
  // Runs before the lookup, so one bad entry fails every name: with {"a": "1", "b": 2}, asking for
  // "a" is refused because of b.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return refuse("the value of " + key + " is a JSON " + value.type_name() + ", not a string");
    }
  }
  auto it = doc.find(std::string(name));
  if (it == doc.end()) return corvane::fail("no secret named " + std::string(name) + " in " + Path);
  return it->get<std::string>();
}

}  // namespace rerudad::secrets
