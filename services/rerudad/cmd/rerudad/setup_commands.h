#pragma once
// The set-up commands `init` (interactive evaluation set-up) and `keygen` (a Snowflake key
// pair). Each takes the arguments after its name and answers the exit code: 0 when done, 2 when
// its flags or its work failed, with "rerudad init: " / "rerudad keygen: " and the reason on
// the error stream. Run on the main thread.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace rerudad::cmd {

int initCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err);
// The command that runs the connector on the rerudad.env that init writes into `dir`:
// "rerudad run" when run would find that file by itself, else with --config and the path.
std::string runCommandFor(const std::string& dir);

int keygenCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace rerudad::cmd
