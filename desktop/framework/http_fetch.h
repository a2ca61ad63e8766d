#pragma once
// A bounded HTTP GET over libcurl for small answers (update documents): proxies from the
// environment, TLS verified unless told otherwise, an overall time limit and a size cap.
// Redirects are followed only when asked, and then only to https. Thread-safe.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/error.h"

namespace corvane::framework {

struct HttpGet {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{60000};
  std::size_t max_bytes = 1 << 20;
  bool follow_redirects = false;
  bool verify_tls = true;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Fails on a transport error, a time-out or an answer over the cap; any status is an answer.
Result<HttpAnswer> http_get(const HttpGet& request);

// Initialises libcurl once per process; every libcurl user calls it first.
void ensure_curl_initialised();

}  // namespace corvane::framework
