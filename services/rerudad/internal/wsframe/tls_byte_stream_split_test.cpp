// TlsByteStream with each direction on its own thread, against an OpenSSL server: which
// connections take the split path, a large echo both ways at once through key updates and
// session tickets in the middle of the traffic, and records a peer must not send.

#include <openssl/ssl.h>

#include "wsframe/tls_byte_stream_test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace tls_testing;
using namespace yamux::testing;
using namespace asio::experimental::awaitable_operators;

struct ServerEvents {
  int key_updates_received = 0;   // from the client
  int key_updates_requested = 0;  // from the client, asking for ours
  static void Watch(SSL* server, ServerEvents* events) {
    SSL_set_msg_callback_arg(server, events);
    SSL_set_msg_callback(
        server, [](int write_p, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
          const auto* msg = static_cast<const std::uint8_t*>(buf);
          if (write_p || type != SSL3_RT_HANDSHAKE || len < 5 || msg[0] != SSL3_MT_KEY_UPDATE)
            return;
          auto* e = static_cast<ServerEvents*>(arg);
          ++e->key_updates_received;
          e->key_updates_requested += msg[4] != 0;
        });
  }
};

// Writes `data` in 100 KB pieces, asking for new keys every `every` bytes, while reading the
// echo back; the echo must be byte-exact.
asio::awaitable<void> EchoBothWays(TlsByteStream& client, ServerStream& server,
                                   const std::vector<std::uint8_t>& data, std::size_t every) {
  auto writer = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0, since = 0; at < data.size();) {
      const std::size_t n = std::min<std::size_t>(100000, data.size() - at);
      if (every > 0 && (since += n) >= every) {
        since = 0;
        client.RequestKeyUpdate();
      }
      std::vector<asio::const_buffer> batch{asio::buffer(data.data() + at, n)};
      CO_ASSERT(!(co_await client.write(batch)));
      at += n;
    }
  };
  const std::vector<std::size_t> read_size = {70000};
  co_await (ServeEcho(server, data.size(), every, true) && writer() &&
            ReadEcho(client, data, read_size));
}

TEST_F(TlsByteStreamTest, OnlyTls13WithOurSuitesSplitsAndEveryPathCarriesTheSameBytes) {
  struct Case {
    const char* name;
    int max_version;
    const char* suites;  // TLS 1.3 suites both sides allow; null for OpenSSL's default
    TlsByteStream::Options options;
    bool split;
  };
  const Case cases[] = {
      {"TLS 1.3, default suites", 0, nullptr, {}, true},
      {"TLS_AES_128_GCM_SHA256", 0, "TLS_AES_128_GCM_SHA256", {}, true},
      {"TLS_AES_256_GCM_SHA384", 0, "TLS_AES_256_GCM_SHA384", {}, true},
      {"TLS_CHACHA20_POLY1305_SHA256", 0, "TLS_CHACHA20_POLY1305_SHA256", {}, true},
      {"TLS_AES_128_CCM_SHA256", 0, "TLS_AES_128_CCM_SHA256", {}, false},
      {"TLS 1.2", TLS1_2_VERSION, nullptr, {}, false},
      {"split off", 0, nullptr, {.split = false}, false},
      {"in line", 0, nullptr, {.run_ahead = false}, false},
  };
  const auto data = Pattern(3 * 1024 * 1024 + 5, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEvents events;
    RunTest(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto server_ctx = ServerContext(c.max_version);
          auto client_ctx = ClientContext();
          if (c.suites != nullptr) {
            SSL_CTX_set_ciphersuites(server_ctx.native_handle(), c.suites);
            SSL_CTX_set_ciphersuites(client_ctx.native_handle(), c.suites);
          }
          auto conn = co_await Connect(ex, client_ctx, server_ctx, c.options);
          CO_ASSERT(conn.client);
          auto& client = *conn.client;
          EXPECT_EQ(client.DirectionsSplit(), c.split);
          const bool tls13 = c.max_version == 0;
          if (tls13) ServerEvents::Watch(conn.server->native_handle(), &events);
          co_await EchoBothWays(client, *conn.server, data, tls13 ? 512 * 1024 : 0);
          // The server's close_notify ends the client's reads with eof; the client's own, sent
          // by Close, completes the server's shutdown.
          auto end = [&]() -> asio::awaitable<void> {
            char buf[1];
            EXPECT_EQ((co_await client.read_some(asio::buffer(buf))).ec, asio::error::eof);
            client.Close();
          };
          error_code server_end;
          auto shutdown = [&]() -> asio::awaitable<void> {
            std::tie(server_end) = co_await conn.server->async_shutdown(kUseTuple);
          };
          co_await (shutdown() && end());
          // In line, Close closes the socket at once, with no close_notify.
          if (c.options.run_ahead) {
            EXPECT_FALSE(server_end) << server_end.message();
          }
        },
        30s);
    if (c.max_version == 0) {
      // The server's requests were answered, and the client's own reached it.
      EXPECT_GT(events.key_updates_received, events.key_updates_requested);
      EXPECT_GT(events.key_updates_requested, 0);
    }
  }
}

