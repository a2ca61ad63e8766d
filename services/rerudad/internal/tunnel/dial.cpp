/*
 * Builds the tunnel connection layer by layer: credential headers, choice of proxy, TCP, CONNECT
 * when proxied, TLS when the URL asks for it, then the WebSocket upgrade. Each layer is a
 * coroutine that hands its failure back as a Result, and the first failure ends the dial. The
 * shared `AbortSlot` is pointed at a new action whenever the socket changes owner, so an outside
 * abort and the time limit both reach the current layer. A refused upgrade also feeds back into
 * the credential, which is invalidated before the error is returned.
 */
#include "tunnel/dial.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "corvane/common/quote.h"
#include "tunnel/deadline.h"
#include "tunnel/errors.h"
#include "tunnelproto/constants.h"
#include "wsframe/tcp_byte_stream.h"
#include "wsframe/tls_byte_stream.h"
#include "wsframe/ws_handshake.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Completions arrive as a tuple with the error code first, so a network failure is a value to test
// and not an exception.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

corvane::Error ws_error(std::string_view what, const boost::system::error_code& ec) {
  return corvane::Error(fmt::format("websocket: {}: {}", what, ec.message()));
}

// Tries the resolved addresses in turn until one accepts. A failed look-up names the host alone, a
// failed connect the host and port.
asio::awaitable<corvane::Result<void>> connectTcp(tcp::socket& socket, const std::string& host,
                                                  std::uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kUseTuple);
  if (rec) co_return std::unexpected(ws_error(fmt::format("dial tcp {}", host), rec));
  auto [cec, ep] = co_await asio::async_connect(socket, results, kUseTuple);
  if (cec) {
    co_return std::unexpected(ws_error(fmt::format("dial tcp {}:{}", host, port), cec));
  }
  co_return corvane::Result<void>{};
}

asio::awaitable<corvane::Result<void>> proxy_connect(beast::tcp_stream& stream,
                                                     const ProxyURL& proxy,
                                                     const WebSocketURL& target) {
  // An IPv6 host contains colons itself and needs brackets to set off the port: ::1 with port 443
  // becomes [::1]:443.
  const std::string authority = target.host.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", target.host, target.port)
                                    : fmt::format("{}:{}", target.host, target.port);
  http::request<http::empty_body> req(http::verb::connect, authority, 11);
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) co_return std::unexpected(ws_error("proxyconnect", wec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body to wait for
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (rec) co_return std::unexpected(ws_error("proxyconnect", rec));
  const auto status = parser.get().result_int();
  // Only 200 counts as an open tunnel; another 2xx answer fails the dial too.
  if (status != 200) {
    co_return corvane::fail(
        fmt::format("websocket: proxyconnect: the proxy answered CONNECT with "
                    "HTTP {}",
                    status));
  }
  co_return corvane::Result<void>{};
}

// The upgrade itself; an HTTP answer other than 101 maps to the session's errors.
asio::awaitable<corvane::Result<void>> upgrade(wsframe::ByteStream& stream, const Config& cfg,
                                               const WebSocketURL& url,
                                               const snowauth::HeaderSet& headers,
                                               beast::flat_buffer& buffer) {
  wsframe::UpgradeRequest req;
  req.host = url.host_header;
  req.target = url.target;
  req.protocol = std::string(tunnelproto::kProtocolName);
  req.headers = headers;
  auto res = co_await wsframe::ClientHandshake(stream, req, buffer);
  if (!res) co_return std::unexpected(res.error());
  const int status = res->status;
  if (status != 101) {
    // Redirects are not followed: here they count as a refusal, like 401 and 403, and cost the
    // credential its validity. A 400 or any other status leaves the credential as it is.
    switch (status) {
      case 302:
      case 303:
      case 307:
      case 401:
      case 403:
        co_return std::unexpected(rejection(cfg.Credential.get(), status));
      case 400:
        co_return std::unexpected(KindError(
            errWrongProtocol,
            "the upgrade was refused with HTTP 400; Corvane must run the native tunnel, which "
            "Rerudad 0.7.0 requires"));
      default:
        co_return corvane::fail(
            fmt::format("websocket: bad handshake (HTTP {} {})", status, res->reason));
    }
  }
  // A 101 alone is not enough, since the frames that follow only make sense in the tunnel's own
  // protocol. An empty selection fails here as well.
  if (res->protocol != tunnelproto::kProtocolName) {
    stream.Close();
    co_return std::unexpected(KindError(errWrongProtocol, "the endpoint selected subprotocol " +
                                                              corvane::quoted_text(res->protocol)));
  }
  co_return corvane::Result<void>{};
}

// TLS over the connected socket, many records per system call.
asio::awaitable<corvane::Result<std::unique_ptr<wsframe::ByteStream>>> startTls(
    tcp::socket socket, ssl::context& tls, const std::string& host, AbortSlot& abort) {
  // The socket moves into the handshake, out of reach of the abort action the caller installed, so
  // the slot goes along with it.
  auto secured =
      co_await wsframe::TlsByteStream::Handshake(std::move(socket), tls, host, {.abort = &abort});
  if (!secured) co_return std::unexpected(ws_error("tls", secured.error()));
  co_return std::unique_ptr<wsframe::ByteStream>(std::move(*secured));
}

}  // namespace

