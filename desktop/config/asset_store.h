#pragma once
// The embedded pages: files of ui/ compressed with brotli at build time and looked up by URL path
// ("/index.html") in a perfect-hash index built into the program. Read-only and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"

namespace corvane::config {

struct EmbeddedAsset {
  const char* path;
  const char* mime;
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

struct EmbeddedIndex {
  const EmbeddedAsset* assets;
  std::size_t count;
  const int* slots;        // slot → asset number, -1 when empty
  std::size_t slot_count;  // a power of two
  std::uint32_t seed;
  const char* script_hash;  // 'sha256-…' of the update dialog's script
};

// FNV-1a with a seed: the hash the build tool used to lay out the slots.
std::uint32_t embedded_path_hash(std::string_view path, std::uint32_t seed);

class AssetStore {
 public:
  explicit AssetStore(const EmbeddedIndex& index) : index_(&index) {}
  // The store of this program's ui/ folder.
  static AssetStore builtin();

  // The asset at `path`, or nullptr.
  const EmbeddedAsset* find(std::string_view path) const;
  // The decompressed bytes; fails with "no embedded page {path}" or a decompression error.
  Result<std::string> read(std::string_view path) const;
  std::vector<std::string_view> paths() const;
  std::string_view script_hash() const { return index_->script_hash; }

 private:
  const EmbeddedIndex* index_;
};

}  // namespace corvane::config
