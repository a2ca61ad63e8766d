/*
 * Maps the arguments of `init` and `keygen` onto the set-up library and its failures onto exit
 * code 2. Both start from the per-user default directory, let `--dir` replace it, and refuse to go
 * on if the result is empty. `init` also passes along the command the user should run next, quoted
 * so that it can be pasted into a shell.
 */
#include "setup_commands.h"

#include <unistd.h>

#include <filesystem>

#include "config/default_dir.h"
#include "flag_set.h"
#include "setup/hidden_input.h"
#include "setup/init.h"
#include "setup/keygen.h"

namespace rerudad::cmd {
namespace {

// A path as one word of a POSIX shell line: as it is when it holds nothing a shell reads
// specially, else in single quotes.
std::string shellWord(const std::string& text) {
  // An empty text counts as not plain, because an unquoted empty word would vanish from the
  // command line.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._+-,:=@%") == std::string::npos;
  if (plain) return text;
  std::string out = "'";
  // A single quote can't appear inside single quotes, so each one closes the quoting, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Directories are compared as text, so another spelling of the default one, such as with a
// trailing slash, gets the longer `--config` form, which names the file explicitly.
std::string runCommandFor(const std::string& dir) {
  const config::Environment& env = config::ProcessEnvironment();
  const std::string file = (std::filesystem::path(dir) / config::kConfigFileName).string();
  // Plain `rerudad run` finds the file only in the default directory, and only when
  // RERUDAD_CONFIG does not name another.
  if (dir == config::DefaultDir(env) && config::FindFile("", env, dir) == file) {
    return "rerudad run";
  }
  return "rerudad run --config " + shellWord(file);
}

int initCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err) {
  // The default is stored before the flags are registered, so it stands unless `--dir` overwrites
  // it.
  std::string dir = config::DefaultDir(config::ProcessEnvironment());
  bool force = false;
  FlagSet flags("init", err);
  flags.stringFlag("dir", &dir, "config directory");
  flags.boolFlag("force", &force, "replace an existing config file and key");
  if (flags.parse(args) != FlagSet::Outcome::kOk) return 2;
  if (dir.empty()) {
    err << "rerudad init: no per-user config directory; pass --dir\n";
    return 2;
  }
  // Stays empty when standard input is a pipe or a file, where there is no echo to turn off. The
  // hidden read uses the descriptor directly while other answers come through `in`, so `in` has to
  // be the process's own standard input when that is a terminal.
  setup::HiddenReader hidden;
  if (setup::IsTerminal(STDIN_FILENO)) {
    hidden = [](const std::function<void()>& show_prompt) {
      return setup::ReadHiddenLine(STDIN_FILENO, show_prompt);
    };
  }
  auto written = setup::Init(in, out, hidden, dir, force, runCommandFor(dir));
  if (!written) {
    err << "rerudad init: " << written.error().message << "\n";
    return 2;
  }
  return 0;
}

int keygenCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string dir = config::DefaultDir(config::ProcessEnvironment());
  // May stay empty: `--user` is optional and no check here asks for it.
  std::string user;
  bool force = false;
  FlagSet flags("keygen", err);
  flags.stringFlag("dir", &dir, "directory for snowflake_key.p8");
  flags.stringFlag("user", &user, "the Rerudad's Snowflake service user, for the printed SQL");
  flags.boolFlag("force", &force, "replace an existing key");
  if (flags.parse(args) != FlagSet::Outcome::kOk) return 2;
  if (dir.empty()) {
    err << "rerudad keygen: no per-user config directory; pass --dir\n";
    return 2;
  }
  auto written = setup::Keygen(dir, user, force, out);
  if (!written) {
    err << "rerudad keygen: " << written.error().message << "\n";
    return 2;
  }
  return 0;
}

}  // namespace rerudad::cmd
