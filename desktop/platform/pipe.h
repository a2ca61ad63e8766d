#pragma once
// Pipes and standard-stream descriptors for child processes. Every descriptor made here is
// close-on-exec, so it reaches a child only when a spawn request lists it. Thread-safe.

#include <filesystem>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::platform {

// The buffer size of a payload pipe; a payload must be smaller than this.
inline constexpr std::size_t kPipePayloadLimit = 65536;

// A pipe of 65,536 bytes filled with `payload`, its write end closed: the reader sees the
// payload, then end-of-file. Returns the read end. Fails with "more than a pipe buffer" for a
// payload of 65,536 bytes or more (nothing is made), else with the system's error of the pipe,
// its sizing or the write (both ends closed).
Result<UniqueFd> pipe_with_payload(std::string_view payload);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// An ordinary pipe (e.g. a child's standard input); fails with the system's error.
Result<Pipe> make_pipe();

// A second descriptor (close-on-exec) for the same open file, e.g. one log file as both
// standard output and error; fails with the system's error.
Result<UniqueFd> duplicate_fd(int fd);

// /dev/null opened for reading, for a child's standard input.
Result<UniqueFd> open_null_device();

// `path` opened for appending, created with mode 0600 when missing (a log file).
Result<UniqueFd> open_append_file(const std::filesystem::path& path);

}  // namespace corvane::platform
