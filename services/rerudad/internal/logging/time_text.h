#pragma once
// Log stamps: RFC 3339 with milliseconds ("2026-12-21T19:20:00.123+01:00", "Z" for UTC).
// Pure except `localTimeText`, which reads the process's time zone. Thread-safe.

#include <chrono>
#include <string>

namespace rerudad::logging {

// `t` shown at the given offset east of UTC.
std::string rfc3339Millis(std::chrono::system_clock::time_point t, std::chrono::seconds offset);

// `t` in local time.
std::string localTimeText(std::chrono::system_clock::time_point t);

}  // namespace rerudad::logging
