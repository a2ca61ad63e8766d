#include "setup_commands.h"

namespace rerudad::cmd {

// The set-up package lands later; until then both commands say so and fail.
int initCommand(const std::vector<std::string>&, std::istream&, std::ostream&, std::ostream& err) {
  err << "rerudad init: set-up is not built into this binary\n";
  return 2;
}

int keygenCommand(const std::vector<std::string>&, std::ostream&, std::ostream& err) {
  err << "rerudad keygen: key generation is not built into this binary\n";
  return 2;
}

}  // namespace rerudad::cmd
