/*
 * Replaces files whole and reads them whole through raw POSIX descriptors. The writer keeps a
 * fixed order of create, write, fsync, close and rename, so a reader opening the target meets the
 * old content or the new, not a mix. Failures up to and including the rename return an error and
 * leave the target untouched.
 */
#include "corvane/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::files {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode, std::string_view temp_suffix) {
  const std::filesystem::path temp = target.string() + std::string(temp_suffix);
  const std::string where = temp.string();
  ::unlink(temp.c_str());  // a leftover from a crash would make O_EXCL fail
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot create " + where + ": " + errno_text(errno));
  // The umask may have narrowed the mode; a secret file must still be exactly `mode`.
  ::fchmod(fd, mode);
  // The argument is built before the call, so the errno text in `why` is taken before close and
  // unlink can change errno.
  auto cleanup = [&](std::string why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(why));
  };
  if (auto w = write_all(fd, bytes); !w) return cleanup("cannot write " + where + ": " + w.error().message);
  // Flushed before the rename, so that a crash cannot leave the target's name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return cleanup("cannot flush " + where + ": " + errno_text(errno));
  // cleanup is not used from here on, since it would close fd a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail("cannot close " + where + ": " + errno_text(errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail("cannot rename " + where + " to " + target.string() + ": " + errno_text(e));
  }
  // A bare name such as "a.json" has no parent path, so its directory is the current one.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int e = errno;
    return std::unexpected(ReadError{e == ENOENT, "cannot open " + path.string() + ": " + errno_text(e)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(ReadError{false, "cannot read " + path.string() + ": " + errno_text(e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corvane::files
