#pragma once
// `rerudad init`: asks for the endpoint, the slot, the sign-in kind and its credential, the
// tunnel key and the destinations, then writes an evaluation rerudad.env into `dir` (owner-only,
// through a temporary file and a rename). For the Snowflake key pair it also makes the key
// (setup/keygen.h). Nothing is written before all questions are answered, except that key.
// Not thread-safe (one per run).

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "setup/prompter.h"

namespace rerudad::setup {

inline constexpr std::string_view kEnvFileName = "rerudad.env";
inline constexpr std::string_view kExampleDestination = "warehouse-db.corp.internal:5432";

// The path of the file written, or the first refusal. A bad answer is explained and asked again
// with the checks `rerudad run` makes; only the input's end stops the questions. `run_command`
// is the command printed at the end: one that finds the file just written.
corvane::Result<std::string> Init(std::istream& in, std::ostream& out, HiddenReader hidden,
                                  const std::string& dir, bool force,
                                  std::string_view run_command = "rerudad run");

// The file's text: two comment lines, then KEY=VALUE lines as given (no quoting).
std::string envFileText(const Settings& settings);

}  // namespace rerudad::setup
