#include "corvane/config/asset_store.h"

#include <brotli/decode.h>

namespace corvane::config {
namespace generated {
extern const EmbeddedIndex kIndex;
}

std::uint32_t embedded_path_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

AssetStore AssetStore::builtin() { return AssetStore(generated::kIndex); }

const EmbeddedAsset* AssetStore::find(std::string_view path) const {
  const int slot = index_->slots[embedded_path_hash(path, index_->seed) & (index_->slot_count - 1)];
  if (slot < 0) return nullptr;
  const EmbeddedAsset& a = index_->assets[slot];
  return path == a.path ? &a : nullptr;
}

Result<std::string> AssetStore::read(std::string_view path) const {
  const EmbeddedAsset* a = find(path);
  if (!a) return fail("no embedded page " + std::string(path));
  std::string out(a->original_size, '\0');
  std::size_t size = out.size();
  const auto r =
      BrotliDecoderDecompress(a->size, a->data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != a->original_size) {
    return fail("embedded page " + std::string(path) + " is damaged");
  }
  return out;
}

std::vector<std::string_view> AssetStore::paths() const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < index_->count; ++i) out.emplace_back(index_->assets[i].path);
  return out;
}

}  // namespace corvane::config
