#pragma once
// The saved route state: the route list the service last sent through POST /policy, kept as
// policy.json ({"remotes": [...]}, compact, control route first) in the state directory so that
// a restart declares the same routes. An empty directory means nothing is loaded or saved.
//
// `Save` writes through a 0600 temporary file, fsync and rename, and skips a list equal to the
// one it last wrote. Each save carries the generation of the applied list it records (see
// control/routes.h): a save older than one already written is dropped, so concurrent updates
// can never leave the file behind the routes in force. Failures are logged as warnings and never
// stop the connector. `Save` is thread-safe; `Load` and `Restore` run once at start.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "logging/logger.h"
#include "policy/policy.h"

namespace rerudad::state {

inline constexpr std::string_view kPolicyFileName = "policy.json";

class Store {
 public:
  Store(std::string dir, logging::Logger logger);

  // The saved list; nullopt when there is no directory, no file (silently), or an unreadable
  // file ("ignoring unreadable Rerudad state" with path and error).
  std::optional<std::vector<std::string>> Load() const;

  // Saves `specs` unless this run already wrote an equal list, or wrote a later generation.
  // Generation 0 is "no order known" and is never dropped for being old.
  void Save(const std::vector<std::string>& specs, std::uint64_t generation = 0);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  logging::Logger logger_;
  std::mutex mu_;
  std::vector<std::string> saved_;
  bool wrote_ = false;
  std::uint64_t saved_generation_ = 0;
};

// Writes {"remotes": specs} to dir/policy.json: the directory (and parents) made 0700, then a
// 0600 temporary beside the file, fsync, rename. The old file stays untouched on failure.
corvane::Result<void> writePolicyFile(const std::string& dir,
                                      const std::vector<std::string>& specs);

// The route list to apply at start: the saved list admitted again under `ceiling` (control route
// first; refusals dropped silently). Logs "restored saved routes" with count when the saved list
// was not empty. Does not save.
std::vector<std::string> Restore(const Store& store, const logging::Logger& logger,
                                 const policy::Ceiling& ceiling);

}  // namespace rerudad::state