TEST_F(TlsByteStreamTest, SplitCarries64MiBBothWaysAtOnceThroughKeyUpdatesAndTickets) {
  ServerEvents events;
  RunTest(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server_ctx = ServerContext();
        auto client_ctx = ClientContext();
        auto conn = co_await Connect(ex, client_ctx, server_ctx);
        CO_ASSERT(conn.client);
        CO_ASSERT(conn.client->DirectionsSplit());
        ServerEvents::Watch(conn.server->native_handle(), &events);
        const auto data = Pattern(64 * 1024 * 1024, 13);
        co_await EchoBothWays(*conn.client, *conn.server, data, 8 * 1024 * 1024);
        conn.client->Close();
        // On to the client's close_notify: the key updates it sent after the last bytes too.
        std::vector<std::uint8_t> rest(4096);
        error_code end;
        while (!end) {
          std::tie(end, std::ignore) =
              co_await conn.server->async_read_some(asio::buffer(rest), kUseTuple);
        }
        EXPECT_EQ(end, asio::error::eof) << end.message();
      },
      120s);
  EXPECT_GT(events.key_updates_requested, 0);
  EXPECT_GT(events.key_updates_received, events.key_updates_requested);
}

// Bytes a peer must not send after the handshake end the stream with an error after what came
// before them, never with garbage read.
TEST_F(TlsByteStreamTest, SplitRefusesRecordsAPeerMustNotSend) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // raw, on the socket, after a good record
    const char* reason;
  };
  std::vector<std::uint8_t> forged = {0x17, 0x03, 0x03, 0x00, 0x20};
  forged.resize(5 + 0x20, 0x5a);
  std::vector<std::uint8_t> oversized = {0x17, 0x03, 0x03, 0x41, 0x01};
  oversized.resize(5 + 0x4101, 0);
  const Case cases[] = {
      {"a forged record", forged, "decryption failed"},
      {"a record over the limit", oversized, "encrypted length too long"},
      {"an alert in the clear", {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00}, "unexpected record"},
      {"a change_cipher_spec", {0x14, 0x03, 0x03, 0x00, 0x01, 0x01}, "unexpected record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server_ctx = ServerContext();
      auto client_ctx = ClientContext();
      auto conn = co_await Connect(ex, client_ctx, server_ctx);
      CO_ASSERT(conn.client);
      CO_ASSERT(conn.client->DirectionsSplit());
      auto [wec, w] =
          co_await asio::async_write(*conn.server, asio::buffer(std::string("before")), kUseTuple);
      CO_ASSERT(!wec);
      auto [rec, r] =
          co_await asio::async_write(conn.server->next_layer(), asio::buffer(c.bytes), kUseTuple);
      CO_ASSERT(!rec);
      std::string got;
      char buf[64];
      ReadResult res;
      while (!(res = co_await conn.client->read_some(asio::buffer(buf))).ec) got.append(buf, res.n);
      EXPECT_EQ(got, "before");
      EXPECT_NE(res.ec.message().find(c.reason), std::string::npos) << res.ec.message();
      EXPECT_EQ((co_await conn.client->read_some(asio::buffer(buf))).ec, res.ec);
      conn.client->Close();
    });
  }
}

}  // namespace
}  // namespace rerudad::wsframe
