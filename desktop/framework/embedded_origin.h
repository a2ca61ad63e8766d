#pragma once
// The origin that serves the program's own pages: the custom scheme `corvane` with the host
// "localhost" ("corvane://localhost/index.html"). Pages there are the only Local ones.
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace corvane::framework {

inline constexpr std::string_view kEmbeddedScheme = "corvane";
inline constexpr std::string_view kEmbeddedHost = "localhost";

// "corvane://localhost" followed by `path` (which should begin with "/").
std::string embedded_url(std::string_view path);

// True when `url` is on the embedded origin: scheme `corvane`, host "localhost", no port.
bool is_embedded_url(std::string_view url);

}  // namespace corvane::framework
