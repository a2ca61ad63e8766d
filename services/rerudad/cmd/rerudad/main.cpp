#include <iostream>
#include <string>
#include <vector>

#include "config/lookup.h"
#include "dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = rerudad::cmd::dispatch(args, std::cin, std::cout, std::cerr,
                                          rerudad::config::ProcessEnvironment());
  std::cout.flush();
  return code;
}
