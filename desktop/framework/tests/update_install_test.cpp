/*
 * Builds gzip tar archives in memory and feeds them to the update installer, against a small fake
 * installation in a temporary directory. A good archive must replace the installation and keep the
 * old one beside it as Corvane.previous; a refused one must leave the directory as it was, which
 * expect_untouched verifies. One test calls unpack_update and swap_installation separately to
 * break the step between them.
 */
#include "corvane/framework/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "corvane/testing/temp_dir.h"

namespace corvane::framework::updater {
namespace {
namespace fs = std::filesystem;

// The tests fill this by position, so the field order is part of their tables. A hard link keeps
// the regular-file type and is told apart by a non-empty hardlink.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;
  mode_t perm = 0644;
  std::string symlink;
  std::string hardlink;
};

// A gzip tar in memory holding exactly the given entries, whatever their names.
std::string make_archive(const std::vector<Entry>& entries) {
  // Fixed room of 16 MiB for the compressed output; libarchive writes into it and does not grow
  // it.
  std::vector<char> buffer(16 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // The header must announce exactly the bytes that follow. Links, directories and devices carry
    // none, and a hard link needs the extra test because its type is a regular file.
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressed tail, so used is final only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A valid executable, put in front of the path, link and special-file cases so that their refusal
// comes from the entry after it and not from a missing program.
const Entry kExe{"./corvane-desktop", AE_IFREG, "#!/bin/sh\necho new\n", 0755};

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.install_dir = dir_ / "Corvane";
    fs::create_directories(layout_.install_dir / "lib");
    write(layout_.install_dir / "corvane-desktop", "old");
    write(layout_.install_dir / "lib" / "data", "old data");
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  // Every name beside the installation: a refused update leaves only the installation itself.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }
  void expect_untouched() const {
    EXPECT_EQ(dir_.read("Corvane/corvane-desktop"), "old");
    EXPECT_EQ(dir_.read("Corvane/lib/data"), "old data");
    EXPECT_EQ(siblings(), std::vector<std::string>{"Corvane"});
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
  }

  testing::TempDir dir_{"update-install"};
  InstallLayout layout_;
};

TEST_F(UpdateInstallTest, InstallsAndKeepsThePreviousOne) {
  auto archive = make_archive({{"./", AE_IFDIR, "", 0755},
                               kExe,
                               {"./lib/", AE_IFDIR, "", 0755},
                               {"./lib/data", AE_IFREG, "new data", 06755},
                               {"./lib/alias", AE_IFLNK, "", 0777, "data"},
                               {"./lib/twin", AE_IFREG, "", 0644, "", "./lib/data"}});
  auto r = install_update(archive, layout_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(dir_.read("Corvane/corvane-desktop"), kExe.content);
  // The symlink target is resolved from lib, where the link sits, while the hard link names its
  // target from the archive root.
  EXPECT_EQ(dir_.read("Corvane/lib/alias"), "new data");
  EXPECT_EQ(dir_.read("Corvane/lib/twin"), "new data");
  EXPECT_EQ(dir_.read("Corvane.previous/corvane-desktop"), "old");
  struct stat st {};
  ASSERT_EQ(stat((layout_.install_dir / "lib/data").c_str(), &st), 0);
  // The archive gave 06755; the mask 07000 covers the set-user, set-group and sticky bits and
  // ignores the rest.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id bits must be dropped";
  EXPECT_EQ(previous_installation(layout_.install_dir), dir_ / "Corvane.previous");
}

TEST_F(UpdateInstallTest, RefusalsLeaveTheInstallationUntouched) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::string outside = (dir_ / "outside").string();
  // For example, lib/../../outside steps into lib, back to the root, then above it to the path
  // that expect_untouched looks for. In the row with up, that link leads through lib back to the
  // root, so a link placed through it could point above the installation. The last four rows lack
  // a usable program: it is missing, not executable, a directory, or a link.
  const Case cases[] = {
      {"absolute path", {kExe, {outside, AE_IFREG, "x"}}},
      {"dot-dot", {kExe, {"lib/../../outside", AE_IFREG, "x"}}},
      {"dot-dot at the start", {kExe, {"../outside", AE_IFREG, "x"}}},
      {"symlink to an absolute path", {kExe, {"lib/l", AE_IFLNK, "", 0777, outside}}},
      {"symlink climbing out", {kExe, {"lib/l", AE_IFLNK, "", 0777, "../../outside"}}},
      {"symlink then a file through it",
       {kExe, {"up", AE_IFLNK, "", 0777, "lib/.."}, {"up/x", AE_IFLNK, "", 0777, "../.."}}},
      {"hard link to an absolute path", {kExe, {"h", AE_IFREG, "", 0644, "", outside}}},
      {"hard link climbing out", {kExe, {"h", AE_IFREG, "", 0644, "", "../outside"}}},
      {"character device", {kExe, {"dev", AE_IFCHR, "", 0666}}},
      {"fifo", {kExe, {"pipe", AE_IFIFO, "", 0666}}},
      {"no executable", {{"lib/data", AE_IFREG, "x"}}},
      {"executable not executable", {{"corvane-desktop", AE_IFREG, "x", 0644}}},
      {"executable is a directory", {{"corvane-desktop/", AE_IFDIR, "", 0755}}},
      {"executable is a link",
       {{"x", AE_IFREG, "x", 0755}, {"corvane-desktop", AE_IFLNK, "", 0777, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install_update(make_archive(c.entries), layout_);
    EXPECT_FALSE(r.has_value());
    expect_untouched();
  }
  // Not an archive at all.
  EXPECT_FALSE(install_update("plain bytes", layout_).has_value());
  expect_untouched();
}

TEST_F(UpdateInstallTest, CapsOnTheArchiveAndItsContents) {
  const auto archive = make_archive({kExe, {"big", AE_IFREG, std::string(1 << 20, 'b')}});
  InstallLayout small = layout_;
  // One byte below the real size, the closest cap that must still refuse the archive.
  small.max_archive_bytes = archive.size() - 1;
  auto r = install_update(archive, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            fmt::format("update archive larger than {} bytes", archive.size() - 1));
  expect_untouched();

  // Starting again from layout_ lifts the first cap, so the unpacked size is what refuses. 1 << 19
  // is 524288, half of the 1048576 bytes in big.
  small = layout_;
  small.max_unpacked_bytes = 1 << 19;  // the archive is small; what it unpacks to is not
  r = install_update(archive, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "archive unpacks to more than 524288 bytes");
  expect_untouched();

  // The same archive passes under the unchanged layout, so the two refusals came from the caps.
  EXPECT_TRUE(install_update(archive, layout_).has_value());
}

TEST_F(UpdateInstallTest, FailedSwapRollsBack) {
  auto unpacked = unpack_update(make_archive({kExe}), layout_);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
  // The unpacked tree vanishes before the second rename: the old installation must come back.
  fs::remove_all(*unpacked);
  auto r = swap_installation(*unpacked, layout_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(dir_.read("Corvane/corvane-desktop"), "old");
  // The first rename had moved the installation to this name; its absence shows that the move was
  // reversed.
  EXPECT_FALSE(fs::exists(dir_ / "Corvane.previous"));
}

}  // namespace
}  // namespace corvane::framework::updater
