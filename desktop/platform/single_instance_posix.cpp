/*
 * Lets the first copy of a program hold a lock file and receive the arguments of later launches
 * through a Unix socket. claim() settles who is first; the holder passes its lock to
 * SecondLaunchListener::start(), which binds the socket and starts a thread, and the others have
 * hand_over_to_first_copy(). The sender writes one message, closes its writing side to mark the
 * end and waits for the reply; the listener reads to that end, decodes, runs the callback and
 * answers. Connections are served one at a time, until a byte on the wake pipe stops the thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "corvane/platform/os_error.h"
#include "corvane/platform/single_instance.h"

namespace corvane::platform {
namespace {

// Wire form of a hand-over: u32 count, then count times (u32 length, bytes) for the arguments,
// then (u32 length, bytes) for the working directory; lengths little-endian. Arguments are
// arbitrary bytes on Linux, so they travel as they are. The first copy answers "ok\n".
constexpr std::size_t kMaxHandOver = 1 << 20;
// Checked by the sender, which can then say what is wrong, and again by decode(), whose refusal
// sends no answer.
constexpr std::uint32_t kMaxArgs = 4096;
// Bounds each single wait for data on both sides. The reply follows the callback, so the callback
// has to return within this time for the sender to count the launch as delivered.
constexpr int kPeerTimeoutMs = 2000;
constexpr std::string_view kAck = "ok\n";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool get_u32(std::string_view& in, std::uint32_t* v) {
  if (in.size() < 4) return false;
  *v = 0;
  // Goes through unsigned char, because 0x80 held in a signed char would widen to 0xFFFFFF80 and
  // set the higher bytes too.
  for (int i = 0; i < 4; ++i)
    *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

// The length is compared with what is left before anything is copied, so a huge length in a short
// message fails without an allocation.
bool get_bytes(std::string_view& in, std::string* out) {
  std::uint32_t len;
  if (!get_u32(in, &len) || in.size() < len) return false;
  out->assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

// What one hand-over carries.
struct HandOver {
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

// One argument "-v" and the directory "/tmp" give 4 + (4 + 2) + (4 + 4) = 18 bytes.
std::string encode(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(cwd.native().size()));
  out += cwd.native();
  return out;
}

std::optional<HandOver> decode(std::string_view in) {
  HandOver launch;
  std::uint32_t count;
  if (!get_u32(in, &count) || count > kMaxArgs) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!get_bytes(in, &a)) return std::nullopt;
    launch.args.push_back(std::move(a));
  }
  std::string cwd;
  // Bytes left over after the directory make the whole message invalid.
  if (!get_bytes(in, &cwd) || !in.empty()) return std::nullopt;
  launch.cwd = cwd;
  return launch;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, since the terminating NUL needs a place: with the 108 bytes Linux
  // gives sun_path, the longest path is 107.
  if (path.native().size() >= sizeof addr.sun_path) {
    return fail(path.string() + ": the socket path is too long");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// True for any event, a hang-up or error included, so that the recv that follows reports it. False
// on timeout or when poll fails; an interrupted wait starts again with the full timeout.
bool wait_fd(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until end-of-file, at most `limit` bytes, each wait bounded so a stuck peer cannot
// hold the reader.
std::optional<std::string> read_to_eof(int fd, std::size_t limit) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, kPeerTimeoutMs)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) return std::nullopt;
  }
}

}  // namespace

std::string single_instance_name(std::string_view bundle_identifier) {
  return std::string(bundle_identifier) + "-sim";
}

Result<std::optional<SingleInstanceLock>> SingleInstanceLock::claim(
    const std::filesystem::path& runtime_dir, std::string_view name) {
  if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(errno).with_context(runtime_dir.string()));
  }
  const auto lock_path = runtime_dir / (std::string(name) + ".lock");
  const auto socket_path = runtime_dir / (std::string(name) + ".sock");
  // The lock belongs to this open file, so close-on-exec keeps a started program from inheriting
  // it and holding it after this copy ends. The file itself stays in place: removing it would let
  // another copy lock a new file of the same name.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(os_error(errno).with_context("cannot open " + lock_path.string()));
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) return std::optional<SingleInstanceLock>();
    return fail(os_error(errno).with_context("cannot lock " + lock_path.string()));
  }
  return std::optional<SingleInstanceLock>(
      SingleInstanceLock(std::move(fd), lock_path, socket_path));
}

// Takes only the path from the lock, so the caller must keep the lock for as long as the listener
// lives; otherwise another copy could claim it and unlink this socket.
Result<std::unique_ptr<SecondLaunchListener>> SecondLaunchListener::start(
    const SingleInstanceLock& lock, Callback callback) {
  const auto& path = lock.socket_path();
  auto addr = socket_address(path);
  if (!addr) return fail(addr.error());
  std::unique_ptr<SecondLaunchListener> l(new SecondLaunchListener());
  l->socket_path_ = path;
  l->callback_ = std::move(callback);
  // We hold the lock, so a socket file here is a leftover of a copy that died.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(errno).with_context("cannot remove the stale " + path.string()));
  }
  l->listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->listen_fd_) return fail(os_error(errno).with_context(path.string()));
  if (::bind(l->listen_fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(os_error(errno).with_context("cannot bind " + path.string()));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(l->listen_fd_.get(), 16) != 0) {
    ::unlink(path.c_str());
    return fail(os_error(errno).with_context("cannot listen on " + path.string()));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::unlink(path.c_str());
    return fail(os_error(errno));
  }
  l->wake_read_.reset(wake[0]);
  l->wake_write_.reset(wake[1]);
  try {
    // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the
    // thread before the members go.
    l->thread_ = std::thread([raw = l.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    ::unlink(path.c_str());
    return fail(std::string("cannot start the second-launch listener: ") + e.what());
  }
  return l;
}

// Waits for a callback that is still running, and must not be called from inside one, since the
// thread would then join itself.
SecondLaunchListener::~SecondLaunchListener() {
  if (thread_.joinable()) {
    const char b = 'x';
    (void)!::write(wake_write_.get(), &b, 1);
    thread_.join();
  }
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

void SecondLaunchListener::run() {
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // The socket lies in a private directory, but a hand-over is still only taken from a
    // process of this same user.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid()) {
      continue;
    }
    // A message that is cut off, too long or malformed just closes the connection; the sender then
    // finds no reply and reports failure.
    auto data = read_to_eof(conn.get(), kMaxHandOver);
    if (!data) continue;
    auto launch = decode(*data);
    if (!launch) continue;
    // Nothing on this thread catches an exception, so one leaving the callback would end the
    // process.
    callback_(std::move(launch->args), std::move(launch->cwd));
    send_all(conn.get(), kAck);
  }
}

Result<void> hand_over_to_first_copy(const std::filesystem::path& socket_path,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& cwd, Clock& clock,
                                     Clock::Duration timeout) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  const std::string message = encode(args, cwd);
  if (message.size() > kMaxHandOver || args.size() > kMaxArgs) {
    return fail("the second launch's arguments are too long to hand over");
  }
  const auto deadline = clock.now() + timeout;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // Shutting down the writing side marks the end of the message and leaves the other direction
      // open for the reply. From here on a failure is final: a retry could deliver the same launch
      // twice.
      if (!send_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) {
        return fail(os_error(errno).with_context("cannot hand over to " + socket_path.string()));
      }
      auto reply = read_to_eof(fd.get(), 64);
      if (!reply || *reply != kAck) {
        return fail("the running copy at " + socket_path.string() +
                    " did not acknowledge the hand-over");
      }
      return {};
    }
    const int e = errno;
    // The first copy holds the lock before its listener is up: keep trying for a while.
    if (e != ECONNREFUSED && e != ENOENT && e != EAGAIN && e != EINTR) {
      return fail(os_error(e).with_context("cannot reach " + socket_path.string()));
    }
    // Checked after the attempt, so even a zero timeout tries once.
    if (clock.now() >= deadline) {
      return fail(os_error(e).with_context("no running copy answers at " + socket_path.string()));
    }
    clock.sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace corvane::platform
