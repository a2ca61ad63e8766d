#pragma once
// Kill-on-close jobs: a Job ends the whole process tree of every child started in it (see
// SpawnRequest::job) when terminate() is called, when the Job is destroyed, and when this
// process ends in any way, SIGKILL included. A tree includes grandchildren that started a new
// session or process group and processes whose parents have died.
//
// How: each child runs under a keeper process, a child subreaper, so every orphan of the tree
// becomes the keeper's child. The keeper holds the read end of the job's lifeline pipe, whose
// write end only this process holds (close-on-exec); when that end closes, or the job asks, the
// keeper kills its descendants until none is left.
//
// Which jobs exist (the backend's, the connector's) is the shell's business, not this layer's.
// Thread-safety: all functions and Job members are thread-safe.

#include <memory>
#include <mutex>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::platform {

class Job {
 public:
  // A new, empty job; fails with the system's error.
  static Result<std::shared_ptr<Job>> create();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Closes the lifeline: every member's tree ends.
  ~Job();

  // Ends every member's process tree. Returns at once; the members end shortly after (wait on
  // their Process to know when).
  void terminate();

  // For the spawner: the lifeline's read end that a keeper holds, and a member to end on
  // terminate() (the keeper's pidfd).
  int lifeline_fd() const { return lifeline_read_.get(); }
  void add_member(UniqueFd keeper_pidfd);

 private:
  Job(UniqueFd read, UniqueFd write)
      : lifeline_read_(std::move(read)), lifeline_write_(std::move(write)) {}
  UniqueFd lifeline_read_;
  UniqueFd lifeline_write_;
  std::mutex mu_;
  std::vector<UniqueFd> members_;
};

// A new job, or null when one cannot be made.
std::shared_ptr<Job> kill_on_close_job();

}  // namespace corvane::platform
