#include "control/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <thread>

#include "control/mac.h"

namespace rerudad::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Conn {
  asio::io_context ctx;
  std::optional<beast::tcp_stream> stream;
  bool busy = false;  // only touched on ctx's thread
};

std::optional<std::string> header(const http::request_header<>& req, std::string_view name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

RequestHead head_of(const http::request_header<>& req) {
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
  asio::io_context accept_ctx;
  tcp::acceptor acceptor{accept_ctx};
  int listen_fd = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<std::shared_ptr<Conn>> conns;

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // A listener that Serve never took over is still ours to close.
  ~Shared() {
    if (!acceptor.is_open() && listen_fd >= 0) ::close(listen_fd);
  }
};

namespace {

using Shared = HttpServer::Shared;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const Shared& sh,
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

asio::awaitable<void> session(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c) {
  beast::tcp_stream& stream = *c->stream;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (sh->is_stopping()) break;
    c->busy = false;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the body is counted below, through its own limit
    stream.expires_after(first ? sh->limits.header : sh->limits.idle);
    first = false;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec) break;
    c->busy = true;
    const auto& req = parser.get();
    const RequestHead head = head_of(req);
    const bool keep_alive = req.keep_alive();

    if (auto door = sh->handler->Door(head)) {
      // The body was not read, so the connection cannot carry another request after it.
      const bool keep = keep_alive && parser.is_done();
      if (!co_await write_answer(stream, *sh, req, *door, keep) || !keep) break;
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
    asio::steady_timer body_timer(c->ctx, sh->limits.body);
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

    const Answer answer = sh->handler->Serve(head, body);
    const bool keep = keep_alive && whole && !sh->is_stopping();
    if (!co_await write_answer(stream, *sh, req, answer, keep)) break;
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
  if (!shared_->is_stopping()) Shutdown(std::chrono::seconds(1));
}

corvane::Result<void> HttpServer::Serve() {
  auto sh = shared_;
  boost::system::error_code ec;
  sh->acceptor.assign(tcp::v4(), sh->listen_fd, ec);
  if (ec) return corvane::fail("control listener: " + ec.message());
  for (;;) {
    auto c = std::make_shared<Conn>();
    tcp::socket socket = sh->acceptor.accept(c->ctx, ec);
    if (sh->is_stopping()) return {};
    if (ec) {
      // A client that gave up before it was accepted is not the listener's failure.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      return corvane::fail("accept tcp: " + ec.message());
    }
    c->stream.emplace(std::move(socket));
    {
      std::lock_guard lock(sh->mu);
      if (sh->stopping) return {};
      sh->conns.push_back(c);
    }
    std::thread([sh, c] {
      asio::co_spawn(c->ctx, session(sh, c), asio::detached);
      c->ctx.run();
      std::lock_guard lock(sh->mu);
      sh->conns.remove(c);
      sh->cv.notify_all();
    }).detach();
  }
}

bool HttpServer::Shutdown(std::chrono::nanoseconds grace) {
  auto sh = shared_;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(sh->mu);
    sh->stopping = true;
    conns = sh->conns;
  }
  // Wakes a blocked accept; the descriptor itself is closed with the acceptor.
  ::shutdown(sh->listen_fd, SHUT_RDWR);
  for (const auto& c : conns) {
    asio::post(c->ctx, [c] {
      if (!c->busy) c->stream->socket().close();
    });
  }
  std::unique_lock lock(sh->mu);
  const bool clean = sh->cv.wait_for(lock, grace, [&] { return sh->conns.empty(); });
  if (!clean) {
    for (const auto& c : sh->conns) {
      asio::post(c->ctx, [c] { c->stream->socket().close(); });
    }
  }
  return clean;
}

}  // namespace rerudad::control
