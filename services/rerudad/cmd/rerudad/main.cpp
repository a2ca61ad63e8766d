#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "config/inherited_fd.h"
#include "config/lookup.h"
#include "dispatch.h"
#include "file_limit.h"

int main(int argc, char** argv) {
  // Before any thread starts: buffers of 64 KiB and more (the tunnel's large read chunks, stream
  // buffers at full window, the WebSocket and TLS buffers) get mappings of their own and go back
  // to the system when freed. glibc's default threshold rises to the largest such block freed,
  // after which those buffers come from the session thread's arena instead, whose freed holes
  // stay resident: with 64 busy streams that cost 2-3 MiB of peak RSS. Setting it also stops the
  // trim threshold from rising with it.
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
  // Before anything opens a descriptor: what is open now is what the parent handed over.
  rerudad::config::RecordInheritedDescriptors();
  rerudad::cmd::raiseOpenFileLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = rerudad::cmd::dispatch(args, std::cin, std::cout, std::cerr,
                                          rerudad::config::ProcessEnvironment());
  std::cout.flush();
  return code;
}
