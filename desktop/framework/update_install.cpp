/*
 * Installs an update from a gzip tar archive held in memory. The archive is unpacked into a new
 * directory beside the installation, checked for the expected executable, and then exchanged with
 * the installation by two renames. Until those renames the running installation is untouched, and
 * the replaced one is kept under a sibling name. Each failure on the way is returned as an error,
 * and the half-made directory is removed.
 */
#include "corvane/framework/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace corvane::framework::updater {
namespace fs = std::filesystem;
namespace {

// The entry's path without a leading "./" and trailing "/", refused when it could leave the
// root. Empty means the root itself.
Result<std::string> safe_relative(std::string_view path) {
  // Splits the path at slashes and joins the useful parts again, so "./bin//app/" becomes
  // "bin/app". A ".." is refused anywhere, even in "a/../b", which would stay inside.
  if (path.starts_with("/")) return fail(fmt::format("absolute path {}", path));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // A start equal to the size is allowed: it yields one empty part, as after a trailing slash,
  // which is then skipped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return fail(fmt::format("path with .. {}", path));
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A symbolic link's target, read from the directory of `entry`, must stay below the root.
bool link_stays_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  // Counts how many directories below the root the link lies. For the entry "bin/app" that is 1,
  // so "../lib/x" goes to 0 and back up and is accepted, while "../../x" reaches -1 and is
  // refused. Checking at each step also catches targets that leave the root and come back.
  int depth = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '/') ++depth;
  }
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    std::string_view part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Copies entry by entry from the memory reader to the disk writer, checking each header before
// anything is written for it. On failure the entries already unpacked stay on disk; unpack_update
// removes them.
Result<void> unpack_into(std::string_view bytes, const fs::path& root,
                         const InstallLayout& layout) {
  ReadArchive in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("not a gzip tar archive: {}", archive_error_string(in.get())));
  }
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  // Besides restoring times and permissions, this makes libarchive refuse to write through
  // symbolic links and to accept ".." in paths, in addition to the checks made here.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return fail(fmt::format("unreadable archive: {}", archive_error_string(in.get())));
    }
    // Names are checked as the archive gives them, then made absolute below the new root
    // (which is why libarchive's own refusal of absolute paths cannot be used).
    const char* name_ptr = archive_entry_pathname(entry);
    if (!name_ptr) return fail("archive entry without a name");
    const std::string raw_name = name_ptr;
    auto rel = safe_relative(raw_name);
    if (!rel) return fail(rel.error());
    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    // A hard link's entry may carry no file type of its own.
    const bool plain = type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
    if (!plain && !(hard && type == 0)) {
      return fail(fmt::format("special file {}", raw_name));
    }
    // The archive's own root entry, such as "./", needs no work because the directory already
    // exists. A file or link with such a name is an error.
    if (rel->empty()) {
      if (type != AE_IFDIR) return fail(fmt::format("bad entry {}", raw_name));
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target)) {
        return fail(fmt::format("link {} points outside", raw_name));
      }
    }
    // A hard link's target is named from the archive's root, not from the entry's directory, so it
    // gets the same check and prefix as an entry name.
    if (hard) {
      auto hard_rel = safe_relative(hard);
      if (!hard_rel || hard_rel->empty()) {
        return fail(fmt::format("link {} points outside", raw_name));
      }
      archive_entry_set_hardlink(entry, (root / *hard_rel).c_str());
    }
    // The announced sizes are added up across entries and checked before this entry is written.
    // Together with the per-entry check below, this bounds the file data by the limit.
    const auto size = archive_entry_size(entry);
    if (size > 0) unpacked += static_cast<std::uint64_t>(size);
    if (unpacked > layout.max_unpacked_bytes) {
      return fail(fmt::format("archive unpacks to more than {} bytes", layout.max_unpacked_bytes));
    }
    archive_entry_set_pathname(entry, (root / *rel).c_str());
    // Keeps only the read, write and execute bits: 04755 becomes 0755, so set-user-ID,
    // set-group-ID and sticky bits are dropped.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail(fmt::format("cannot unpack {}: {}", raw_name, archive_error_string(out.get())));
    }
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    std::uint64_t written = 0;
    while ((rc = archive_read_data_block(in.get(), &block, &len, &offset)) == ARCHIVE_OK) {
      written += len;
      // Without this an entry could announce a small size and deliver more data than was counted
      // against the limit.
      if (written > static_cast<std::uint64_t>(size > 0 ? size : 0)) {
        return fail(fmt::format("entry {} longer than announced", raw_name));
      }
      if (archive_write_data_block(out.get(), block, len, offset) != ARCHIVE_OK) {
        return fail(fmt::format("cannot write {}: {}", raw_name, archive_error_string(out.get())));
      }
    }
    // The loop ends on any status other than OK, and only end-of-file means the entry's data was
    // complete.
    if (rc != ARCHIVE_EOF) {
      return fail(fmt::format("unreadable archive: {}", archive_error_string(in.get())));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail(fmt::format("cannot finish {}: {}", raw_name, archive_error_string(out.get())));
    }
  }
  // Closing explicitly matters because libarchive applies postponed directory permissions and
  // times here, and an error at that stage would otherwise be lost.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail(fmt::format("cannot finish unpacking: {}", archive_error_string(out.get())));
  }
  return {};
}

