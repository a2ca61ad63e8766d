/*
 * Routes a command line to its handler and passes the handler's exit code back; version and help
 * are mostly answered on the spot with 0, an unknown command with 2 and the usage text on err.
 */
#include "dispatch.h"

#include "corvane/common/quote.h"
#include "run_command.h"
#include "setup_commands.h"
#include "texts.h"

namespace rerudad::cmd {

int dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err, const config::Environment& env) {
  if (args.empty()) return runCommand({}, out, err, env);
  const std::string& first = args.front();
  // The flag itself belongs to run, so args goes on whole. The empty check guards front(); an
  // empty argument falls through to the unknown command.
  if (!first.empty() && first.front() == '-') return runCommand(args, out, err, env);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "run") return runCommand(rest, out, err, env);
  if (first == "init") return initCommand(rest, in, out, err);
  if (first == "keygen") return keygenCommand(rest, out, err);
  if (first == "version") {
    out << "rerudad " << kVersion << "\n";
    return 0;
  }
  if (first == "help") {
    // Just `help run` gets the run text; `help run x` gets the general one.
    if (rest.size() == 1 && rest.front() == "run") return runHelpCommand(out);
    out << usageText();
    return 0;
  }
  err << "rerudad: unknown command " << corvane::quoted_text(first) << "\n\n" << usageText();
  return 2;
}

}  // namespace rerudad::cmd
