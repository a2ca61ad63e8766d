#include "corvane/testing/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvane::testing {
namespace {

constexpr const char* kLockDir = "/tmp/corvane-test-ports";
constexpr int kLowest = 20000;      // below lie ports that services of the machine may expect free
constexpr int kFirstFixed = 47080;  // the shell's own backend ports
constexpr int kLastFixed = 47083;

int number(std::string_view text) {
  int value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Marks the ports of `text` in `taken`: "a b" (the ephemeral range) or "a-b,c" (reserved).
void mark(std::string_view text, std::vector<bool>& taken) {
  auto mark_range = [&](int low, int high) {
    for (int p = std::max(low, 0); p <= high && p < 65536; ++p) taken[p] = true;
  };
  std::string plain(text);
  for (char& c : plain) {
    if (c == ',' || c == '\n') c = ' ';
  }
  std::istringstream items(plain);
  std::vector<std::string> words;
  for (std::string w; items >> w;) words.push_back(w);
  const bool pair = words.size() == 2 && text.find('-') == std::string_view::npos &&
                    text.find(',') == std::string_view::npos;
  if (pair) return mark_range(number(words[0]), number(words[1]));
  for (const std::string& w : words) {
    const auto dash = w.find('-');
    if (dash == std::string::npos) {
      mark_range(number(w), number(w));
    } else {
      mark_range(number(w.substr(0, dash)), number(w.substr(dash + 1)));
    }
  }
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// No SO_REUSEADDR: a listener, a bound socket or a connection in TIME_WAIT all make the port
// unfit for a program that binds it next.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<std::uint16_t> free_port_candidates(std::string_view ephemeral,
                                                std::string_view reserved) {
  std::vector<bool> taken(65536, false);
  mark(ephemeral, taken);
  mark(reserved, taken);
  for (int p = kFirstFixed; p <= kLastFixed; ++p) taken[p] = true;
  std::vector<std::uint16_t> out;
  for (int p = kLowest; p < 65536; ++p) {
    if (!taken[p]) out.push_back(static_cast<std::uint16_t>(p));
  }
  return out;
}

std::uint16_t free_port() {
  const std::vector<std::uint16_t> ports =
      free_port_candidates(read_text("/proc/sys/net/ipv4/ip_local_port_range"),
                           read_text("/proc/sys/net/ipv4/ip_local_reserved_ports"));
  ::mkdir(kLockDir, 0777);  // EEXIST is the usual answer
  // A random start keeps parallel processes from all contending for the same first ports.
  std::random_device seed;
  const std::size_t start =
      ports.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, ports.size() - 1)(seed);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::uint16_t port = ports[(start + i) % ports.size()];
    const std::string path = std::string(kLockDir) + "/" + std::to_string(port) + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    // flock locks belong to the open file, so a second pick in this process fails here too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    // `fd` stays open, and the port held, until the process ends.
    return port;
  }
  throw std::runtime_error("no free loopback port among " + std::to_string(ports.size()) +
                           " candidates (locks under " + kLockDir + ")");
}

}  // namespace corvane::testing
