/*
 * Carries one signed-in connector session at a time between its socket and the engine. The
 * acceptor makes the wire and leaves it to two threads: the reader feeds unmasked bytes to the
 * engine, the writer sends what the engine has queued. They meet through the engine's `mu`, `cv`
 * and `live` flag: the reader clears `live` as it ends, which releases the writer and lets the
 * acceptor take another connector.
 */
#include "bench_threads.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "bench_sign_in.h"
#include "wsframe/ws_codec.h"

namespace corvane::bench {

namespace ws = rerudad::wsframe;

void SessionThreads::start(int listen_fd, SSL_CTX* ctx, std::string key) {
  listen_fd_ = listen_fd;
  ctx_ = ctx;
  key_ = std::move(key);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void SessionThreads::accept_loop() {
  Engine& e = engine_;
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    {
      std::lock_guard lock(e.mu);
      if (e.live || stopping_) {
        ::close(fd);
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds each read, not the whole sign-in, so a silent peer cannot hold the only accepting
    // thread; lifted below because a live session may be idle for longer.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::unique_ptr<Wire> w = ctx_ != nullptr ? tls_wire(fd, ctx_) : plain_wire(fd);
    if (!w) continue;
    auto in = std::make_shared<Inbound>();
    if (!accept_upgrade(*w, *in) || !sign_in(*w, *in, key_)) continue;
    const timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    std::unique_lock lock(e.mu);
    if (stopping_) return;
    // A session before this one has ended; its threads are on their way out. They are joined
    // before the new session goes live, so the old writer cannot take its batches.
    std::thread old_reader = std::move(reader_), old_writer = std::move(writer_);
    // The old reader takes `mu` on its way out, so joining it with the lock held would deadlock.
    // stop() may run in this gap, hence the second look at `stopping_`.
    lock.unlock();
    if (old_reader.joinable()) old_reader.join();
    if (old_writer.joinable()) old_writer.join();
    lock.lock();
    if (stopping_) return;
    e.begin_session();
    // Frees the previous wire and closes its socket, which is possible only now that both threads
    // using it are joined.
    wire_ = std::move(w);
    e.live = true;
    e.failed = false;
    // `in` goes along because it may already hold frames received behind the sign-in.
    reader_ = std::thread([this, in, w = wire_.get()] { read_loop(*in, *w); });
    writer_ = std::thread([this] { write_loop(); });
    reader_id_ = reader_.native_handle();
    writer_id_ = writer_.native_handle();
  }
}

void SessionThreads::read_loop(Inbound& in, Wire& w) {
  Engine& e = engine_;
  std::string why = read_frames(in, w);
  e.fail_session("session ended: " + why);
  std::lock_guard lock(e.mu);
  e.live = false;
  e.cv.notify_all();
  e.changed.notify_all();
}

// Parses ws frames, unmasking payloads in place, and feeds their bytes to the yamux parser.
std::string SessionThreads::read_frames(Inbound& in, Wire& w) {
  std::uint64_t left = 0;  // payload bytes of the current data frame still to come
  std::uint32_t mask = 0;
  std::size_t mask_pos = 0;
  for (;;) {
    if (left == 0) {
      auto f = parse_client_header(in.data(), in.size());
      if (!f) return f.error().message;
      // Control frames (opcode bit 0x8) wait until their whole payload is buffered; data frames
      // need only the header.
      if (!*f || ((**f).opcode & 0x8 && in.size() < (**f).header_size + (**f).length)) {
        const ssize_t n = in.fill(w);
        if (n <= 0) return n == 0 ? "the connector closed" : "read failed";
        continue;
      }
      const auto h = **f;
      in.begin += h.header_size;
      if (h.opcode & 0x8) {
        std::uint8_t* p = in.data();
        ws::Mask({p, std::size_t(h.length)}, h.mask);
        const std::string payload(reinterpret_cast<char*>(p), h.length);
        in.begin += h.length;
        if (h.opcode == std::uint8_t(ws::Opcode::kClose)) return "the connector sent close";
        if (h.opcode == std::uint8_t(ws::Opcode::kPing)) {
          std::lock_guard lock(engine_.mu);
          engine_.queue(ws_message(ws::Opcode::kPong, payload));
        }
        continue;
      }
      if (h.opcode != std::uint8_t(ws::Opcode::kBinary) &&
          h.opcode != std::uint8_t(ws::Opcode::kContinuation)) {
        return fmt::format("websocket opcode {} in the session", h.opcode);
      }
      // An empty frame leaves `left` at 0, so the next round parses a new header.
      left = h.length, mask = h.mask, mask_pos = 0;
      continue;
    }
    if (in.size() == 0) {
      const ssize_t n = in.fill(w);
      if (n <= 0) return n == 0 ? "the connector closed" : "read failed";
      continue;
    }
    // With 100000 bytes left and 65536 buffered, this takes 65536 and leaves 34464 for later
    // rounds; `mask_pos` keeps the key aligned across the pieces.
    const std::size_t n = std::size_t(std::min<std::uint64_t>(left, in.size()));
    std::uint8_t* p = in.data();
    mask_pos = ws::Mask({p, n}, mask, mask_pos);
    in.begin += n;
    left -= n;
    if (auto error = engine_.feed(p, n); !error.empty()) return error;
  }
}

void SessionThreads::write_loop() {
  Engine& e = engine_;
  Batch batch;
  for (;;) {
    {
      std::unique_lock lock(e.mu);
      e.cv.wait(lock, [&] { return !e.live || !e.control_out.empty() || e.can_send(); });
      if (!e.live) return;
      e.take_batch(batch);
    }
    // Written without `mu`, so a slow socket does not block the engine's other users.
    if (!batch.iov.empty() && !wire_->write_all(batch.iov.data(), int(batch.iov.size()))) {
      e.fail_session("write failed");
      return;
    }
  }
}

std::vector<double> SessionThreads::thread_cpu() const {
  std::lock_guard lock(engine_.mu);
  std::vector<double> out;
  if (!reader_.joinable()) return out;
  // A thread whose clock cannot be read is left out, so the result may have fewer than two
  // entries.
  for (const pthread_t t : {reader_id_, writer_id_}) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(t, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
      out.push_back(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
    }
  }
  return out;
}

void SessionThreads::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the session is touched, so no new one can start afterwards; the listener is
  // closed only once accept4 no longer uses it.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  {
    std::lock_guard lock(engine_.mu);
    // Wakes a reader or writer blocked on the socket; without it the joins below could wait
    // forever.
    if (wire_) wire_->shutdown();
    engine_.live = false;
    engine_.cv.notify_all();
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

}  // namespace corvane::bench
