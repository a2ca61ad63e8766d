#pragma once
// The local backend's port: one of 47080-47083, a port pinned by a test launch
// (CORVANE_DESKTOP_PORT), else the port saved in `desktop-port.json` when it is still free,
// else the first free one. Also the refusal type of a launch that starts no backend, with its
// explanation texts, and the decision type for a port taken after the choice.
//
// Thread-safety: all functions may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/shell/core/data_dir.h"

namespace corvane::desktop {

inline constexpr std::uint16_t kFirstBackendPort = 47080;
inline constexpr std::uint16_t kLastBackendPort = 47083;

// True for 47080-47083.
constexpr bool in_backend_port_range(std::uint32_t port) {
  return (port & ~std::uint32_t{3}) == kFirstBackendPort;
}

// Why a launch starts no backend; the names are the text form in logs.
enum class LaunchRefusal { AnotherCopy = 0, PortsBusy = 1, Other = 2 };
std::string_view launch_refusal_name(LaunchRefusal refusal);
// The start page's failure-hook code: "another_copy", "ports_busy", "start_failed".
std::string_view launch_refusal_code(LaunchRefusal refusal);
// The explanation shown to the user, naming the data directory and its logs folder.
std::string report_other_copy(LaunchRefusal refusal, const std::filesystem::path& data_dir);

using PortChoice = std::expected<std::uint16_t, LaunchRefusal>;
// "Ok(47081)", "Err(AnotherCopy)", "Err(PortsBusy)".
std::string port_choice_text(const PortChoice& choice);

// What the start supervision does when another process holds the backend's port.
struct PortConflictDecision {
  enum class Kind { MoveTo, PortsBusy, GiveUp };
  Kind kind = Kind::GiveUp;
  std::uint16_t port = 0;  // with MoveTo
  bool operator==(const PortConflictDecision&) const = default;
};
// "MoveTo(47082)", "PortsBusy", "GiveUp".
std::string port_conflict_text(const PortConflictDecision& decision);

// CORVANE_DESKTOP_PORT's value as a pinned port: digits with an optional leading "+", not
// empty, at most 65535; nullopt otherwise.
std::optional<std::uint16_t> parse_pinned_port(std::string_view value);

// The port saved in `desktop-port.json`: present when the file holds a JSON object whose
// `port` is a non-negative integer below 65536; nullopt in every other case.
std::optional<std::uint16_t> read_saved_port(const std::filesystem::path& data_dir);
// Writes {"port":N} in place; a failure is ignored.
void write_port_file(const std::filesystem::path& data_dir, std::uint16_t port);

// Binds (with SO_REUSEADDR, so connections in TIME_WAIT do not count) and listens on
// 127.0.0.1:port and closes at once: true when that worked, i.e. nobody listens there.
bool port_is_free(std::uint16_t port);

struct PortChoiceInput {
  EnvLookup env = process_env;
  std::filesystem::path data_dir;
  std::function<bool(std::uint16_t)> is_free = port_is_free;
  std::function<void(std::string_view)> log;  // one desktop-log line
};
// Runs the choice: a pinned port unchanged (logged when outside the range), else the saved
// port and then 47080-47083 bind-tested in turn; records a new choice in `desktop-port.json`.
// Answers PortsBusy when no candidate is free. Does not set the runtime's port.
PortChoice choose_backend_port(const PortChoiceInput& input);

}  // namespace corvane::desktop
