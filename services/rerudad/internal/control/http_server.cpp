#include "control/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <functional>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

#include "control/mac.h"

namespace rerudad::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// One connection: a socket on a strand of the server's shared context.
struct Conn {
  explicit Conn(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  Strand strand;
  std::optional<beast::tcp_stream> stream;
  bool busy = false;  // only touched on the strand
};

std::optional<std::string> header(const http::request_header<>& req, std::string_view name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

RequestHead headOf(const http::request_header<>& req) {
  RequestHead head;
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.host = header(req, "Host").value_or("");
  head.host_headers = req.count(http::field::host);
  head.origin = header(req, "Origin");
  head.sec_fetch_site = header(req, "Sec-Fetch-Site");
  head.content_type = header(req, "Content-Type");
  head.challenge = header(req, kChallengeHeader);
  head.request_mac = header(req, kRequestMacHeader);
  return head;
}

}  // namespace

struct HttpServer::Shared {
  std::shared_ptr<Server> handler;
  HttpLimits limits;
  std::size_t max_connections = 0;  // set by Serve
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int listen_fd = -1;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  // Handler calls may block (a policy update waits for the tunnel, a secret store answers
  // slowly), so they run on their own threads and never hold up the I/O threads.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::deque<std::move_only_function<void()>> jobs;
  bool jobs_closed = false;

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void pushJob(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(jobs_mu);
      if (jobs_closed) return;  // the server is gone; the waiting request ends with it
      jobs.push_back(std::move(job));
    }
    jobs_cv.notify_one();
  }

  void runJobs() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(jobs_mu);
        jobs_cv.wait(lock, [&] { return jobs_closed || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  void closeJobs() {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(jobs_mu);
      jobs_closed = true;
      dropped.swap(jobs);
    }
    jobs_cv.notify_all();
  }

  // A listener that Serve never took over is still ours to close.
  ~Shared() {
    if (!acceptor.is_open() && listen_fd >= 0) ::close(listen_fd);
  }
};

namespace {

using Shared = HttpServer::Shared;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> writeAnswer(beast::tcp_stream& stream, const Shared& sh,
                                  const http::request_header<>& req, const Answer& answer,
                                  bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = answer.body;
  stream.expires_after(sh.limits.write);
  boost::system::error_code ec;
  if (req.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr{res};
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, kTuple);
  }
  co_return !ec;
}

// After an answer to a body left unread: stop sending, then read and drop what the client still
// sends for a moment, so its unread bytes do not reset the connection before it reads the answer.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  char sink[16384];
  for (std::size_t total = 0; total < (8u << 20);) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

// Runs `sh->handler->Serve` on a handler thread and resumes on the connection's strand once it
// answered (or at once when the server is closing and drops the job).
asio::awaitable<Answer> serveOffThread(Shared* sh, const RequestHead& head,
                                       const RequestBody& body) {
  struct Handoff {
    std::mutex mu;
    std::optional<Answer> answer;
  };
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff>();
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak_wake = wake;
  auto handler = sh->handler;
  sh->pushJob([handler, head, body, handoff, weak_wake, ex] {
    Answer answer = handler->Serve(head, body);
    {
      std::lock_guard lock(handoff->mu);
      handoff->answer = std::move(answer);
    }
    asio::post(ex, [weak_wake] {
      if (auto t = weak_wake.lock()) t->cancel();
    });
  });
  co_await wake->async_wait(kTuple);
  std::lock_guard lock(handoff->mu);
  if (!handoff->answer) co_return errorAnswer(503, "the control API is stopping");
  co_return std::move(*handoff->answer);
}

asio::awaitable<void> session(Shared* sh, std::shared_ptr<Conn> c) {
  beast::tcp_stream& stream = *c->stream;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (sh->isStopping()) break;
    c->busy = false;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the body is counted below, through its own limit
    stream.expires_after(first ? sh->limits.header : sh->limits.idle);
    first = false;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) break;
    c->busy = true;
    const auto& req = parser.get();
    const RequestHead head = headOf(req);
    const bool keep_alive = req.keep_alive();

    if (auto door = sh->handler->Door(head)) {
      // The body was not read, so the connection cannot carry another request after it.
      const bool keep = keep_alive && parser.is_done();
      if (!co_await writeAnswer(stream, *sh, req, *door, keep) || !keep) break;
      continue;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(sh->limits.write);
      auto [wec, wn] = co_await asio::async_write(
          stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (wec) break;
    }

    // The body's limit cancels the read rather than closing the socket, so the client still
    // gets its (proven) 400.
    RequestBody body;
    stream.expires_never();
    bool timed_out = false;
    asio::steady_timer body_timer(c->strand, sh->limits.body);
    body_timer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      timed_out = true;
      boost::system::error_code ignored;
      stream.socket().cancel(ignored);
    });
    char piece[16384];
    while (!parser.is_done() && body.bytes.size() <= kMaxBody) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (rec == http::error::need_buffer) rec = {};
      body.bytes.append(piece, sizeof piece - parser.get().body().size);
      if (rec) {
        body.read_error = timed_out ? std::string("read timed out") : rec.message();
        break;
      }
    }
    body_timer.cancel();
    if (body.bytes.size() > kMaxBody + 1) body.bytes.resize(kMaxBody + 1);
    const bool whole = parser.is_done() && !body.read_error;

    const Answer answer = co_await serveOffThread(sh, head, body);
    const bool keep = keep_alive && whole && !sh->isStopping();
    if (!co_await writeAnswer(stream, *sh, req, answer, keep)) break;
    if (!whole && !timed_out) co_await drain(stream);
    if (!keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Server> handler, int listen_fd, HttpLimits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->limits = limits;
  shared_->listen_fd = listen_fd;
}

