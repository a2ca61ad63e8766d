#pragma once
// A bounded HTTP GET over libcurl for small answers (update documents): proxies from the
// environment, TLS verified unless told otherwise, an overall time limit and a size cap.
// Redirects are followed only when asked, and then only to https. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// A streamed GET for large answers (update archives). The head is handed over before any of the
// body; `on_head` answers false to end the request there (a success). Chunks are handed over
// as they arrive and never gathered. Redirects are followed (to https only, or to http on a
// loopback
// test feed when `insecure_loopback_ok`); the head given is the final answer's.
struct StreamGet {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30000};
  // The longest wait for the next part of the answer.
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds total_timeout{1800000};
  bool verify_tls = true;
  bool insecure_loopback_ok = false;
};

struct ResponseHead {
  long status = 0;
  std::string reason;  // the status line's reason phrase, "" when it has none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The first header of that name (lower case), untrimmed of inner blanks.
  const std::string* header(std::string_view lower_name) const;
};

using HeadHandler = std::function<Result<bool>(const ResponseHead&)>;
using ChunkHandler = std::function<Result<void>(std::string_view)>;

// Fails with the handlers' own errors unchanged, or with the transport's error text.
Result<void> http_stream(const StreamGet& request, const HeadHandler& on_head,
                         const ChunkHandler& on_chunk);

// Initialises libcurl once per process; every libcurl user calls it first.
void ensure_curl_initialised();

}  // namespace corvane::framework
