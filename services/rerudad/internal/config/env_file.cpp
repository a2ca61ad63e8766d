/*
 * Turns a KEY=VALUE file into a map. LoadFile first asks the system whether the path exists, then
 * takes the bytes from the reader it was given and hands them to ParseFile, which walks them line
 * by line and stops at the first line it refuses. ReadWholeFile is a reader that fits that slot.
 */
#include "config/env_file.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "config/text.h"

namespace rerudad::config {
namespace {

// The line reader holds 64 KiB, its line feed included.
constexpr std::size_t kMaxLine = 65535;

// Lowers the first letter so the text reads on after "open PATH: ". The cast keeps tolower defined
// for bytes above 127.
std::string systemErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

corvane::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvane::fail(fmt::format("open {}: {}", path, systemErrorText(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read, so nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return corvane::fail(fmt::format("read {}: {}", path, systemErrorText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

corvane::Result<FileValues> ParseFile(std::string_view bytes, std::string_view path) {
  FileValues values;
  int number = 0;
  while (!bytes.empty()) {
    ++number;
    auto [raw, rest, found] = cut(bytes, "\n");
    // The last line may lack a line feed; emptying `bytes` then ends the loop.
    bytes = found ? rest : std::string_view{};
    // Measured before the "\r" is dropped, so that byte counts towards the limit.
    if (raw.size() > kMaxLine) {
      // The reader cannot hold the line, so the file as a whole is unreadable.
      return corvane::fail(
          fmt::format("config file: {} line {}: longer than {} bytes", path, number, kMaxLine));
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // A bare "export" has lost its trailing blank to Trim, so it does not match here and fails
    // below for want of "=". "exportG=1" keeps its whole key.
    if (line.starts_with("export ")) line.remove_prefix(7);
    const auto [key_part, value_part, has_eq] = cut(line, "=");
    const std::string_view key = Trim(key_part);
    if (!has_eq || key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
      return corvane::fail(fmt::format("{} line {}: expected KEY=VALUE", path, number));
    }
    std::string_view value = Trim(value_part);
    // The size test matters for a lone quote, which is front and back at once: 1 - 2 would wrap
    // around. Trimming came earlier, so blanks inside the quotes survive.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values.insert_or_assign(std::string(key), std::string(value));
  }
  return values;
}

corvane::Result<FileValues> LoadFile(const std::string& path, const FileReader& reader) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return corvane::fail(fmt::format("config file: stat {}: {}", path, systemErrorText(errno)));
  }
  auto bytes = reader(path);
  if (!bytes) return corvane::fail(bytes.error().with_context("config file"));
  return ParseFile(*bytes, path);
}

}  // namespace rerudad::config
