#pragma once
// The Computer Use requests to the local backend: the save (PUT of the settings, POST of one
// app) and the settings check that a start and the permission report need. Each blocks for up
// to its time-outs (connect 2 s, read 20 s); run them on a blocking worker. Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/shell/core/backend_http.h"

namespace corvane::desktop {

// backend_http_request's shape, so that tests can answer for the backend.
using BackendRequestFn = std::function<Result<BackendAnswer>(
    std::uint16_t port, std::string_view method, std::string_view path,
    const std::optional<std::string>& secret, const std::optional<std::string>& body,
    Clock::Duration connect_timeout, Clock::Duration read_timeout)>;

struct BackendLink {
  BackendRequestFn request;
  std::optional<std::string> secret;
};

// The real request with this launch's secret.
BackendLink default_backend_link(std::optional<std::string> secret);

// Sends `body`; answers the backend's `data` object, the backend's own non-blank `error` text
// (untrimmed) or a fixed sentence.
Result<nlohmann::json> save_computer_use_settings(const BackendLink& link, std::uint16_t port,
                                                  std::string_view method, std::string_view path,
                                                  const std::string& body);

// The settings when Computer Use is on and ready: `data.enabled` true, a known `data.state` and
// 1 to 16 approved apps.
Result<nlohmann::json> fetch_computer_use_settings(const BackendLink& link, std::uint16_t port);

}  // namespace corvane::desktop
