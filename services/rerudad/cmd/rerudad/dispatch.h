#pragma once
// The program's entry: picks the command from the first argument (none or a flag: run with all
// arguments; run, init, keygen, version, help by exact name; anything else, the empty text too,
// is an unknown command) and answers its exit code. `args` excludes the program name. Runs on
// the main thread.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "config/lookup.h"

namespace rerudad::cmd {

int dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err, const config::Environment& env);

}  // namespace rerudad::cmd
