// A child for the process-layer tests. Modes:
//   env              print the environment, one entry per line, in the order received
//   fds              print the open descriptors, sorted, blank-separated
//   read-fd N        copy descriptor N to standard output until end-of-file
//   touch PATH       create PATH, then exit 0
//   exit N           exit with code N
//   sleep            wait until killed
//   tree PIDFILE     start a grandchild that leaves our session (setsid), write
//                    "CHILD GRANDCHILD" to PIDFILE, then wait until killed
//   shell PIDFILE    act as a shell: start "tree PIDFILE" in a job, then wait until killed

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "corvane/platform/process.h"

extern char** environ;

namespace {

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

void write_pidfile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

int list_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 2;
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (std::size_t i = 0; i < fds.size(); ++i) std::printf(i ? " %d" : "%d", fds[i]);
  std::printf("\n");
  return 0;
}

int read_fd(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return 3;
    if (n == 0) return 0;
    if (std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout) != static_cast<std::size_t>(n)) {
      return 4;
    }
  }
}

int tree(const std::string& pidfile) {
  int ready[2];
  if (::pipe(ready) != 0) return 2;
  const pid_t gc = ::fork();
  if (gc < 0) return 2;
  if (gc == 0) {
    ::setsid();
    (void)!::write(ready[1], "x", 1);
    wait_forever();
  }
  char b;
  (void)!::read(ready[0], &b, 1);  // the grandchild has left our session
  write_pidfile(pidfile, std::to_string(::getpid()) + " " + std::to_string(gc));
  wait_forever();
}

int shell(const char* self, const std::string& pidfile) {
  using namespace corvane::platform;
  auto job = Job::create();
  if (!job) return 2;
  auto null = open_null_device();
  if (!null) return 2;
  SpawnRequest req;
  req.program = self;
  req.args = {"tree", pidfile};
  req.stdio = {null->get(), 2, 2};
  req.job = *job;
  auto child = spawn(req);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    return 2;
  }
  wait_forever();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "fds") return list_fds();
  if (mode == "read-fd" && argc == 3) return read_fd(std::atoi(argv[2]));
  if (mode == "touch" && argc == 3) {
    std::ofstream(argv[2]) << "ran";
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep") wait_forever();
  if (mode == "tree" && argc == 3) return tree(argv[2]);
  if (mode == "shell" && argc == 3) return shell(argv[0], argv[2]);
  return 64;
}
