#include <iostream>
#include <string>
#include <vector>

#include "config/inherited_fd.h"
#include "config/lookup.h"
#include "dispatch.h"
#include "file_limit.h"

int main(int argc, char** argv) {
  // Before anything opens a descriptor: what is open now is what the parent handed over.
  rerudad::config::RecordInheritedDescriptors();
  rerudad::cmd::raiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = rerudad::cmd::dispatch(args, std::cin, std::cout, std::cerr,
                                          rerudad::config::ProcessEnvironment());
  std::cout.flush();
  return code;
}
