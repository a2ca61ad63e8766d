/*
 * Gives the shared context its log function and its reads of the runtime, which fall back to 0 or
 * nullopt when there is none.
 */
#include "corvane/shell/core/shell_context.h"

#include "corvane/shell/core/desktop_log.h"

namespace corvane::desktop {

LogFn desktop_log_sink(const std::filesystem::path& data_dir) {
  // Captures the path by value, so the sink can outlive the context it came from.
  return [data_dir](std::string_view line) { append_desktop_log(data_dir, line); };
}

std::shared_ptr<WindowState> app_window_state(const framework::App& app) {
  return app.try_state<WindowState>();
}

LogFn ShellContext::log() const { return desktop_log_sink(data_dir); }

std::uint16_t ShellContext::backend_port() const { return rt ? rt->port.load() : 0; }

std::optional<std::string> ShellContext::launch_secret() const {
  return rt ? rt->launch_secret : std::nullopt;
}

}  // namespace corvane::desktop
