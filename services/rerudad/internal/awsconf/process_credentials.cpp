/*
 * Runs a profile's command through the shell, collects its standard output over a pipe and turns
 * the JSON it prints into credentials. `run` handles the process and reports how it ended in a
 * `Ran`; `Retrieve` judges that report first and parses the output only if the command ended
 * normally with code 0. One deadline covers the whole reading loop.
 */
#include "awsconf/process_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "awsconf/aws_time.h"
#include "awsconf/json_text.h"

extern char** environ;

namespace rerudad::awsconf {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr std::string_view kPrefix = "failed to retrieve credentials, credential_process: ";

// Gives the errors made here their common prefix. Pass it a reason, not the command's output,
// which may hold the secret.
std::unexpected<corvane::Error> failure(std::string_view why) {
  return corvane::fail(std::string(kPrefix) + std::string(why));
}

struct Ran {
  std::string out;
  int status = 0;
  bool timed_out = false;
  bool too_long = false;
};

// An error result means that the command could not be started. A command that ran badly still
// yields a `Ran`, with its flags and wait status for the caller to judge.
corvane::Result<Ran> run(const std::string& command, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The pipe was opened close-on-exec, but the duplicate on descriptor 1 is not, so the shell
  // keeps just that one end.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  // A group of its own, so that a command killed for its time takes its children with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return failure(std::string("cannot start /bin/sh: ") + std::strerror(spawned));
  }
  Ran ran;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left is truncated to 0 and counts as expired. This also keeps a
    // negative timeout, which means wait forever, away from `poll`.
    if (left.count() <= 0) {
      ran.timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the loop
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Exactly 65536 bytes are accepted; one more ends the reading.
    if (ran.out.size() + std::size_t(n) > kMaxOutput) {
      ran.too_long = true;
      break;
    }
    ran.out.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  // The negative number addresses the whole process group. The kill must precede `waitpid`, which
  // would otherwise wait for the command to finish by itself.
  if (ran.timed_out || ran.too_long) ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
  }
  return ran;
}

}  // namespace

corvane::Result<Credentials> ProcessCredentials::Retrieve() {
  auto ran = run(command_, limit_);
  if (!ran) return std::unexpected(ran.error());
  // Both flags are checked before the status, since `run` killed those commands and they would
  // otherwise be reported as ended by signal 9.
  if (ran->timed_out) {
    return failure("the command did not finish within " + std::to_string(limit_.count()) + " ms");
  }
  if (ran->too_long) return failure("the command wrote more than 64 KiB");
  if (WIFSIGNALED(ran->status)) {
    return failure("the command was killed by signal " + std::to_string(WTERMSIG(ran->status)));
  }
  if (WEXITSTATUS(ran->status) != 0) {
    return failure("the command exited with code " + std::to_string(WEXITSTATUS(ran->status)));
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object either.
  auto j = nlohmann::json::parse(ran->out, nullptr, false);
  if (!j.is_object()) return failure("the command's output is not a JSON object");
  if (!j.contains("Version") || j["Version"] != 1) {
    return failure("the command's output must have \"Version\": 1");
  }
  auto text = [&](std::string_view key) { return jsonText(j, key); };
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken"), std::nullopt};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return failure("the command's output lacks AccessKeyId or SecretAccessKey");
  }
  // Without an Expiration, `Expires` stays empty.
  if (std::string expiration = text("Expiration"); !expiration.empty()) {
    c.Expires = parseAWSTime(expiration);
    if (!c.Expires) return failure("the command's Expiration is not an RFC 3339 time");
  }
  return c;
}

}  // namespace rerudad::awsconf
