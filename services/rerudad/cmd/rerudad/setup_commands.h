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
int keygenCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace rerudad::cmd
