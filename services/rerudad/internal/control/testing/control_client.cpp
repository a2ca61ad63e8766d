/*
 * Sends signed requests to the control API over one loopback connection and verifies the answer's
 * proof. `Send` connects when there is no open socket, fills in whatever the `Call` leaves unset,
 * and keeps the socket for the next call unless the server closes it. A connection found dead is
 * replaced and the request repeated once.
 */
#include "control/testing/control_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "control/mac.h"
#include "control/server.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace rerudad::control::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ControlClient::Impl {
  // Declared before the socket, which refers to it, so that it is destroyed after it.
  asio::io_context ctx;
  std::optional<tcp::socket> socket;
  // May hold bytes read past the end of one answer, so it lives as long as the connection.
  boost::beast::flat_buffer buffer;
};

// 32 bytes give 64 hex characters, within the 32 to 128 the server accepts.
std::string RandomChallenge() {
  return corvane::encoding::hex_lower(corvane::crypto::random_string(32).value());
}

ControlClient::ControlClient(std::uint16_t port, std::string key)
    : port_(port), key_(std::move(key)), impl_(new Impl) {}

// Defined here because Impl is complete only in this file.
ControlClient::~ControlClient() { delete impl_; }

corvane::Result<void> ControlClient::connect() {
  impl_->socket.emplace(impl_->ctx);
  // Leftover bytes from the old connection would be parsed as the start of the next answer.
  impl_->buffer.clear();
  boost::system::error_code ec;
  impl_->socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return corvane::fail("connect: " + ec.message());
  return {};
}

corvane::Result<Reply> ControlClient::Send(const Call& call) {
  for (int attempt = 0;; ++attempt) {
    if (!impl_->socket || !impl_->socket->is_open()) {
      if (auto c = connect(); !c) return corvane::fail(c.error());
    }
    Reply reply;
    // Inside the loop, so a repeat gets a fresh challenge unless the caller fixed one; the server
    // may already have used up the first.
    reply.challenge = call.challenge.value_or(RandomChallenge());
    http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
    // Beast has no verb for such a method; sending its text keeps it equal to what the MAC covers.
    if (req.method() == http::verb::unknown) req.method_string(call.method);
    req.set(http::field::host, call.host.value_or("127.0.0.1:" + std::to_string(port_)));
    if (call.content_type) {
      req.set(http::field::content_type, *call.content_type);
    } else if (call.method == "POST") {
      req.set(http::field::content_type, "application/json");
    }
    req.set(kChallengeHeader, reply.challenge);
    const std::string mac =
        call.mac.value_or(RequestMAC(key_, reply.challenge, call.method, call.target, call.body));
    if (!mac.empty()) req.set(kRequestMacHeader, mac);
    // Set after the defaults, so an extra header replaces one of the same name.
    for (const auto& [k, v] : call.extra_headers) req.set(k, v);
    req.body() = call.body;
    // Derives Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    req.keep_alive(true);

    boost::system::error_code ec;
    http::write(*impl_->socket, req, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(8 << 20);
    if (!ec) http::read(*impl_->socket, impl_->buffer, parser, ec);
    if (ec) {
      impl_->socket.reset();
      // A kept-alive connection the server closed meanwhile: try once on a new one.
      if (attempt == 0 && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                           ec == asio::error::connection_reset || ec == asio::error::broken_pipe)) {
        continue;
      }
      return corvane::fail("control request: " + ec.message());
    }
    auto res = parser.release();
    reply.status = res.result_int();
    reply.body = res.body();
    for (const auto& field : res) {
      reply.headers[std::string(field.name_string())] = std::string(field.value());
    }
    if (auto it = res.find(kProofHeader); it != res.end()) {
      reply.proof = std::string(it->value());
      // The server reads at most kMaxBody + 1 bytes, and proves what it read.
      const std::string_view read = std::string_view(call.body).substr(0, kMaxBody + 1);
      // Needs the status and body stored above, since the proof covers both; with no proof header,
      // proof_ok stays false.
      reply.proof_ok = *reply.proof == Proof(key_, reply.challenge, call.method, call.target,
                                             reply.status, read, reply.body);
    }
    if (!res.keep_alive()) impl_->socket.reset();
    return reply;
  }
}

}  // namespace rerudad::control::testing