HttpServer::~HttpServer() {
  if (!shared_->isStopping()) Shutdown(std::chrono::seconds(1));
  // Coroutine frames still parked on the context refer to the shared state; drop them first.
  shared_->ioc.stop();
  shared_->closeJobs();
}

namespace {

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

// Accepts until the acceptor closes. No accept error ends the server: a full descriptor table
// pauses accepting for a moment (the connection waits in the backlog), anything else is retried
// after a shorter pause. Beyond the cap a connection is closed as soon as it is accepted.
asio::awaitable<void> acceptLoop(Shared* sh) {
  asio::steady_timer pause(sh->ioc);
  for (;;) {
    auto c = std::make_shared<Conn>(sh->ioc);
    auto [ec, socket] = co_await sh->acceptor.async_accept(c->strand, kTuple);
    if (sh->isStopping() || !sh->acceptor.is_open()) co_return;
    if (ec) {
      if (sh->limits.on_accept_error) sh->limits.on_accept_error(ec);
      pause.expires_after(outOfDescriptors(ec) ? sh->limits.accept_backoff
                                               : std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    {
      std::lock_guard lock(sh->mu);
      if (sh->stopping) co_return;
      if (sh->conns.size() >= sh->max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      sh->conns.push_back(c);
    }
    c->stream.emplace(std::move(socket));
    asio::co_spawn(c->strand, session(sh, c), [sh, c](std::exception_ptr) {
      std::lock_guard lock(sh->mu);
      sh->conns.remove(c);
      sh->cv.notify_all();
    });
  }
}

std::size_t connectionCap(std::size_t wanted) {
  // Half the descriptor table stays for the tunnel and its streams, whatever the cap says.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(limit.rlim_cur / 2));
  }
  return std::max<std::size_t>(wanted, 8);
}

}  // namespace

corvane::Result<void> HttpServer::Serve() {
  Shared* sh = shared_.get();
  if (sh->isStopping()) return {};
  boost::system::error_code ec;
  sh->acceptor.assign(tcp::v4(), sh->listen_fd, ec);
  if (ec) return corvane::fail("control listener: " + ec.message());
  sh->max_connections = connectionCap(sh->limits.max_connections);
  sh->work.emplace(sh->ioc.get_executor());

  std::vector<std::thread> io_threads, handler_threads;
  auto join_all = [&] {
    sh->ioc.stop();
    for (auto& t : io_threads) t.join();
    sh->closeJobs();
    for (auto& t : handler_threads) t.join();
  };
  try {
    for (unsigned i = 0; i < std::max(1u, sh->limits.handler_threads); ++i) {
      handler_threads.emplace_back([sh] { sh->runJobs(); });
    }
    for (unsigned i = 1; i < std::max(1u, sh->limits.io_threads); ++i) {
      io_threads.emplace_back([sh] { sh->ioc.run(); });
    }
  } catch (const std::system_error& e) {
    // Thread creation can fail under a memory or process limit; that is an error, not an abort.
    join_all();
    return corvane::fail(std::string("control server: cannot start a thread: ") + e.what());
  }
  asio::co_spawn(sh->ioc, acceptLoop(sh), asio::detached);
  sh->ioc.run();
  join_all();
  return {};
}

bool HttpServer::Shutdown(std::chrono::nanoseconds grace) {
  Shared* sh = shared_.get();
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(sh->mu);
    sh->stopping = true;
    conns = sh->conns;
  }
  asio::post(sh->ioc, [sh] {
    boost::system::error_code ignored;
    sh->acceptor.close(ignored);
  });
  for (const auto& c : conns) {
    asio::post(c->strand, [c] {
      boost::system::error_code ignored;
      if (!c->busy) c->stream->socket().close(ignored);
    });
  }
  bool clean = false;
  {
    std::unique_lock lock(sh->mu);
    clean = sh->cv.wait_for(lock, grace, [&] { return sh->conns.empty(); });
    conns = sh->conns;
  }
  for (const auto& c : conns) {
    asio::post(c->strand, [c] {
      boost::system::error_code ignored;
      c->stream->socket().close(ignored);
    });
  }
  // Serve returns once nothing is left to do, or at once when the grace ran out.
  asio::post(sh->ioc, [sh] { sh->work.reset(); });
  if (!clean) sh->ioc.stop();
  return clean;
}

}  // namespace rerudad::control
