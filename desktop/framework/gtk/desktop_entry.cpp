/*
 * Writes the desktop entries that start the program at login or open links of a URL scheme with
 * it. Both paths turn an argument vector into an Exec value, wrap it in the common entry text,
 * create the directory if needed and write the file atomically. Autostart state lives in the file
 * alone: disabling deletes it, and the query reads it back.
 */
#include "corvane/framework/gtk/desktop_entry.h"

#include <cctype>
#include <system_error>

#include "corvane/common/atomic_file.h"
#include "corvane/platform/xdg_dirs.h"

namespace corvane::framework::gtk {
namespace {

bool needs_quotes(std::string_view arg) {
  // An empty argument must appear as "" or it would vanish from the command line.
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::string_view(" \t\"'\\><~|&;$*?#()`=%").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// A string value of a desktop entry: backslashes and control characters escaped.
std::string entry_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n' || c == '\r' || c == '\t') {
      // A line break would end the value and start a new key, so it becomes a space.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string entry_text(std::string_view name, const std::string& exec,
                       std::string_view extra_lines) {
  // Only the name is escaped here: `exec` must arrive already escaped by desktop_exec_value(), and
  // a second pass would double its backslashes.
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_string(name) +
                     "\nExec=" + exec + "\n";
  text += extra_lines;
  return text;
}

Result<void> ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<std::string> desktop_exec_value(const std::vector<std::string>& argv,
                                       std::string_view extra_codes) {
  if (argv.empty()) return fail("an Exec line needs a program");
  std::string exec;
  for (const std::string& arg : argv) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    if (arg.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return fail("argument " + arg.substr(0, arg.find_first_of("\n\r")) +
                  "... holds a line break, which a desktop entry cannot carry");
    }
    std::string quoted;
    if (needs_quotes(arg)) {
      quoted = "\"";
      for (char c : arg) {
        // Inside double quotes these four characters need a backslash. The argument a$b becomes
        // "a\$b" here, and the loop below doubles the backslash to give "a\\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      quoted += "\"";
    } else {
      quoted = arg;
    }
    // Field codes begin with %; a literal one is doubled. The string-value level then escapes
    // every backslash once more.
    std::string escaped;
    // Runs after quoting so that the backslashes added there are doubled too: one backslash in an
    // argument ends up as four. 100% becomes "100%%".
    for (char c : quoted) {
      if (c == '%') {
        escaped += "%%";
      } else if (c == '\\') {
        escaped += "\\\\";
      } else {
        escaped += c;
      }
    }
    if (!exec.empty()) exec += ' ';
    exec += escaped;
  }
  // Appended unescaped, since the loop above would turn a field code such as %u into the literal
  // %%u.
  if (!extra_codes.empty()) {
    exec += ' ';
    exec += extra_codes;
  }
  return exec;
}

Result<std::filesystem::path> autostart_entry_path(std::string_view identifier) {
  auto config = platform::user_config_dir();
  if (!config) return fail(config.error().with_context("autostart"));
  return *config / "autostart" / (std::string(identifier) + ".desktop");
}

Result<void> set_autostart_entry(const std::filesystem::path& path, std::string_view name,
                                 const std::vector<std::string>& argv, bool enabled) {
  if (!enabled) {
    std::error_code ec;
    // Removing a file that does not exist is no error, so disabling twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return fail("cannot remove " + path.string() + ": " + ec.message());
    return {};
  }
  auto exec = desktop_exec_value(argv);
  if (!exec) return fail(exec.error().with_context("autostart"));
  if (auto d = ensure_dir(path.parent_path()); !d) return d;
  auto w = files::write_file_atomically(
      path, entry_text(name, *exec, "Terminal=false\nX-GNOME-Autostart-enabled=true\n"));
  if (!w) return fail(w.error().with_context("autostart entry"));
  return {};
}

Result<bool> autostart_entry_enabled(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    // No file means autostart is off; any other read failure is reported rather than taken as off.
    if (text.error().missing) return false;
    return fail("autostart entry: " + text.error().message);
  }
  // The leading newline ties the match to the start of a line, so a longer key that merely ends in
  // "Hidden" does not count. Without either line the entry is enabled.
  for (std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
    if (text->find(off) != std::string::npos) return false;
  }
  return true;
}

Result<std::filesystem::path> register_url_scheme_handler(std::string_view identifier,
                                                          std::string_view name,
                                                          std::string_view scheme,
                                                          const std::filesystem::path& executable) {
  // A letter first, then letters, digits, "+", "-" or "."; this also keeps ";" and line breaks out
  // of the MimeType line below. The casts are needed because isalpha and isalnum are undefined for
  // negative char values.
  bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    valid =
        valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  }
  if (!valid) return fail("invalid URL scheme " + std::string(scheme));
  auto data = platform::user_data_dir();
  if (!data) return fail(data.error().with_context("URL scheme handler"));
  // %u is the field code the launcher replaces with the opened URL, which then arrives as a
  // program argument.
  auto exec = desktop_exec_value({executable.string()}, "%u");
  if (!exec) return fail(exec.error().with_context("URL scheme handler"));
  auto dir = *data / "applications";
  if (auto d = ensure_dir(dir); !d) return fail(d.error());
  auto path = dir / (std::string(identifier) + "-handler.desktop");
  // NoDisplay keeps the handler out of application menus while it stays available for its MIME
  // type; the list value ends with ";".
  std::string extra =
      "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
  auto w = files::write_file_atomically(path, entry_text(name, *exec, extra));
  if (!w) return fail(w.error().with_context("URL scheme handler"));
  return path;
}

}  // namespace corvane::framework::gtk
