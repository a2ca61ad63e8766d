#pragma once
// The authorised HTTP client of the Google source and its default connection: Application
// Default Credentials, the first found of
//  1. the file GOOGLE_APPLICATION_CREDENTIALS names;
//  2. gcloud's well-known file, $CLOUDSDK_CONFIG/application_default_credentials.json, or
//     $HOME/.config/gcloud/application_default_credentials.json without CLOUDSDK_CONFIG; passed
//     over when absent, an error when present but unreadable or malformed;
//  3. the metadata server (GCE_METADATA_HOST, default 169.254.169.254).
// A credentials file holds a service-account key (an RS256 JWT for the cloud-platform scope,
// exchanged at its token_uri) or user credentials ("authorized_user": a refresh token, whose
// scopes are those granted at login, exchanged at its token_uri, default Google's; its
// quota_project_id is the credentials' project). Tokens are cached until shortly before they
// expire. Thread-safe.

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
corvane::Result<GoogleConnection> connectGoogle(std::string_view project,
                                                const GoogleOptions& options);

}  // namespace rerudad::secrets
