#pragma once
// A small URL splitter for origin checks: scheme, host, port and path of an absolute URL with an
// authority ("http://127.0.0.1:47080/chat?x=1"). Not a full URL parser: it neither resolves
// dots nor decodes percent escapes; web views hand over URLs already in that form.
// Pure functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::framework {

struct UrlParts {
  std::string scheme;       // lower case
  std::string host;         // lower case; IPv6 addresses keep their brackets
  std::optional<int> port;  // the explicit port, when the URL gives one
  std::string path;         // "/" when the URL has none
  std::string query;        // without "?"
  // The explicit port, else the scheme's default (80, 443, ...), else nullopt.
  std::optional<int> effective_port() const;
};

// nullopt when the text has no "scheme://" prefix, an empty host or a port that is not a number
// from 0 to 65535.
std::optional<UrlParts> split_url(std::string_view url);

// The default port of a scheme: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<int> default_port(std::string_view scheme);

}  // namespace corvane::framework
