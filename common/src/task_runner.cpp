#include "corvane/common/task_runner.h"

#include <fmt/format.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

namespace {
// The runner whose task the calling thread runs, if any.
thread_local const void* current_runner = nullptr;
}  // namespace

struct TaskRunner::Shared {
  struct Entry {
    std::uint64_t id = 0;
    bool done = false;
    std::jthread thread;
  };

  mutable std::mutex mu;
  std::condition_variable joined_cv;
  std::stop_source stop;
  bool stopping = false;
  bool joining = false;  // one outside caller is joining the threads it took
  std::uint64_t next_id = 1;
  std::list<Entry> entries;
};

TaskRunner::TaskRunner() : shared_(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
  if (!in_task()) {
    stop_and_join();
    return;
  }
  // Destroyed by one of its own tasks: none of the threads can be joined from here, so they are
  // let go; each holds the bookkeeping until it ends.
  request_stop();
  std::list<Shared::Entry> left;
  {
    std::lock_guard lock(shared_->mu);
    left.swap(shared_->entries);
  }
  for (Shared::Entry& e : left) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

Result<void> TaskRunner::spawn(std::string what, Task fn) {
  std::list<Shared::Entry> finished;
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping) return fail("not started, the program is stopping: " + what);
  for (auto it = shared_->entries.begin(); it != shared_->entries.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), shared_->entries, it);
    it = next;
  }
  const std::uint64_t id = shared_->next_id++;
  std::jthread thread;
  try {
    thread = std::jthread(
        [shared = shared_, id, token = shared_->stop.get_token(), fn = std::move(fn)]() mutable {
          current_runner = shared.get();
          fn(token);
          fn = nullptr;  // what the task holds goes before it counts as ended
          std::lock_guard inner(shared->mu);
          for (Shared::Entry& e : shared->entries) {
            if (e.id == id) e.done = true;
          }
        });
  } catch (const std::system_error& e) {
    return fail(fmt::format("not started: {}: {}", what, e.what()));
  }
  // The new thread takes the lock before it marks its entry, so the entry is in place first.
  shared_->entries.push_back(Shared::Entry{id, false, std::move(thread)});
  return {};  // `finished` is joined after the lock is released
}

void TaskRunner::request_stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->stop.request_stop();
}

void TaskRunner::stop_and_join() {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->stop.request_stop();
  if (current_runner == shared_.get()) return;
  if (shared_->joining) {
    shared_->joined_cv.wait(lock, [&] { return !shared_->joining; });
    return;
  }
  shared_->joining = true;
  std::list<Shared::Entry> all;
  all.swap(shared_->entries);
  lock.unlock();
  all.clear();  // joins
  lock.lock();
  shared_->joining = false;
  lock.unlock();
  shared_->joined_cv.notify_all();
}

bool TaskRunner::stopping() const {
  std::lock_guard lock(shared_->mu);
  return shared_->stopping;
}

std::size_t TaskRunner::thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries.size();
}

bool TaskRunner::in_task() const { return current_runner == shared_.get(); }

}  // namespace corvane
