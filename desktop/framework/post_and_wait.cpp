#include "corvane/framework/post_and_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane::framework {

bool post_and_wait(const std::function<bool(std::function<void()>)>& post,
                   const std::function<void()>& fn) {
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  // The guard lives inside the task: whether the task runs or the loop drops it unrun, its
  // destruction wakes the waiter.
  struct Guard {
    std::shared_ptr<Sync> sync;
    bool ran = false;
    ~Guard() {
      std::lock_guard lock(sync->mu);
      sync->done = true;
      sync->ran = ran;
      sync->cv.notify_all();
    }
  };
  auto sync = std::make_shared<Sync>();
  auto guard = std::make_shared<Guard>();
  guard->sync = sync;
  const bool posted = post([guard, &fn] {
    fn();
    guard->ran = true;
  });
  guard.reset();
  std::unique_lock lock(sync->mu);
  if (posted) sync->cv.wait(lock, [&] { return sync->done; });
  return sync->ran;
}

}  // namespace corvane::framework
