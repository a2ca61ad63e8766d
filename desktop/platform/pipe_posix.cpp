/*
 * Wraps the descriptor-making system calls so that each result is owned by a UniqueFd and each
 * failure carries errno's text. The payload pipe is filled before anyone reads it, which works
 * only because its buffer is sized first and the payload is kept below that size.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/platform/os_error.h"
#include "corvane/platform/pipe.h"

namespace corvane::platform {

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> pipe_with_payload(std::string_view payload) {
  if (payload.size() >= kPipePayloadLimit) return fail("more than a pipe buffer");
  int fds[2];
  // The write end is non-blocking so that a pipe that somehow holds less than asked fails
  // instead of hanging the shell.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kPipePayloadLimit)) < 0) {
    return fail(os_error(errno));
  }
  // pipe2 made both ends non-blocking; the flag is cleared on the read end alone, so its reader
  // gets ordinary blocking reads.
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os_error(errno));
  }
  while (!payload.empty()) {
    const ssize_t n = ::write(write_end.get(), payload.data(), payload.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    payload.remove_prefix(static_cast<std::size_t>(n));
  }
  // write_end closes on the way out, which gives the reader its end-of-file after the payload.
  return read_end;
}

Result<UniqueFd> duplicate_fd(int fd) {
  // The minimum of 3 keeps the copy off the standard stream numbers even if one of them is closed.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(os_error(errno));
  return UniqueFd(copy);
}

Result<UniqueFd> open_null_device() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return UniqueFd(fd);
}

Result<UniqueFd> open_append_file(const std::filesystem::path& path) {
  // With O_APPEND each write lands at the current end of the file. The mode applies only on
  // creation; an existing file keeps its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno).with_context(path.string()));
  return UniqueFd(fd);
}

}  // namespace corvane::platform
