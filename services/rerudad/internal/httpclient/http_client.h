#pragma once
// Outbound HTTPS requests of the connector (token endpoints, cloud APIs) on libcurl. TLS always
// verifies the peer's certificate and host name; redirects are never followed (a token endpoint
// that redirects must not receive credentials elsewhere); proxies come from the environment
// (https_proxy, http_proxy, no_proxy), as libcurl reads them. Thread-safe: each request uses its
// own handle.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/error.h"

namespace rerudad::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
  // HTTP Basic credentials, sent only to `url` itself.
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;  // at most the client's body limit
};

// What every caller codes against, so tests can answer in-process.
class Transport {
 public:
  virtual ~Transport() = default;
  // A transport or read failure is an error value with libcurl's text; any HTTP status is a
  // Response.
  virtual corvane::Result<Response> send(const Request& request) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole request
  std::size_t max_body = 64 * 1024;           // bytes kept; the rest is not read
  std::optional<std::string> ca_file;         // extra trust (a test CA); system roots otherwise
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(ClientOptions options = {});
  corvane::Result<Response> send(const Request& request) override;

 private:
  ClientOptions options_;
};

// application/x-www-form-urlencoded body with the fields in the given order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// One value escaped as in a form or query: unreserved bytes stay, space becomes '+'.
std::string QueryEscape(std::string_view value);
// RFC 3986 escaping for a URL path: unreserved bytes (letters, digits, "-", "_", ".", "~") stay,
// every other byte becomes %XX in upper case; with `keep_slash`, "/" stays too.
std::string PathEscape(std::string_view value, bool keep_slash = false);

}  // namespace rerudad::httpclient
