#pragma once
// AWS Signature Version 4 for requests sent with httpclient. `Sign` adds X-Amz-Date, the
// session token header (X-Amz-Security-Token) when the credentials carry one, and the
// Authorization header; every header already on the request and the URL's host are signed. The
// pieces are public so tests can check each step. Pure; thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "awsconf/credentials.h"
#include "corvane/common/error.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {

struct SigningScope {
  std::string Region;
  std::string Service;  // signing name: "sts", "secretsmanager"
};

// "20260102T030405Z"
std::string amzDate(std::chrono::system_clock::time_point t);

// The canonical request of `request` (its URL, headers and body) and the names of the signed
// headers ("content-type;host;x-amz-date"). Fails when the URL does not parse.
struct Canonical {
  std::string Request;
  std::string SignedHeaders;
};
corvane::Result<Canonical> canonicalRequest(const httpclient::Request& request);

std::string stringToSign(std::string_view amz_date, const SigningScope& scope,
                         std::string_view canonical_request);

// The derived key: HMAC chain over date, region, service and "aws4_request".
std::string signingKey(std::string_view secret_access_key, std::string_view date,
                       const SigningScope& scope);

// Signs `request` in place at time `now`. Any Authorization, X-Amz-Date or X-Amz-Security-Token
// already present is replaced.
corvane::Result<void> Sign(httpclient::Request& request, const Credentials& credentials,
                           const SigningScope& scope, std::chrono::system_clock::time_point now);

}  // namespace rerudad::awsconf
