/*
 * Plays the server end of the tunnel on one background thread, with a coroutine per accepted
 * connection. A connection goes through the HTTP upgrade, the sign-in and then the multiplexer,
 * and the script can end it or bend it at each of these stages. Once multiplexed, the first stream
 * the client opens carries declarations, and each route held may get its own loopback listener
 * whose connections are bridged onto new tunnel streams. Script settings are read throughout but
 * not changed after construction. start() binds and listens before it launches the thread, so the
 * port is known when it returns, and stop() halts the loop and joins.
 */
#include "fake_service.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/mac.h"
#include "tunnelproto/message_reader.h"
#include "tunnelproto/sign_in.h"
#include "tunnelproto/stream_message.h"
#include "ws_server_transport.h"
#include "wsframe/frame_writer.h"
#include "yamux/session.h"

namespace corvane::fake_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace tp = rerudad::tunnelproto;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
// Completions arrive as a tuple whose first element is the error code, so a failed socket or
// WebSocket operation is handled by an early return instead of an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Returns one message body, cut from a stream that has no boundaries of its own. Bytes read past
// the message stay in held, so the caller must pass the same string again or consume the remainder
// itself.
asio::awaitable<corvane::Result<std::string>> read_message(rerudad::yamux::Stream& st,
                                                           std::string& held) {
  std::vector<char> buf(32768);
  for (;;) {
    if (held.size() >= 4) {
      // The length prefix is four bytes, high byte first: 0, 0, 1, 2 gives 258, and the message is
      // complete once held has 262 bytes. The casts through uint8_t stop a negative char from
      // being sign-extended into the higher bits.
      const std::uint32_t len = (std::uint32_t(std::uint8_t(held[0])) << 24) |
                                (std::uint32_t(std::uint8_t(held[1])) << 16) |
                                (std::uint32_t(std::uint8_t(held[2])) << 8) |
                                std::uint32_t(std::uint8_t(held[3]));
      if (held.size() >= 4 + len) {
        std::string body = held.substr(4, len);
        held.erase(0, 4 + len);
        co_return body;
      }
    }
    auto n = co_await st.read_some(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    // A clean end of stream is an error here, even when part of a message is already in held.
    if (*n == 0) co_return corvane::fail("EOF");
    held.append(buf.data(), *n);
  }
}

}  // namespace

// Shared state behind Service. The coroutines all run on the one thread that calls ioc.run(), so
// they use these fields without locks.
struct Service::Impl {
  Script script;
  // Declared before tls and acceptor so that it is destroyed after them; the acceptor must not
  // outlive its io_context.
  asio::io_context ioc{1};
  // Empty means plain WebSocket; connection() chooses its stream type by this.
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::mutex report_mu;
  std::uint16_t bound_port = 0;

  // Opens the file in append mode and closes it again for each event, so a line is written out by
  // the time the call returns and a test can read the file while the service runs.
  void report(const json& event) {
    if (script.report.empty()) return;
    std::lock_guard lock(report_mu);
    std::ofstream out(script.report, std::ios::app);
    out << event.dump() << "\n";
  }

