// wsConn over TLS: the same session as over plain WebSocket, with a throw-away certificate.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "wsframe/frame_writer.h"
#include "wsframe/tls_byte_stream.h"
#include "wsframe/ws_conn.h"
#include "wsframe/ws_test_support.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;

// Serves both as the certificate's common name and as the host the client asks for; the refusal
// test asks for another name.
constexpr const char* kServerName = "rerudad.test";

// A server context with a fresh self-signed P-256 certificate for kServerName, and a client
// context that trusts it.
struct Contexts {
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
};

// The certificate is its own issuer, so placing it in the client's store is enough for the chain
// to verify. It has no subject alternative name, in which case OpenSSL's host check falls back to
// the common name.
std::unique_ptr<Contexts> tls_contexts() {
  auto out = std::make_unique<Contexts>();
  auto& ctx = out->server;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now, so a start time rounded to whole seconds
  // cannot lie in the future.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate, so the entry is added in place and `name` must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kServerName), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The signature covers all the fields set above, so signing comes last.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(out->client.native_handle()), cert);
  // The contexts and the store hold their own references, so the local ones can be dropped here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

using TlsServer = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

TEST(WsConnTls, CarriesAYamuxSession) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = tls_contexts();
    auto [a, b] = SocketPair(ex);
    TlsServer server_ws(beast::tcp_stream(std::move(b)), ctx->server);
    // Each side of a TLS handshake waits for messages from the other, so the server's half runs
    // beside the client's; awaiting one before starting the other would hang.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await server_ws.next_layer().async_handshake(ssl::stream_base::server,
                                                          asio::use_awaitable);
        },
        asio::detached);
    auto shaken = co_await TlsByteStream::Handshake(std::move(a), ctx->client, kServerName);
    CO_ASSERT(shaken.has_value());
    auto client_ws = co_await testing::ConnectClient(std::move(*shaken), server_ws);

    auto client =
        yamux::Session::Start(newWSConn(client_ws), yamux::Role::kClient, QuickConfig()).value();
    auto server =
        yamux::Session::Start(
            std::make_unique<testing::BeastServerTransport<TlsServer>>(std::move(server_ws)),
            yamux::Role::kServer, QuickConfig())
            .value();
    // 400000 bytes need at least 13 DATA frames, as 12 full ones carry 393216.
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

// The client trusts this certificate, so the chain verifies and the host name is what remains to
// refuse.
TEST(WsConnTls, RefusesAServerThatIsNotTheNamedHost) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = tls_contexts();
    auto [a, b] = SocketPair(ex);
    beast::ssl_stream<beast::tcp_stream> server(beast::tcp_stream(std::move(b)), ctx->server);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // The client abandons the handshake, so this side may fail too; as_tuple turns that into
          // a value instead of an exception.
          co_await server.async_handshake(ssl::stream_base::server,
                                          asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    auto shaken = co_await TlsByteStream::Handshake(std::move(a), ctx->client, "other.test");
    CO_ASSERT(!shaken.has_value());
    // The category tells a TLS refusal from a plain socket failure, which would also leave
    // `shaken` empty.
    EXPECT_EQ(shaken.error().category(), asio::error::get_ssl_category())
        << shaken.error().message();
  });
}

}  // namespace
}  // namespace rerudad::wsframe
