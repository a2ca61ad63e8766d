/*
 * Picks the port for the local backend and remembers it between launches in a small JSON file.
 * choose_backend_port takes a pinned port from the environment first, then the port from
 * read_saved_port if it passes the bind test, then the first free one in the range.
 * write_port_file stores the result only when it differs from the saved one. The remaining
 * functions turn refusals and decisions into text for logs, the start page and the user.
 */
#include "corvane/shell/core/port_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/atomic_file.h"
#include "corvane/common/utf8.h"
#include "corvane/platform/loopback.h"

namespace corvane::desktop {

namespace {

std::filesystem::path port_file(const std::filesystem::path& data_dir) {
  return data_dir / "desktop-port.json";
}

}  // namespace

// The switch has no default: Other and any value outside the enumerators reach the return at the
// end.
std::string_view launch_refusal_name(LaunchRefusal refusal) {
  switch (refusal) {
    case LaunchRefusal::AnotherCopy:
      return "AnotherCopy";
    case LaunchRefusal::PortsBusy:
      return "PortsBusy";
    case LaunchRefusal::Other:
      break;
  }
  return "Other";
}

std::string_view launch_refusal_code(LaunchRefusal refusal) {
  switch (refusal) {
    case LaunchRefusal::AnotherCopy:
      return "another_copy";
    case LaunchRefusal::PortsBusy:
      return "ports_busy";
    case LaunchRefusal::Other:
      break;
  }
  return "start_failed";
}

std::string report_other_copy(LaunchRefusal refusal, const std::filesystem::path& data_dir) {
  const std::string logs = logs_dir(data_dir).string();
  switch (refusal) {
    case LaunchRefusal::AnotherCopy:
      return fmt::format("Another Corvane is running from {}. Logs: {}", data_dir.string(), logs);
    case LaunchRefusal::PortsBusy:
      return fmt::format("Ports {}-{} are all in use. Logs: {}", kFirstBackendPort,
                         kLastBackendPort, logs);
    case LaunchRefusal::Other:
      break;
  }
  return fmt::format("Logs: {}", logs);
}

std::string port_choice_text(const PortChoice& choice) {
  if (choice) return fmt::format("Ok({})", *choice);
  return fmt::format("Err({})", launch_refusal_name(choice.error()));
}

std::string port_conflict_text(const PortConflictDecision& decision) {
  switch (decision.kind) {
    case PortConflictDecision::Kind::MoveTo:
      return fmt::format("MoveTo({})", decision.port);
    case PortConflictDecision::Kind::PortsBusy:
      return "PortsBusy";
    case PortConflictDecision::Kind::GiveUp:
      break;
  }
  return "GiveUp";
}

std::optional<std::uint16_t> parse_pinned_port(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well.
  if (value.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit also prevents overflow: the value is at most 65535 before the next
    // step, which gives at most 655359. For "70000" the value passes 7000 and is refused at 70000.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> read_saved_port(const std::filesystem::path& data_dir) {
  auto text = files::read_file(port_file(data_dir));
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends at the next test.
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("port");
  if (it == doc.end()) return std::nullopt;
  // The parser stores -1 as a signed integer and 47081.0 as a float, so neither passes as a port.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v < 65536) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

void write_port_file(const std::filesystem::path& data_dir, std::uint16_t port) {
  const std::string text = fmt::format("{{\"port\":{}}}", port);
  const int fd =
      ::open(port_file(data_dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The launch keeps its chosen port even when it cannot be saved.
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

bool port_is_free(std::uint16_t port) {
  // Closed connections left in TIME_WAIT must not read as "taken" (the backend's own server
  // binds over them); a live listener still makes the bind fail.
  return platform::listen_loopback(port, {.backlog = 1, .reuse_address = true}).has_value();
}

PortChoice choose_backend_port(const PortChoiceInput& input) {
  const auto log = [&](const std::string& line) {
    if (input.log) input.log(line);
  };
  // A pinned port is returned without a bind test and without touching the saved port. A value
  // that does not parse is passed over and the ordinary choice runs.
  if (auto pinned_value = input.env("CORVANE_DESKTOP_PORT")) {
    if (auto pinned = parse_pinned_port(*pinned_value)) {
      if (!in_backend_port_range(*pinned))
        log(fmt::format("test launch pinned to port {}, where sign-in cannot work", *pinned));
      return *pinned;
    }
  }

  const auto saved = read_saved_port(input.data_dir);
  std::optional<std::uint16_t> chosen;
  // The order matters: the bind test runs only for a saved port inside the range.
  if (saved && in_backend_port_range(*saved) && input.is_free(*saved)) chosen = saved;
  // Skipped when the saved port was taken. If 47082 was saved but is busy and 47080 is free, the
  // loop stops at 47080, which is then logged and saved.
  for (std::uint16_t p = kFirstBackendPort; !chosen && p <= kLastBackendPort; ++p)
    if (input.is_free(p)) chosen = p;
  // Leaves the saved port as it was, so a later launch tries it first again.
  if (!chosen) return std::unexpected(LaunchRefusal::PortsBusy);

  // A saved port outside the range is replaced without this line, since it was never tested for
  // being busy.
  if (saved && in_backend_port_range(*saved) && *saved != *chosen)
    log(fmt::format("saved port {} is busy; chose {}", *saved, *chosen));
  if (!saved || *saved != *chosen) write_port_file(input.data_dir, *chosen);
  return *chosen;
}

}  // namespace corvane::desktop
