// wsConn over TLS: the same session as over plain WebSocket, with a throw-away certificate.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>

#include "wsframe/frame_writer.h"
#include "wsframe/ws_conn.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

// A server context with a fresh self-signed P-256 certificate.
ssl::context server_context() {
  ssl::context ctx(ssl::context::tls_server);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

TEST(WsConnTls, CarriesAYamuxSession) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_ctx = server_context();
    ssl::context client_ctx(ssl::context::tls_client);
    client_ctx.set_verify_mode(ssl::verify_none);  // the certificate is made up here
    auto [a, b] = SocketPair(ex);
    TlsWebSocket client_ws(beast::tcp_stream(std::move(a)), client_ctx);
    TlsWebSocket server_ws(beast::tcp_stream(std::move(b)), server_ctx);

    bool server_ready = false;
    yamux::detail::Signal ready;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await server_ws.next_layer().async_handshake(ssl::stream_base::server,
                                                          asio::use_awaitable);
          co_await server_ws.async_accept(asio::use_awaitable);
          server_ready = true;
          ready.notify_all();
        },
        asio::detached);
    co_await client_ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await client_ws.async_handshake("127.0.0.1", "/tunnel", asio::use_awaitable);
    while (!server_ready) co_await ready.wait();

    auto client =
        yamux::Session::Start(newWSConn(std::move(client_ws)), yamux::Role::kClient, QuickConfig())
            .value();
    auto server =
        yamux::Session::Start(newWSConn(std::move(server_ws)), yamux::Role::kServer, QuickConfig())
            .value();
    auto data = Pattern(400000);
    auto opened = co_await client->Open();
    CO_ASSERT(opened.has_value());
    asio::co_spawn(
        ex,
        [s = *opened, &data]() -> asio::awaitable<void> {
          frameWriter writer(s);
          EXPECT_TRUE((co_await writer.Write(asio::buffer(data))).status.has_value());
          co_await s->CloseWrite();
        },
        asio::detached);
    auto accepted = co_await server->Accept();
    CO_ASSERT(accepted.has_value());
    auto got = co_await read_all(**accepted);
    CO_ASSERT(got.has_value());
    EXPECT_TRUE(*got == data);
    client->Close();
    co_await server->WaitClosed();
    server->Close();
  });
}

}  // namespace
}  // namespace rerudad::wsframe
