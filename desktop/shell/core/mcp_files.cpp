/*
 * Writes the backend's port and a fresh key into the data directory at each start, falling back to
 * what is on disk when the key cannot be replaced. ensure_mcp_files handles the port first and the
 * key second, and a failure of one does not stop the other. Both go through write_in_data_dir;
 * only after a failed key write does existing_key_problem decide whether the old key may still be
 * used. The returned path thus stands for a key file that was just written or has passed that
 * check.
 */
#include "corvane/shell/core/mcp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "corvane/common/atomic_file.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "corvane/common/utf8.h"
#include "corvane/shell/core/desktop_log.h"

namespace corvane::desktop {
namespace {

constexpr std::size_t kKeyFileLimit = 4096;
constexpr std::size_t kMinKeyLength = 32;

// Creates the folder, then replaces `name` in it through a temporary named after this process.
Result<void> write_in_data_dir(const std::filesystem::path& dir, const std::string& name,
                               std::string_view bytes, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  // The process id in the suffix, such as ".1234", keeps two running processes from sharing a
  // temporary.
  return files::write_file_atomically(dir / name, bytes, mode, fmt::format(".{}", ::getpid()));
}

std::string_view trim(std::string_view s) {
  // The range from tab to carriage return is codes 9 to 13, so line feed, vertical tab and form
  // feed are trimmed too.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> existing_key_problem(const std::filesystem::path& key_file) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test below even when
  // its target is a good key.
  if (::lstat(key_file.c_str(), &st) != 0) return "none yet";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) > kKeyFileLimit) return "too large";
  auto text = files::read_file(key_file);
  // The size is tested again because the file can grow between lstat and the read.
  if (!text || text->size() > kKeyFileLimit || !utf8::is_valid(*text)) return "no usable key";
  const auto key = trim(*text);
  // The 32 random bytes of a key written below encode to 43 characters, well above this minimum.
  if (key.size() < kMinKeyLength || !encoding::is_base64url_text(key)) return "no usable key";
  return std::nullopt;
}

std::optional<std::filesystem::path> ensure_mcp_files(const std::filesystem::path& data_dir,
                                                      std::uint16_t backend_port) {
  const auto port_file = data_dir / "mcp-port";
  if (auto written = write_in_data_dir(data_dir, "mcp-port", std::to_string(backend_port), 0644);
      !written) {
    append_desktop_log(
        data_dir, fmt::format("MCP port: {}",
                              fmt::format("MCP port not recorded: {}", written.error().message)));
    // A stale port would send MCP clients to whatever listens there now.
    std::error_code ec;
    std::filesystem::remove(port_file, ec);
  }

  const auto key_file = data_dir / "mcp-key";
  // Starts out as a failure, so when no random bytes come back the log lines below still have a
  // reason to give.
  Result<void> written = fail("no randomness for the key");
  if (auto bytes = crypto::random_string(32)) {
    written = write_in_data_dir(data_dir, "mcp-key", encoding::base64url_encode(*bytes), 0600);
  }
  if (written) {
    append_desktop_log(data_dir, "MCP key: new key written");
    return key_file;
  }
  const std::string note = fmt::format("MCP key not written: {}", written.error().message);
  if (auto problem = existing_key_problem(key_file)) {
    append_desktop_log(data_dir, fmt::format("MCP key: none ({})",
                                             fmt::format("{}; the existing key is unusable ({})",
                                                         note, *problem)));
    return std::nullopt;
  }
  append_desktop_log(data_dir, fmt::format("MCP key: existing key kept ({})", note));
  return key_file;
}

}  // namespace corvane::desktop
