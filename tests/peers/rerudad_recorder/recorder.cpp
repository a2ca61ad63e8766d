// Stands in the connector's place to record what it inherits: writes to its standard output
// one line "arg N=..." per argument, "env NAME=VALUE" per environment entry, "fd N -> TARGET"
// per open descriptor (the directory it reads them from left out), and, for the two pipe
// variables, "pipe NAME=CONTENT" with what the pipe held. Then it exits 0.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) out += "arg " + std::to_string(i) + "=" + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env ") + *e + "\n";
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = dir ? ::dirfd(dir) : -1;
  while (dirent* d = dir ? ::readdir(dir) : nullptr) {
    if (d->d_name[0] == '.') continue;
    const int fd = std::atoi(d->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + d->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += "fd " + std::to_string(fd) + " -> " + std::string(target, n > 0 ? n : 0) + "\n";
  }
  if (dir) ::closedir(dir);
  for (const char* name : {"RERUDAD_TUNNEL_KEY_FD", "RERUDAD_DESKTOP_GATEWAY_FD"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(std::atoi(v), buf, sizeof buf)) > 0) content.append(buf, n);
    out += std::string("pipe ") + name + "=" + content + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
