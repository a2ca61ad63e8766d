#pragma once
// One copy per user: a lock file claimed with flock and held for the life of the claim, and a
// Unix socket beside it on which the first copy hears a later launch's arguments and working
// directory. Both live in the user's runtime directory, named after the lock name (the bundle
// identifier followed by "-sim"): NAME.lock and NAME.sock.
//
// The lock is claimed and held in one step (never probed first), so two starts cannot both
// believe they are first. The holder removes a stale socket left by a copy that died before it
// binds its own. A hand-over is accepted only from a peer running as the same user.
// Thread-safety: objects are used by one thread; the listener's callback runs on its own thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::platform {

// The name of the single-copy lock for a bundle identifier: identifier + "-sim".
std::string single_instance_name(std::string_view bundle_identifier);

class SingleInstanceLock {
 public:
  SingleInstanceLock(SingleInstanceLock&&) noexcept = default;
  SingleInstanceLock& operator=(SingleInstanceLock&&) noexcept = default;

  // Claims the lock in `runtime_dir` (created 0700 when missing). nullopt: another copy holds
  // it. Fails with a text naming the lock file when it cannot be opened or locked.
  static Result<std::optional<SingleInstanceLock>> claim(const std::filesystem::path& runtime_dir,
                                                         std::string_view name);

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstanceLock(UniqueFd fd, std::filesystem::path lock, std::filesystem::path socket)
      : fd_(std::move(fd)), lock_path_(std::move(lock)), socket_path_(std::move(socket)) {}
  UniqueFd fd_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
};

// The first copy's listener. Each accepted hand-over (a later launch's arguments and working
// directory; the framework's SecondLaunch carries them on) is delivered to the callback on the
// listener's thread, in arrival order; the sender gets its acknowledgement after the callback
// returns. Destroying the listener stops the thread and removes the socket.
class SecondLaunchListener {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;
  // Binds the lock's socket (removing a stale one first). Fails with a text naming the socket.
  static Result<std::unique_ptr<SecondLaunchListener>> start(const SingleInstanceLock& lock,
                                                             Callback callback);
  ~SecondLaunchListener();

 private:
  SecondLaunchListener() = default;
  void run();
  UniqueFd listen_fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::filesystem::path socket_path_;
  Callback callback_;
  std::thread thread_;
};

// A later launch: hands its `args` and `cwd` to the copy listening at `socket_path`, retrying
// while that
// copy has not yet started listening, until `timeout` on `clock` has passed. Succeeds once the
// first copy has acknowledged it; fails with a text naming the socket.
Result<void> hand_over_to_first_copy(const std::filesystem::path& socket_path,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& cwd, Clock& clock,
                                     Clock::Duration timeout);

}  // namespace corvane::platform
