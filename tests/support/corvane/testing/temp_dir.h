#pragma once
// Test helper: a fresh directory under the system's temporary directory, removed with its
// contents when the object goes away; `read` gives a file's text below it ("" when missing),
// `write` replaces one (its folder must exist) and answers its path.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  std::string read(const std::filesystem::path& rel) const;
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::testing