  // Each socket gets a detached coroutine, so a slow sign-in doesn't hold up the next accept. The
  // first accept error ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(ioc, connection(std::move(socket)), asio::detached);
    }
  }

  // Reads the upgrade request as ordinary HTTP rather than leaving it to the WebSocket layer,
  // because upgrade() has to report its headers and may answer with a plain HTTP status. With TLS
  // the handshake must come first, as the request travels inside it.
  asio::awaitable<void> connection(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    if (tls) {
      auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
          beast::tcp_stream(std::move(socket)), *tls);
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_tuple);
      if (hec) co_return;
      auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, req, use_tuple);
      if (rec) co_return;
      co_await upgrade(ws, std::move(req));
    } else {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(
          beast::tcp_stream(std::move(socket)));
      auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, req, use_tuple);
      if (rec) co_return;
      co_await upgrade(ws, std::move(req));
    }
  }

  // A template so that the same code serves the plain and the TLS stream types.
  template <class WS>
  asio::awaitable<void> upgrade(std::shared_ptr<WS> ws, http::request<http::string_body> req) {
    json headers = json::object();
    // Assigning by name means that a repeated header keeps only its last value in the report.
    for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
    report({{"event", "upgrade"}, {"target", std::string(req.target())}, {"headers", headers}});
    if (script.http_status != 0) {
      http::response<http::string_body> res(static_cast<http::status>(script.http_status),
                                            req.version());
      res.set(http::field::connection, "close");
      // Integer division picks out the redirect class: 302 / 100 is 3, so a Location is added,
      // while 403 / 100 is 4 and gets none.
      if (script.http_status / 100 == 3) res.set(http::field::location, "https://elsewhere/");
      res.body() = "refused by the script\n";
      res.prepare_payload();
      co_await http::async_write(ws->next_layer(), res, use_tuple);
      boost::system::error_code ignored;
      // Shuts down the TCP socket beneath any TLS layer. Errors are ignored because the refusal
      // has already been written and the connection is over either way.
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    const std::string subprotocol =
        script.subprotocol ? *script.subprotocol : std::string(tp::kProtocolName);
    // The decorator runs while async_accept builds its response, so it has to be set before that
    // call. It captures the name by value because the stream keeps the decorator.
    ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& r) {
      if (!subprotocol.empty()) r.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    ws->read_message_max(65536);
    // Without automatic fragmentation each write leaves as a single WebSocket frame.
    ws->auto_fragment(false);
    ws->write_buffer_bytes(65536);
    // Takes the request already parsed by connection(); its bytes are gone from the socket, so an
    // accept that reads for itself would wait for a second request.
    auto [aec] = co_await ws->async_accept(req, use_tuple);
    if (aec) co_return;
    co_await sign_in(ws);
  }

  // Takes the text by value so that it lives in the coroutine frame until the write finishes. Text
  // mode stays set on the stream afterwards, so a later binary write must switch it back.
  template <class WS>
  asio::awaitable<bool> send_text(WS& ws, std::string text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return !ec;
  }

  // Runs the exchange in order: HELLO out, AUTH in, then REFUSED or WELCOME out. Only a connection
  // that gets its WELCOME goes on to multiplex().
  template <class WS>
  asio::awaitable<void> sign_in(std::shared_ptr<WS> ws) {
    if (script.refuse_hello) {
      tp::Refused r{script.refuse_code, script.refused_max_proto, script.refused_min_proto};
      const std::string text = *tp::EncodeJSON(r);
      co_await send_text(*ws, text);
      co_await ws->async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }
    auto nonce = corvane::crypto::random_string(32);
    tp::Hello hello;
    hello.max_lanes = 1;
    hello.min_proto = script.min_proto;
    hello.max_proto = script.max_proto;
    hello.ping_s = 20;
    hello.server_nonce = corvane::encoding::hex_lower(*nonce);
    // Kept exactly as sent, because both MACs are computed over this text; encoding the message
    // again could give different bytes.
    const std::string hello_text = *tp::EncodeJSON(hello);
    if (!co_await send_text(*ws, hello_text)) co_return;
    beast::flat_buffer buf;
    auto [rec, rn] = co_await ws->async_read(buf, use_tuple);
    if (rec) co_return;
    const std::string auth_text = beast::buffers_to_string(buf.cdata());
    auto decoded = tp::DecodeSignIn(auth_text);
    if (!decoded || !std::holds_alternative<tp::Auth>(*decoded)) co_return;
    const auto auth = std::get<tp::Auth>(*decoded);
    // Reported before the MAC is checked, so refused sign-ins show up too.
    report({{"event", "auth"},
            {"slot", auth.slot},
            {"key_id", auth.key_id},
            {"lane", auth.lane},
            {"proto", auth.proto},
            {"version", auth.version}});
    auto client_nonce = corvane::encoding::hex_decode(auth.client_nonce);
    auto mac = tp::AuthMAC(script.key, *nonce, hello_text, auth.slot, auth.lane, auth.key_id,
                           client_nonce.value_or(""), auth.proto, auth.version);
    std::string code = script.refuse_code;
    // A scripted code takes precedence and is sent even when the credentials are right. Otherwise
    // a MAC that can't be computed, a MAC mismatch or a foreign key id all give the same code.
    if (code.empty() &&
        (!mac || !tp::MACsMatch(*mac, auth.mac) || auth.key_id != tp::KeyID(script.key))) {
      code = "key_refused";
    }
    if (!code.empty()) {
      tp::Refused r{code, script.refused_max_proto, script.refused_min_proto};
      const std::string text = *tp::EncodeJSON(r);
      co_await send_text(*ws, text);
      co_await ws->async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }
    tp::Welcome welcome;
    welcome.max_lanes = 1;
    welcome.session_id = corvane::encoding::hex_lower(*corvane::crypto::random_string(8));
    // Binds the client's values to the session id and lane count being granted, so the WELCOME's
    // MAC covers both sides of the agreement.
    tp::Claim claim{auth.slot,  auth.lane,    auth.key_id,        *client_nonce,
                    auth.proto, auth.version, welcome.session_id, welcome.max_lanes};
    // With bad_mac the key gets one extra character, which yields a well-formed MAC made with the
    // wrong key.
    welcome.mac = *tp::ServerMAC(script.bad_mac ? script.key + "x" : script.key, *nonce, hello_text,
                                 auth_text, claim);
    const std::string welcome_text = *tp::EncodeJSON(welcome);
    if (!co_await send_text(*ws, welcome_text)) co_return;
    if (script.text_after_welcome) {
      const std::string surprise = "{\"type\":\"surprise\"}";
      co_await send_text(*ws, surprise);
    }
    if (script.oversized_data) {
      // A DATA frame beyond the 32768-byte limit, on stream 1.
      std::string frame(12 + 40000, '\0');
      frame[1] = 0;
      frame[7] = 1;
      const std::uint32_t len = 40000;
      // The length is written high byte first: 40000 is 0x9C40, so the four bytes are 0, 0, 0x9C
      // and 0x40.
      frame[8] = char(len >> 24);
      frame[9] = char(len >> 16);
      frame[10] = char(len >> 8);
      frame[11] = char(len);
      // Needed because the sign-in messages left the stream in text mode.
      ws->binary(true);
      co_await ws->async_write(asio::buffer(frame), use_tuple);
    }
    co_await multiplex(ws);
  }

  // Runs the session until its control stream ends, then closes the session and the route
  // listeners.
  template <class WS>
  asio::awaitable<void> multiplex(std::shared_ptr<WS> ws) {
    // Whole frames per message, as the tunnel requires, and a close that can carry a reason.
    auto transport = std::make_unique<ws_server::WsServerTransport<WS>>(
        ws,
        ws_server::WsServerTransportOptions{
            .binary_only = true, .close_reason = "normal", .close_wait = std::chrono::seconds(1)});
    // Taken before the move below, since close_with belongs to the transport and not to the
    // session. It doesn't own anything and is usable only while the session keeps the transport
    // alive.
    auto* raw = transport.get();
    auto started =
        rerudad::yamux::Session::Start(std::move(transport), rerudad::yamux::Role::kServer, {});
    if (!started) co_return;
    auto session = *started;
    // The first stream the client opens is treated as the control stream.
    auto control = co_await session->Accept();
    if (!control) {
      session->Close();
      co_return;
    }
    auto listeners = std::make_shared<std::vector<std::shared_ptr<tcp::acceptor>>>();
    // Routes that already have a listener. A route declared again is answered again but doesn't
    // get a second port.
    std::set<std::string> exposed;
    tp::MessageReader reader;
    std::vector<char> buf(32768);
    bool answered_once = false;
    for (;;) {
      auto n = co_await (*control)->read_some(asio::buffer(buf));
      if (!n || *n == 0) break;
      // One read may complete several messages or none, so the reader carries partial input over
      // to the next round.
      auto messages = reader.Feed(std::string_view(buf.data(), *n));
      if (!messages) break;
      for (const auto& m : *messages) {
        const auto* declare = std::get_if<tp::Declare>(&m);
        if (declare == nullptr) continue;
        report({{"event", "declare"}, {"routes", declare->routes}});
        tp::Declared answer;
        for (const auto& spec : declare->routes) {
          if (auto it = script.refuse_routes.find(spec); it != script.refuse_routes.end()) {
            answer.refused[spec] = it->second;
          } else {
            answer.held.push_back(spec);
          }
        }
        auto bytes = *tp::EncodeMessage(answer);
        rerudad::wsframe::frameWriter w(*control);
        co_await w.Write(asio::buffer(bytes));
        // Listeners open after the answer is written, so the client is sent DECLARED before a
        // bridged stream for that route can start.
        if (script.expose) {
          for (const auto& spec : answer.held) {
            if (!exposed.insert(spec).second) continue;
            // Port 0 lets the system choose, and the "listen" event is how a test learns which
            // port it got.
            auto acc = std::make_shared<tcp::acceptor>(
                ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            listeners->push_back(acc);
            report({{"event", "listen"}, {"route", spec}, {"port", acc->local_endpoint().port()}});
            asio::co_spawn(ioc, expose(session, acc, spec), asio::detached);
          }
        }
        // The scripted endings fire once, after the first declaration is answered. If both are
        // set, goaway wins and close_reason is not used.
        if (!answered_once) {
          answered_once = true;
          if (!script.goaway.empty()) {
            auto g = *tp::EncodeMessage(tp::SessionEnding{script.goaway});
            co_await w.Write(asio::buffer(g));
            // Leaves the client 100 ms to read the ending message before the session closes under
            // it.
            asio::steady_timer t(ioc, std::chrono::milliseconds(100));
            co_await t.async_wait(use_tuple);
            session->Close();
          } else if (!script.close_reason.empty()) {
            raw->close_with(script.close_reason);
          }
        }
      }
    }
    report({{"event", "session_end"}, {"go_away", session->RemoteGoAway()}});
    session->Close();
    // Closing an acceptor fails its pending accept, which is what ends the matching expose()
    // coroutine.
    for (auto& acc : *listeners) {
      boost::system::error_code ignored;
      acc->close(ignored);
    }
  }

  asio::awaitable<void> expose(std::shared_ptr<rerudad::yamux::Session> session,
                               std::shared_ptr<tcp::acceptor> acc, std::string spec) {
    for (;;) {
      auto [ec, socket] = co_await acc->async_accept(use_tuple);
      // The session may have closed while this accept was waiting, so it is checked before a
      // bridge is started.
      if (ec || session->IsClosed()) co_return;
      asio::co_spawn(ioc, bridge(session, std::move(socket), spec), asio::detached);
    }
  }

  // Carries one local connection over one tunnel stream. It writes OPEN, waits for the answer and
  // copies data only after OPENED; on the earlier returns the local socket closes with this frame.
  asio::awaitable<void> bridge(std::shared_ptr<rerudad::yamux::Session> session, tcp::socket socket,
                               std::string spec) {
    using namespace asio::experimental::awaitable_operators;
    auto opened = co_await session->Open();
    if (!opened) co_return;
    auto st = *opened;
    // The stream is already open by now, so the delay falls between opening it and sending the
    // OPEN message.
    if (script.delay_open_ms > 0) {
      asio::steady_timer t(ioc, std::chrono::milliseconds(script.delay_open_ms));
      co_await t.async_wait(use_tuple);
    }
    const std::string route = script.open_route.empty() ? spec : script.open_route;
    auto open = *tp::EncodeMessage(tp::Open{route});
    rerudad::wsframe::frameWriter w(st);
    if (!(co_await w.Write(asio::buffer(open))).status) co_return;
    std::string held;
    auto answer = co_await read_message(*st, held);
    if (!answer) {
      report({{"event", "stream"},
              {"route", route},
              {"answer", "none"},
              {"error", answer.error().message}});
      co_return;
    }
    auto decoded = tp::DecodeMessage(*answer);
    // A reply that isn't OPENED counts as refused. The reason stays empty if it can't be decoded
    // or is some other message type.
    if (!decoded || !std::holds_alternative<tp::Opened>(*decoded)) {
      std::string reason;
      if (decoded) {
        if (auto* r = std::get_if<tp::StreamRefused>(&*decoded)) reason = r->reason;
      }
      report({{"event", "stream"}, {"route", route}, {"answer", "refused"}, {"reason", reason}});
      co_await st->CloseWrite();
      co_return;
    }
    report({{"event", "stream"}, {"route", route}, {"answer", "opened"}});
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    // Payload may arrive in the same read as the answer. These bytes come first in the stream, so
    // they must reach the socket before down() starts copying.
    if (!held.empty()) {
      co_await asio::async_write(*sock, asio::buffer(held), use_tuple);
    }
    // The two lambdas are coroutines that use their captures through the lambda object, so they
    // are named locals that outlive the co_await below.
    auto up = [sock, st]() -> asio::awaitable<void> {
      std::vector<char> buf(32768);
      rerudad::wsframe::frameWriter writer(st);
      for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), use_tuple);
        // Data is forwarded before the error is examined, so bytes that arrive together with an
        // error aren't lost.
        if (n > 0 && !(co_await writer.Write(asio::buffer(buf.data(), n))).status) break;
        if (ec) break;
      }
      co_await st->CloseWrite();
    };
    auto down = [sock, st]() -> asio::awaitable<void> {
      std::vector<char> buf(32768);
      for (;;) {
        auto n = co_await st->read_some(asio::buffer(buf));
        if (!n || *n == 0) break;
        auto [ec, k] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *n), use_tuple);
        if (ec) break;
      }
      // Closes only the sending side, so the local program sees the end of data while up() can
      // still carry what it sends.
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_send, ignored);
    };
    co_await (up() && down());
  }
};

Service::Service(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
}

Service::~Service() { stop(); }

// Binding happens on the caller's thread, so failures come back through error, which may be null.
bool Service::start(std::string* error) {
  auto& s = impl_->script;
  try {
    if (!s.cert.empty()) {
      impl_->tls.emplace(ssl::context::tls_server);
      impl_->tls->use_certificate_chain_file(s.cert);
      impl_->tls->use_private_key_file(s.cert_key, ssl::context::pem);
    }
    impl_->acceptor.emplace(impl_->ioc);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), s.port);
    impl_->acceptor->open(ep.protocol());
    impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen();
    impl_->bound_port = impl_->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  return true;
}

void Service::stop() {
  // Makes a second call harmless, as well as a call after a failed start; the destructor relies on
  // this.
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t Service::port() const { return impl_->bound_port; }

}  // namespace corvane::fake_service
