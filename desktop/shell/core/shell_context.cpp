#include "corvane/shell/core/shell_context.h"

#include "corvane/shell/core/desktop_log.h"

namespace corvane::desktop {

LogFn desktop_log_sink(const std::filesystem::path& data_dir) {
  return [data_dir](std::string_view line) { append_desktop_log(data_dir, line); };
}

LogFn ShellContext::log() const { return desktop_log_sink(data_dir); }

}  // namespace corvane::desktop
