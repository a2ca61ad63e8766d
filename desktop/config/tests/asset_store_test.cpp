/*
 * Compares the embedded pages with their sources in the ui/ folder, whose location comes from
 * CORVANE_UI_DIR, and checks that look-ups are exact and that the stored script hash fits the
 * script on disk.
 */
#include "corvane/config/asset_store.h"

#include <gtest/gtest.h>

#include "corvane/common/atomic_file.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace corvane::config {
namespace {

TEST(AssetStore, HoldsTheFourPagesAsBuilt) {
  const AssetStore store = AssetStore::builtin();
  for (const char* path : {"/index.html", "/update.html", "/update-dialog.js", "/app-icon.png"}) {
    auto bytes = store.read(path);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error().message;
    auto source = files::read_file(std::string(CORVANE_UI_DIR) + path);
    ASSERT_TRUE(source) << path;
    EXPECT_EQ(*bytes, *source) << path;
    // The slack of 16 bytes is for content such as a PNG, which is already compressed and may grow
    // slightly under brotli.
    EXPECT_LT(store.find(path)->size, source->size() + 16) << "stored compressed: " << path;
  }
  EXPECT_EQ(store.paths().size(), 4u);
  EXPECT_STREQ(store.find("/update-dialog.js")->mime, "text/javascript");
  EXPECT_STREQ(store.find("/app-icon.png")->mime, "image/png");
}

TEST(AssetStore, UnknownPathsAreAbsent) {
  const AssetStore store = AssetStore::builtin();
  // Near misses of a real path: the look-up adds no slash, ignores no case and resolves no "..".
  for (const char* path : {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/../index.html"}) {
    EXPECT_EQ(store.find(path), nullptr) << path;
    EXPECT_FALSE(store.read(path)) << path;
  }
}

TEST(AssetStore, ScriptHashIsTheDialogScriptsSha256) {
  auto js = files::read_file(std::string(CORVANE_UI_DIR) + "/update-dialog.js");
  ASSERT_TRUE(js);
  const std::string want =
      "'sha256-" + encoding::base64_encode(crypto::digest_bytes(crypto::sha256(*js))) + "'";
  EXPECT_EQ(AssetStore::builtin().script_hash(), want);
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters, giving 53 in total.
  EXPECT_EQ(want.size(), 1u + 7u + 44u + 1u);  // quote, "sha256-", base64, quote
}

}  // namespace
}  // namespace corvane::config