// Appends to the last path component, so "/opt/app" with ".previous" gives "/opt/app.previous".
// Sharing the parent directory lets a plain rename move the trees.
fs::path sibling(const fs::path& install_dir, std::string_view suffix) {
  return install_dir.parent_path() / (install_dir.filename().string() + std::string(suffix));
}

}  // namespace

fs::path previous_installation(const fs::path& install_dir) {
  return sibling(install_dir, ".previous");
}

Result<fs::path> unpack_update(std::string_view archive_bytes, const InstallLayout& layout) {
  if (archive_bytes.size() > layout.max_archive_bytes) {
    return fail(fmt::format("update archive larger than {} bytes", layout.max_archive_bytes));
  }
  auto tag = crypto::random_string(6);
  if (!tag) return fail(tag.error());
  const fs::path root = sibling(layout.install_dir, ".new-" + encoding::hex_lower(*tag));
  std::error_code ec;
  // Returns false without an error code when the directory already exists, so an update is not
  // unpacked over older contents.
  if (!fs::create_directory(root, ec)) {
    return fail(fmt::format("cannot create {}: {}", root.string(), ec ? ec.message() : "exists"));
  }
  auto unpacked = unpack_into(archive_bytes, root, layout);
  if (unpacked) {
    struct stat st {};
    const fs::path exe = root / layout.executable;
    // lstat does not follow links, so a symbolic link in the executable's place does not pass: it
    // must be a regular file its owner may execute.
    if (lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      unpacked = fail(fmt::format("the archive holds no executable {}", layout.executable));
    }
  }
  if (!unpacked) {
    fs::remove_all(root, ec);
    return fail(unpacked.error());
  }
  return root;
}

Result<void> swap_installation(const fs::path& unpacked, const InstallLayout& layout) {
  const fs::path previous = previous_installation(layout.install_dir);
  std::error_code ec;
  // A filled directory left from an earlier update would block the rename below. A failed removal
  // is not reported here, because that rename then fails and reports it.
  fs::remove_all(previous, ec);
  if (std::rename(layout.install_dir.c_str(), previous.c_str()) != 0) {
    return fail(fmt::format("cannot move {} aside: {}", layout.install_dir.string(),
                            std::error_code(errno, std::generic_category()).message()));
  }
  if (std::rename(unpacked.c_str(), layout.install_dir.c_str()) != 0) {
    // Saved now, because the rename back may overwrite errno and the message should give the first
    // cause.
    const auto why = std::error_code(errno, std::generic_category()).message();
    // Puts the old installation back. If even that fails, the message says where it remains, since
    // nothing is then at the installation path.
    if (std::rename(previous.c_str(), layout.install_dir.c_str()) != 0) {
      return fail(
          fmt::format("cannot put the new installation in place ({}), and the old one "
                      "stays at {}",
                      why, previous.string()));
    }
    return fail(fmt::format("cannot put the new installation in place: {}", why));
  }
  return {};
}

Result<void> install_update(std::string_view archive_bytes, const InstallLayout& layout) {
  auto unpacked = unpack_update(archive_bytes, layout);
  if (!unpacked) return fail(unpacked.error());
  if (auto swapped = swap_installation(*unpacked, layout); !swapped) {
    std::error_code ec;
    // The swap leaves the unpacked tree where it was when it fails, so it is deleted here; after a
    // success it has become the installation.
    fs::remove_all(*unpacked, ec);
    return swapped;
  }
  return {};
}

}  // namespace corvane::framework::updater
