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

// The secrets as the server's key log gives them, to look for where they must not be.
std::vector<std::string>& ServerKeyLog() {
  static std::vector<std::string> lines;
  return lines;
}

// Somebody else's key log on a client context: ours must leave it in place.
void ForeignKeyLog(const SSL*, const char*) {}

enum class KeyLog { kPrepared, kNotPrepared, kForeign };

TEST_F(TlsByteStreamTest, OnlyTls13WithOurSuitesOnAPreparedContextSplits) {
  struct Case {
    const char* name;
    int max_version;
    const char* suites;  // TLS 1.3 suites both sides allow; null for OpenSSL's default
    TlsByteStream::Options options;
    KeyLog key_log;
    bool split;
  };
  const Case cases[] = {
      {"TLS 1.3, default suites", 0, nullptr, {}, KeyLog::kPrepared, true},
      {"TLS_AES_128_GCM_SHA256", 0, "TLS_AES_128_GCM_SHA256", {}, KeyLog::kPrepared, true},
      {"TLS_AES_256_GCM_SHA384", 0, "TLS_AES_256_GCM_SHA384", {}, KeyLog::kPrepared, true},
      {"TLS_CHACHA20_POLY1305_SHA256",
       0,
       "TLS_CHACHA20_POLY1305_SHA256",
       {},
       KeyLog::kPrepared,
       true},
      {"TLS_AES_128_CCM_SHA256", 0, "TLS_AES_128_CCM_SHA256", {}, KeyLog::kPrepared, false},
      {"TLS 1.2", TLS1_2_VERSION, nullptr, {}, KeyLog::kPrepared, false},
      {"context not prepared", 0, nullptr, {}, KeyLog::kNotPrepared, false},
      {"somebody else's key log", 0, nullptr, {}, KeyLog::kForeign, false},
      {"split off", 0, nullptr, {.split = false}, KeyLog::kPrepared, false},
      {"in line", 0, nullptr, {.run_ahead = false}, KeyLog::kPrepared, false},
  };
  const auto data = Pattern(3 * 1024 * 1024 + 5, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEvents events;
    ServerKeyLog().clear();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    RunTest(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto server_ctx = ServerContext(c.max_version);
          SSL_CTX_set_keylog_callback(server_ctx.native_handle(), [](const SSL*, const char* l) {
            ServerKeyLog().emplace_back(l);
          });
          auto client_ctx = ClientContext("ca.pem", c.key_log == KeyLog::kPrepared);
          if (c.key_log == KeyLog::kForeign) {
            SSL_CTX_set_keylog_callback(client_ctx.native_handle(), &ForeignKeyLog);
            TlsByteStream::PrepareForSplit(client_ctx);
            EXPECT_EQ(SSL_CTX_get_keylog_callback(client_ctx.native_handle()), &ForeignKeyLog);
          }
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
          EXPECT_FALSE(server_end) << server_end.message();
        },
        30s);
    const std::string out =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    if (c.max_version == 0) {
      // The server's requests were answered, and the client's own reached it.
      EXPECT_GT(events.key_updates_received, events.key_updates_requested);
      EXPECT_GT(events.key_updates_requested, 0);
    }
    // "LABEL client_random secret": neither the secrets nor the line went anywhere.
    EXPECT_FALSE(ServerKeyLog().empty());
    for (const auto& line : ServerKeyLog()) {
      const std::string secret = line.substr(line.rfind(' ') + 1);
      EXPECT_EQ(out.find(secret), std::string::npos) << "a secret was printed";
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
// before them, never with garbage read; the peer hears the matching fatal alert, protected,
// without waiting for Close, and writes fail from then on.
TEST_F(TlsByteStreamTest, SplitRefusesRecordsAPeerMustNotSendWithTheirAlerts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // raw, on the socket, after a good record
    int sealed_type;                  // else: `bytes` is content, protected under the server's key
    const char* reason;
    const char* alert;  // as the server's OpenSSL reports the alert it received
  };
  std::vector<std::uint8_t> forged = {0x17, 0x03, 0x03, 0x00, 0x20};
  forged.resize(5 + 0x20, 0x5a);
  std::vector<std::uint8_t> oversized = {0x17, 0x03, 0x03, 0x41, 0x01};
  oversized.resize(5 + 0x4101, 0);
  const Case cases[] = {
      {"a forged record", forged, 0, "decryption failed", "alert bad record mac"},
      {"a record over the limit", oversized, 0, "encrypted length too long",
       "alert record overflow"},
      {"an alert in the clear",
       {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00},
       0,
       "unexpected record",
       "alert unexpected message"},
      {"a change_cipher_spec",
       {0x14, 0x03, 0x03, 0x00, 0x01, 0x01},
       0,
       "unexpected record",
       "alert unexpected message"},
      {"an alert of three bytes",
       {0x02, 0x28, 0x00},
       tls13::kAlert,
       "bad length",
       "alert decode error"},
      {"a key update of two bytes",
       {SSL3_MT_KEY_UPDATE, 0, 0, 2, 0, 0},
       tls13::kHandshake,
       "bad key update",
       "alert decode error"},
      {"a key update asking for 2",
       {SSL3_MT_KEY_UPDATE, 0, 0, 1, 2},
       tls13::kHandshake,
       "bad key update",
       "alert illegal parameter"},
      {"a certificate request",
       {SSL3_MT_CERTIFICATE_REQUEST, 0, 0, 0},
       tls13::kHandshake,
       "unexpected message",
       "alert unexpected message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server_ctx = ServerContext();
      // No tickets: the server's first record after the handshake is "before", its second ours.
      SSL_CTX_set_num_tickets(server_ctx.native_handle(), 0);
      ServerKeyLog().clear();
      SSL_CTX_set_keylog_callback(server_ctx.native_handle(), [](const SSL*, const char* l) {
        ServerKeyLog().emplace_back(l);
      });
      auto client_ctx = ClientContext();
      auto conn = co_await Connect(ex, client_ctx, server_ctx);
      CO_ASSERT(conn.client);
      CO_ASSERT(conn.client->DirectionsSplit());
      auto [wec, w] =
          co_await asio::async_write(*conn.server, asio::buffer(std::string("before")), kUseTuple);
      CO_ASSERT(!wec);
      std::vector<std::uint8_t> bytes = c.bytes;
      if (c.sealed_type != 0) {
        tls13::TrafficSecrets secrets;
        for (const auto& line : ServerKeyLog()) secrets.Take(line);
        const auto suite = tls13::SuiteOf(
            SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(conn.server->native_handle())));
        CO_ASSERT(suite);
        auto seal = tls13::RecordProtection::Make(*suite, secrets.server);
        CO_ASSERT(seal);
        std::vector<std::uint8_t> skipped;  // "before", sent by the server's OpenSSL
        CO_ASSERT(!seal->Seal(tls13::kApplicationData, {}, skipped));
        bytes.clear();
        CO_ASSERT(!seal->Seal(static_cast<std::uint8_t>(c.sealed_type), c.bytes, bytes));
      }
      auto [rec, r] =
          co_await asio::async_write(conn.server->next_layer(), asio::buffer(bytes), kUseTuple);
      CO_ASSERT(!rec);
      std::string got;
      char buf[64];
      ReadResult res;
      while (!(res = co_await conn.client->read_some(asio::buffer(buf))).ec) got.append(buf, res.n);
      EXPECT_EQ(got, "before");
      EXPECT_NE(res.ec.message().find(c.reason), std::string::npos) << res.ec.message();
      EXPECT_EQ((co_await conn.client->read_some(asio::buffer(buf))).ec, res.ec);
      // Before any Close: the alert reached the server, and nothing more may be written.
      auto [aec, a] = co_await conn.server->async_read_some(asio::buffer(buf), kUseTuple);
      EXPECT_NE(aec.message().find(c.alert), std::string::npos) << aec.message();
      std::vector<asio::const_buffer> more{asio::buffer(std::string_view("after"))};
      EXPECT_EQ(co_await conn.client->write(more), res.ec);
      conn.client->Close();
    });
  }
}

}  // namespace
}  // namespace rerudad::wsframe
