#pragma once
// The shared AWS configuration `Loader`: loads the default configuration once (credential
// chain: environment, shared credentials/config files and profile, web identity, a profile's
// assumed role (source_profile chains or credential_source), credential_process, single
// sign-on, container endpoint, instance metadata; region: `Region`, AWS_REGION, AWS_DEFAULT_REGION,
// the profile, then the instance metadata service with a 2 s limit) and caches the first success
// for the run. A loading error is returned and not cached. `Config` holds the lock throughout, so
// concurrent first calls load once. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "awsconf/configuration.h"
#include "awsconf/env.h"
#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {

// The region fallback: given the loaded configuration and the time limit, a region or an error.
using RegionLookup = std::function<corvane::Result<std::string>(const Configuration& config,
                                                                std::chrono::milliseconds limit)>;

// The instance metadata region query (IMDSv2: token PUT, then GET placement/region).
corvane::Result<std::string> imdsRegionQuery(const Configuration& config,
                                             std::chrono::milliseconds limit);

struct LoaderOptions {
  Getenv Env = ProcessGetenv();
  httpclient::ClientOptions Http;  // base options for every AWS request (a test CA)
  const corvane::Clock* Clock = &corvane::system_clock();
};

class Loader {
 public:
  explicit Loader(LoaderOptions options = {}) : options_(std::move(options)) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  std::string Profile;      // empty: AWS_PROFILE, else "default"
  std::string Region;       // empty: the default chain, then instance metadata
  RegionLookup IMDSRegion;  // empty: imdsRegionQuery

  static constexpr std::chrono::milliseconds kIMDSRegionLimit{2000};

  // The cached configuration, or a fresh load (see above).
  corvane::Result<Configuration> Config();

 private:
  LoaderOptions options_;
  std::mutex mu_;
  std::optional<Configuration> loaded_;
};

// Loads without caching (what `Config` does on a miss, minus the metadata region fallback).
corvane::Result<Configuration> loadDefaultConfig(const LoaderOptions& options,
                                                 std::string_view profile, std::string_view region);

}  // namespace rerudad::awsconf
