#pragma once
// The authorised HTTP client of the Google source and its default connection: Application
// Default Credentials for the cloud-platform scope, from GOOGLE_APPLICATION_CREDENTIALS (a
// service-account key: an RS256 JWT exchanged at its token_uri) or the metadata server
// (GCE_METADATA_HOST), whose tokens are cached until shortly before they expire. Thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include "awsconf/env.h"
#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::secrets {

// Answer bodies of the Google API are read up to 1 MiB; the rest is not read.
inline constexpr std::size_t kGoogleMaxAnswerBytes = 1024 * 1024;

struct GoogleSendError {
  bool token_failure = false;  // the bearer token could not be had
  std::string message;
};

class GoogleClient {
 public:
  virtual ~GoogleClient() = default;
  // Sends `request` with the bearer token added.
  virtual std::expected<httpclient::Response, GoogleSendError> Send(
      httpclient::Request request) = 0;
};

struct GoogleConnection {
  std::shared_ptr<GoogleClient> client;
  std::string project;
};

struct GoogleOptions {
  awsconf::Getenv Env = awsconf::ProcessGetenv();
  httpclient::ClientOptions Http;  // base options (a test CA)
  const corvane::Clock* Clock = &corvane::system_clock();
};

// The default connection for `project` (empty: the credentials' project). Errors: "no Google
// Application Default Credentials (...): <cause>"; "set GCP_PROJECT: the Google credentials do
// not name a project".
corvane::Result<GoogleConnection> ConnectGoogle(std::string_view project,
                                                const GoogleOptions& options);

}  // namespace rerudad::secrets
