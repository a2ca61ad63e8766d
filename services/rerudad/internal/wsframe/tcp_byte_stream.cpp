#include "wsframe/tcp_byte_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace rerudad::wsframe {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The sending thread. It owns a duplicate of the socket's descriptor, so that closing the socket
// never leaves it a number the process may reuse, and waits for room with poll() rather than a
// reactor of its own, which would also wake it for every byte that arrives. `wake_fd_` cuts
// that wait short when the stream closes.
class TcpByteStream::Sender {
 public:
  using Wake = std::move_only_function<void()>;

  // Throws std::system_error when there is no descriptor or thread to be had.
  explicit Sender(int fd) : fd_(::dup(fd)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0 || wake_fd_ < 0) {
      const int error = errno;
      closeDescriptors();
      throw std::system_error(error, std::system_category(), "sender");
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      closeDescriptors();
      throw;
    }
  }

  ~Sender() {
    beginClosing();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
    closeDescriptors();
  }

  // Queues the bytes of `buffers`: nullopt when queued, or the error that refuses them
  // (would_block: no room now, waitForRoom and try again).
  std::optional<error_code> TryQueue(std::span<const asio::const_buffer> buffers) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closing_) return asio::error::operation_aborted;
      if (failed_) return failed_;
      if (queued_ >= kAheadBytes) return asio::error::would_block;
      for (const auto& b : buffers) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        filling_.insert(filling_.end(), p, p + b.size());
        queued_ += b.size();
      }
      wake = idle_;
    }
    if (wake) ready_.notify_one();
    return std::nullopt;
  }

  // Runs `wake` (on this thread or the sender's) once a write may go on: there is room, the
  // stream failed or is closing. One waiter at a time.
  void WhenRoom(Wake wake) {
    {
      std::lock_guard lock(mu_);
      if (!(queued_ < kAheadBytes || failed_ || closing_)) {
        waiter_ = std::move(wake);
        return;
      }
    }
    wake();
  }

  // No more writes; what is queued goes out within kFlushTime, then the socket is shut down.
  void beginClosing() {
    Wake waiter;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      flush_until_ = Clock::now() + kFlushTime;
      waiter = std::exchange(waiter_, nullptr);
    }
    ready_.notify_one();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    if (waiter) waiter();
  }

 private:
  void closeDescriptors() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void run() {
    pthread_setname_np(pthread_self(), "rr-ws-send");
    std::vector<std::uint8_t> sending;
    std::unique_lock lock(mu_);
    bool shut = false;
    for (;;) {
      idle_ = true;
      ready_.wait(lock, [this] { return !filling_.empty() || closing_ || stop_; });
      idle_ = false;
      if (filling_.empty()) {
        if (closing_ && !shut) {
          ::shutdown(fd_, SHUT_RDWR);
          shut = true;
        }
        if (stop_) return;
        ready_.wait(lock, [this] { return stop_; });
        return;
      }
      sending.swap(filling_);
      lock.unlock();
      const auto ec = sendAll(sending);
      const std::size_t sent = sending.size();
      sending.clear();
      lock.lock();
      queued_ -= sent;
      if (ec && !failed_) {
        failed_ = ec;
        queued_ -= filling_.size();
        filling_.clear();
      }
      Wake waiter;
      if (waiter_ && (queued_ < kAheadBytes || failed_)) waiter = std::exchange(waiter_, nullptr);
      if (waiter) {
        lock.unlock();
        waiter();
        lock.lock();
      }
    }
  }

  // Every byte of `bytes`, or the error that stopped it; once closing, only until flush_until_.
  error_code sendAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        at += std::size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return error_code(errno, asio::error::get_system_category());
      }
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (closing_) {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(flush_until_ - Clock::now());
          if (left.count() <= 0) return asio::error::timed_out;
          timeout = static_cast<int>(left.count());
        }
      }
      pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, timeout) < 0 && errno != EINTR) {
        return error_code(errno, asio::error::get_system_category());
      }
      if (p[1].revents & POLLIN) {
        std::uint64_t drained;
        [[maybe_unused]] auto r = ::read(wake_fd_, &drained, sizeof drained);
      }
    }
    return {};
  }

  int fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::uint8_t> filling_;  // queued, not yet taken by the thread
  std::size_t queued_ = 0;             // filling_ and the bytes the thread is sending
  error_code failed_;
  Wake waiter_;
  bool idle_ = false;
  bool closing_ = false;
  Clock::time_point flush_until_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket, Sending sending)
    : socket_(std::move(socket)) {
  if (sending == Sending::kAhead && socket_.is_open()) {
    try {
      sender_ = std::make_unique<Sender>(socket_.native_handle());
    } catch (const std::system_error&) {
      // Sending in line works too, with less of the machine.
    }
  }
}

TcpByteStream::~TcpByteStream() = default;

asio::any_io_executor TcpByteStream::get_executor() { return socket_.get_executor(); }

asio::awaitable<ReadResult> TcpByteStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kUseTuple);
  co_return ReadResult{ec, n};
}

asio::awaitable<void> TcpByteStream::waitForRoom() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        // The caller's context keeps running while the wake-up may come from the sender.
        auto work = asio::prefer(asio::get_associated_executor(handler, socket_.get_executor()),
                                 asio::execution::outstanding_work.tracked);
        sender_->WhenRoom([handler = std::move(handler), work = std::move(work)]() mutable {
          asio::post(work, std::move(handler));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<error_code> TcpByteStream::write(std::span<const asio::const_buffer> buffers) {
  if (!sender_) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kUseTuple);
    co_return ec;
  }
  for (;;) {
    const auto refused = sender_->TryQueue(buffers);
    if (!refused) co_return error_code{};
    if (*refused != asio::error::would_block) co_return *refused;
    co_await waitForRoom();
  }
}

void TcpByteStream::Close() {
  boost::system::error_code ignored;
  if (sender_) {
    // The sender shuts the socket down once what was written is out.
    sender_->beginClosing();
  } else {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  socket_.close(ignored);
}

}  // namespace rerudad::wsframe
