/*
 * Wraps one directory made by mkdtemp: the constructor creates it, read and write resolve their
 * paths below it, and the destructor deletes the tree.
 */
#include "corvane/testing/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::read(const std::filesystem::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path TempDir::write(const std::filesystem::path& rel,
                                     std::string_view text) const {
  const auto file = path_ / rel;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Buffered text may fail only when it reaches the file, so the stream is flushed before its
  // state is tested.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace corvane::testing