asio::awaitable<corvane::Result<snowauth::HeaderSet>> CredentialHeader(
    std::shared_ptr<snowauth::Credential> credential, AbortSlot& abort) {
  // A front-door token exchange blocks for as long as its server takes; it runs on a thread of
  // its own so the session thread, and with it `Close`, never waits for it.
  struct Handoff {
    std::mutex mu;
    bool waiting = true;  // false once the dial stopped waiting: nothing may be posted then
    std::optional<corvane::Result<snowauth::HeaderSet>> out;
  };
  auto ex = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff>();
  // This timer never expires in practice; it serves as an event, and cancelling it wakes the
  // coroutine. The others hold it weakly, so a cancel that comes after the coroutine has ended
  // finds nothing to touch.
  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  std::weak_ptr<asio::steady_timer> weak_wake = wake;
  try {
    std::thread([handoff, credential, weak_wake, ex] {
      auto got = credential->Header();
      std::lock_guard lock(handoff->mu);
      handoff->out = std::move(got);
      if (!handoff->waiting) return;
      // A timer must not be used from two threads at once, so the cancel is posted to the
      // session's executor and not called from here.
      asio::post(ex, [weak_wake] {
        if (auto t = weak_wake.lock()) t->cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return corvane::fail(std::string("cannot start the token exchange: ") + e.what());
  }
  abort = [weak_wake] {
    if (auto t = weak_wake.lock()) t->cancel();
  };
  co_await wake->async_wait(kUseTuple);
  abort = nullptr;
  std::lock_guard lock(handoff->mu);
  handoff->waiting = false;
  // The wait ends the same way for a result and for an abort, so `out` tells them apart. A result
  // stored before the lock was taken is used even if `abort` did the waking.
  if (!handoff->out) co_return corvane::fail("the dial was aborted");
  co_return std::move(*handoff->out);
}

corvane::Result<std::shared_ptr<ssl::context>> TlsContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure. The
  // extra file adds to the default trust paths and does not replace them.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx->set_default_verify_paths(ec);
  if (!ec && !ca_file.empty()) ctx->load_verify_file(ca_file, ec);
  if (ec) return corvane::fail("tls: " + ca_file + ": " + ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Before any connection uses the context, which its handshakes then only read.
  wsframe::TlsByteStream::PrepareForSplit(*ctx);
  return ctx;
}

// A null `credential` is allowed: nothing is invalidated, the cast yields null, and the error
// carries just the refusal and its status.
corvane::Error rejection(snowauth::Credential* credential, int status) {
  if (credential != nullptr) credential->Invalidate();
  corvane::Error err(std::string(errEndpointRefused) + " (HTTP " + std::to_string(status) + ")",
                     std::string(errEndpointRefused));
  if (auto* explainer = dynamic_cast<snowauth::Explainer*>(credential)) {
    if (auto text = explainer->Explain(status); !text.empty()) {
      err = err.with_message(err.message + ": " + text);
    }
  }
  return err;
}

// The coroutine keeps references to `cfg`, `tls` and `abort` across its suspensions, so the caller
// must keep all three alive until it finishes.
asio::awaitable<corvane::Result<std::shared_ptr<wsframe::WsClient>>> dial(const Config& cfg,
                                                                          ssl::context& tls,
                                                                          AbortSlot& abort) {
  auto url = websocketURL(cfg.Endpoint);
  if (!url) co_return std::unexpected(url.error());
  snowauth::HeaderSet headers;
  if (cfg.Credential) {
    // This runs before the deadline is armed, so the time a token exchange takes is not charged to
    // `HandshakeTimeout`.
    auto h = co_await CredentialHeader(cfg.Credential, abort);
    if (!h) co_return std::unexpected(h.error().with_context("tunnel credential"));
    headers = std::move(*h);
  }
  auto proxy = ProxyFor(*url, cfg.Env);
  if (!proxy) co_return std::unexpected(proxy.error().with_context("websocket"));

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // Closing the socket makes the pending operation complete with an error, which then ends the
  // dial by the normal path.
  abort = [&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  };
  // One limit for the whole upgrade: connect, proxy, TLS and the HTTP exchange. `abort` always
  // closes the socket of the current layer.
  Deadline deadline(ex, cfg.HandshakeTimeout, [&abort] {
    if (abort) abort();
  });
  // Empties the slot on every way out, success included, because its actions refer to objects this
  // call owns or hands on.
  struct ClearAbort {
    AbortSlot& slot;
    ~ClearAbort() { slot = nullptr; }
  } clear{abort};

  // With a proxy only the proxy's name is looked up here. The endpoint's name travels in the
  // CONNECT request, and TLS is still checked against it and not against the proxy.
  const std::string& connect_host = *proxy ? (*proxy)->host : url->host;
  const std::uint16_t connect_port = *proxy ? (*proxy)->port : url->port;
  if (auto ok = co_await connectTcp(stream.socket(), connect_host, connect_port); !ok) {
    co_return std::unexpected(ok.error());
  }
  if (*proxy) {
    if (auto ok = co_await proxy_connect(stream, **proxy, *url); !ok) {
      co_return std::unexpected(ok.error());
    }
  }
  // Sends small frames at once instead of holding them back to be merged; it has to be set while
  // `stream` still owns the socket.
  stream.socket().set_option(tcp::no_delay(true));

  std::unique_ptr<wsframe::ByteStream> bytes;
  if (url->tls) {
    auto secured = co_await startTls(stream.release_socket(), tls, url->host, abort);
    if (!secured) co_return std::unexpected(secured.error());
    bytes = std::move(*secured);
  } else {
    bytes = std::make_unique<wsframe::TcpByteStream>(stream.release_socket());
  }
  // The new byte stream owns the socket now, so closing through `stream` would no longer reach it.
  // The raw pointer stays good when the unique_ptr is moved.
  abort = [p = bytes.get()] { p->Close(); };
  beast::flat_buffer buffer;
  if (auto ok = co_await upgrade(*bytes, cfg, *url, headers, buffer); !ok) {
    co_return std::unexpected(ok.error());
  }
  deadline.Disarm();
  // Reading the answer may have taken in the first frame bytes too; without them the client would
  // start in the middle of the stream.
  const auto rest = buffer.cdata();
  co_return std::make_shared<wsframe::WsClient>(
      std::move(bytes), std::span(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
}

}  // namespace rerudad::tunnel
