// TlsByteStream against an asio ssl::stream server holding a certificate of the test CA: the
// handshake's checks and error texts beside asio's own client, byte-exact echo under every
// batch shape with key updates both ways, what reading makes OpenSSL send, the two ways a peer
// can end, and Close.

#include "wsframe/tls_byte_stream_test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace tls_testing;
using namespace yamux::testing;
using namespace asio::experimental::awaitable_operators;

struct HandshakeOutcome {
  error_code ec;
  std::string sni;  // what the server saw
};

// One handshake of `client` against a fresh server that hangs up at once when asked to.
template <typename Client>
HandshakeOutcome RunHandshake(ssl::context& server_ctx, bool hang_up, Client client) {
  HandshakeOutcome out;
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = SocketPair(ex);
    ServerStream server(std::move(b), server_ctx);
    auto serve = [&]() -> asio::awaitable<void> {
      if (hang_up) {
        server.lowest_layer().close();
        co_return;
      }
      co_await server.async_handshake(ssl::stream_base::server, kUseTuple);  // fails often
      if (const char* name = SSL_get_servername(server.native_handle(), TLSEXT_NAMETYPE_host_name))
        out.sni = name;
    };
    auto dial = [&]() -> asio::awaitable<void> { out.ec = co_await client(std::move(a)); };
    co_await (serve() && dial());
  });
  return out;
}

TEST_F(TlsByteStreamTest, HandshakeChecksThePeerAndFailsAsAsioDoes) {
  struct Case {
    const char* name;
    const char* ca;
    std::string host;
    bool hang_up;
    bool ok;
    const char* sni;  // expected at the server when the handshake succeeds
    const char* text;
  };
  const Case cases[] = {
      {"name", "ca.pem", "localhost", false, true, "localhost", ""},
      {"address", "ca.pem", "127.0.0.1", false, true, "", ""},
      {"untrusted", "other.pem", "localhost", false, false, "", "certificate verify failed"},
      {"wrong name", "ca.pem", "corvane.test", false, false, "", "certificate verify failed"},
      {"name suffix", "ca.pem", "localhost.corvane.test", false, false, "",
       "certificate verify failed"},
      {"wrong address", "ca.pem", "127.0.0.2", false, false, "", "certificate verify failed"},
      {"other address family", "ca.pem", "::1", false, false, "", "certificate verify failed"},
      {"hang-up", "ca.pem", "localhost", true, false, "", "stream truncated"},
  };
  auto server_ctx = ServerContext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client_ctx = ClientContext(c.ca);
    auto ours =
        RunHandshake(server_ctx, c.hang_up, [&](tcp::socket s) -> asio::awaitable<error_code> {
          auto r = co_await TlsByteStream::Handshake(std::move(s), client_ctx, c.host);
          co_return r ? error_code() : r.error();
        });
    // The tunnel's dial today: SNI unless an address, verify_peer, host_name_verification.
    auto theirs =
        RunHandshake(server_ctx, c.hang_up, [&](tcp::socket s) -> asio::awaitable<error_code> {
          ServerStream tls(std::move(s), client_ctx);
          error_code not_address;
          asio::ip::make_address(c.host, not_address);
          if (not_address) SSL_set_tlsext_host_name(tls.native_handle(), c.host.c_str());
          tls.set_verify_mode(ssl::verify_peer);
          tls.set_verify_callback(ssl::host_name_verification(c.host));
          auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
          co_return ec;
        });
    EXPECT_EQ(!ours.ec, c.ok) << ours.ec.message();
    EXPECT_EQ(ours.ec.message(), theirs.ec.message());
    EXPECT_STREQ(ours.ec.category().name(), theirs.ec.category().name());
    if (c.ok) {
      EXPECT_EQ(ours.sni, c.sni);
    } else {
      EXPECT_NE(ours.ec.message().find(c.text), std::string::npos) << ours.ec.message();
    }
  }
}

TEST_F(TlsByteStreamTest, AnEmptyHostIsRefusedRatherThanLeftUnchecked) {
  auto server_ctx = ServerContext();
  auto client_ctx = ClientContext();
  auto out = RunHandshake(server_ctx, false, [&](tcp::socket s) -> asio::awaitable<error_code> {
    auto r = co_await TlsByteStream::Handshake(std::move(s), client_ctx, "");
    co_return r ? error_code() : r.error();
  });
  EXPECT_EQ(out.ec, boost::system::errc::invalid_argument);
}

// Counts the key updates the client sent (answers and requests apart) and received, as its
// peer, the server, sees them: the client's own OpenSSL no longer sees records once the
// directions are split.
struct KeyUpdates {
  int requested = 0;  // sent, asking the peer to update too
  int answered = 0;   // sent, not asking (answers to the peer's requests)
  int received = 0;
  static void Watch(SSL* server, KeyUpdates* counts) {
    SSL_set_msg_callback_arg(server, counts);
    SSL_set_msg_callback(
        server, [](int write_p, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
          const auto* msg = static_cast<const std::uint8_t*>(buf);
          if (type != SSL3_RT_HANDSHAKE || len < 5 || msg[0] != SSL3_MT_KEY_UPDATE) return;
          auto* k = static_cast<KeyUpdates*>(arg);
          ++(write_p ? k->received : msg[4] != 0 ? k->requested : k->answered);
        });
  }
};

TEST_F(TlsByteStreamTest, EchoesEveryBatchShapeByteExactWhileReadingAndWriting) {
  // Buffers of one write: single bytes, a record and a byte either side of it, many records,
  // several buffers ending inside records, more than a write queues before sending.
  const std::vector<std::vector<std::size_t>> shapes = {
      {1},      {1, 2, 3, 16377},         {16384},   {16385}, {16383, 1, 16384, 2}, {100000, 12},
      {262144}, {7, 65536, 9, 200000, 5}, {1500000},
  };
  const std::vector<std::size_t> read_sizes = {1, 4096, 65536, 17, 300000, 16384};
  const auto data = Pattern(4 * 1024 * 1024 + 777, 7);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    KeyUpdates client_updates;
    RunTest(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto server_ctx = ServerContext(version);
          auto client_ctx = ClientContext();
          auto c = co_await Connect(ex, client_ctx, server_ctx);
          CO_ASSERT(c.client);
          const bool tls13 = version == TLS1_3_VERSION;
          KeyUpdates::Watch(c.server->native_handle(), &client_updates);
          auto writer = [&]() -> asio::awaitable<void> {
            std::size_t at = 0, round = 0, since_update = 0;
            while (at < data.size()) {
              std::vector<asio::const_buffer> batch;
              for (std::size_t size : shapes[round++ % shapes.size()]) {
                size = std::min(size, data.size() - at);
                batch.emplace_back(data.data() + at, size);
                at += size;
                since_update += size;
              }
              if (tls13 && since_update >= 1024 * 1024) {
                since_update = 0;
                c.client->RequestKeyUpdate();
              }
              auto ec = co_await c.client->write(batch);
              CO_ASSERT(!ec);
            }
          };
          co_await (ServeEcho(*c.server, data.size(), tls13 ? 512 * 1024 : 0) && writer() &&
                    ReadEcho(*c.client, data, read_sizes));
          c.client->Close();
          // The server reads on to the client's close_notify, so that it meets every key update
          // the client sent after the last bytes too.
          std::vector<std::uint8_t> rest(4096);
          for (error_code ec; !ec;) {
            std::tie(ec, std::ignore) =
                co_await c.server->async_read_some(asio::buffer(rest), kUseTuple);
          }
        },
        60s);
    if (version == TLS1_3_VERSION) {
      // Both kinds of update happened: the server's, which our reader answered, and our own.
      EXPECT_GT(client_updates.received, 0);
      EXPECT_GT(client_updates.answered, 0);
      EXPECT_GT(client_updates.requested, 0);
    }
  }
}

TEST_F(TlsByteStreamTest, TheEndIsCleanOnlyAfterCloseNotify) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", true, asio::error::eof},
      {"no close_notify", false, ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server_ctx = ServerContext();
      auto client_ctx = ClientContext();
      auto conn = co_await Connect(ex, client_ctx, server_ctx);
      CO_ASSERT(conn.client);
      auto server = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(*conn.server, asio::buffer(std::string("hello world")),
                                   kUseTuple);
        if (c.close_notify) {
          co_await conn.server->async_shutdown(kUseTuple);  // ends when the client closes
        } else {
          conn.server->lowest_layer().close();
        }
      };
      auto client = [&]() -> asio::awaitable<void> {
        std::string got;
        char buf[4];
        ReadResult r;
        while (!(r = co_await conn.client->read_some(asio::buffer(buf))).ec) {
          got.append(buf, r.n);
        }
        EXPECT_EQ(got, "hello world");
        EXPECT_EQ(r.ec, c.expected) << r.ec.message();
        EXPECT_EQ((co_await conn.client->read_some(asio::buffer(buf))).ec, c.expected);
        conn.client->Close();
      };
      co_await (server() && client());
    });
  }
}

// What a read makes OpenSSL send goes out at once, with no write to carry it: here the alert
// that turns down a TLS 1.2 server's renegotiation.
TEST_F(TlsByteStreamTest, AReaderAloneSendsWhatReadingProduces) {
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_ctx = ServerContext(TLS1_2_VERSION);
    auto client_ctx = ClientContext();
    auto c = co_await Connect(ex, client_ctx, server_ctx);
    CO_ASSERT(c.client);
    int alerts_at_server = 0;
    SSL_set_msg_callback_arg(c.server->native_handle(), &alerts_at_server);
    SSL_set_msg_callback(c.server->native_handle(),
                         [](int write_p, int, int type, const void*, std::size_t, SSL*, void* arg) {
                           if (!write_p && type == SSL3_RT_ALERT) ++*static_cast<int*>(arg);
                         });
    auto server = [&]() -> asio::awaitable<void> {
      CO_ASSERT(SSL_renegotiate(c.server->native_handle()) == 1);
      co_await asio::async_write(*c.server, asio::buffer(std::string("ping")), kUseTuple);
      char buf[1];
      co_await c.server->async_read_some(asio::buffer(buf), kUseTuple);
    };
    auto client = [&]() -> asio::awaitable<void> {
      char buf[4];
      std::size_t got = 0;
      while (got < sizeof buf) {
        auto r = co_await c.client->read_some(asio::buffer(buf + got, sizeof buf - got));
        CO_ASSERT(!r.ec);
        got += r.n;
      }
      EXPECT_TRUE(co_await Until([&] { return alerts_at_server > 0; }))
          << "the reader's alert never reached the server";
      c.client->Close();
    };
    co_await (server() && client());
  });
}

// The alert a read produces waits for the write on the socket and follows it whole: the server
// meets the alert itself, not a record broken by it.
TEST_F(TlsByteStreamTest, WhatAReadProducesQueuesBehindAPendingWrite) {
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_ctx = ServerContext(TLS1_2_VERSION);
    auto client_ctx = ClientContext();
    auto c = co_await Connect(ex, client_ctx, server_ctx);
    CO_ASSERT(c.client);
    const auto data = Pattern(256 * 1024);
    error_code server_ec;
    auto server = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (std::size_t n = 0; !server_ec; n += buf.size()) {
        if (n == 1024 * 1024) {
          SSL_renegotiate(c.server->native_handle());
          co_await asio::async_write(*c.server, asio::buffer(std::string("x")), kUseTuple);
        }
        std::tie(server_ec, std::ignore) =
            co_await asio::async_read(*c.server, asio::buffer(buf), kUseTuple);
      }
      c.server->lowest_layer().close();
    };
    auto writer = [&]() -> asio::awaitable<void> {
      std::vector<asio::const_buffer> batch{asio::buffer(data)};
      for (int i = 0; i < 64 && !server_ec; ++i) {
        if (co_await c.client->write(batch)) break;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      char buf[16];
      while (!(co_await c.client->read_some(asio::buffer(buf))).ec) {
      }
    };
    co_await (server() && writer() && reader());
    EXPECT_NE(server_ec.message().find("no renegotiation"), std::string::npos)
        << server_ec.message();
  });
}

TEST_F(TlsByteStreamTest, CloseEndsPendingReadsAndWrites) {
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    auto c = co_await Connect(ex, client_ctx, server_ctx);  // the server never reads
    CO_ASSERT(c.client);
    const auto big = Pattern(32 * 1024 * 1024);
    bool writing = false;
    auto write = [&]() -> asio::awaitable<void> {
      writing = true;
      std::vector<asio::const_buffer> batch{asio::buffer(big)};
      EXPECT_EQ(co_await c.client->write(batch), asio::error::operation_aborted);
      EXPECT_EQ(co_await c.client->write(batch), asio::error::operation_aborted);
    };
    bool reading = false;
    auto read = [&]() -> asio::awaitable<void> {
      reading = true;
      char buf[16];
      auto r = co_await c.client->read_some(asio::buffer(buf));
      EXPECT_EQ(r.ec, asio::error::operation_aborted);
      EXPECT_EQ((co_await c.client->read_some(asio::buffer(buf))).ec,
                asio::error::operation_aborted);
    };
    auto close = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await Until([&] { return reading && writing; }));
      co_await asio::post(ex, asio::use_awaitable);
      c.client->Close();
      c.client->Close();
    };
    co_await (read() && write() && close());
  });
}

TEST_F(TlsByteStreamTest, TheAbortHookStopsAHandshakeThePeerNeverAnswers) {
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client_ctx = ClientContext();
    auto [a, b] = SocketPair(ex);  // b never speaks
    std::function<void()> abort;
    error_code ec;
    auto dial = [&]() -> asio::awaitable<void> {
      auto r = co_await TlsByteStream::Handshake(std::move(a), client_ctx, "localhost",
                                                 {.abort = &abort});
      ec = r ? error_code() : r.error();
    };
    auto stop = [&]() -> asio::awaitable<void> {
      CO_ASSERT(co_await Until([&] { return bool(abort); }));
      abort();
    };
    co_await (dial() && stop());
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_FALSE(abort) << "the hook outlived the handshake";
  });
}

// Running ahead: what the peer sent is decrypted before it is asked for, up to kReadAhead
// bytes and no further, and handed out whole and in order, the end last.
TEST_F(TlsByteStreamTest, InLineAndRunningAheadCarryTheSameBytesThroughKeyUpdates) {
  for (bool run_ahead : {false, true}) {
    SCOPED_TRACE(run_ahead ? "running ahead" : "in line");
    KeyUpdates updates;
    RunTest(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto server_ctx = ServerContext(TLS1_3_VERSION);
          auto client_ctx = ClientContext();
          auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = run_ahead});
          CO_ASSERT(conn.client);
          auto& client = *conn.client;
          EXPECT_EQ(client.Buffered(), 0u);
          KeyUpdates::Watch(conn.server->native_handle(), &updates);
          const auto data = Pattern(3 * 1024 * 1024 + 11, 3);
          auto writer = [&]() -> asio::awaitable<void> {
            for (std::size_t at = 0; at < data.size();) {
              const std::size_t n = std::min<std::size_t>(70000, data.size() - at);
              if (at % (1024 * 1024) < n) client.RequestKeyUpdate();
              std::vector<asio::const_buffer> batch{asio::buffer(data.data() + at, n)};
              CO_ASSERT(!(co_await client.write(batch)));
              at += n;
            }
          };
          const std::vector<std::size_t> read_size = {50000};
          co_await (ServeEcho(*conn.server, data.size(), 512 * 1024) && writer() &&
                    ReadEcho(client, data, read_size));
          // The server's close_notify ends the stream cleanly; its shutdown ends with Close.
          auto end = [&]() -> asio::awaitable<void> {
            char buf[1];
            EXPECT_EQ((co_await client.read_some(asio::buffer(buf))).ec, asio::error::eof);
            client.Close();
          };
          auto shutdown = [&]() -> asio::awaitable<void> {
            co_await conn.server->async_shutdown(kUseTuple);
          };
          co_await (shutdown() && end());
        },
        20s);
    EXPECT_GT(updates.received, 0);
    EXPECT_GT(updates.answered, 0);
    EXPECT_GT(updates.requested, 0);
  }
}

// Holds the stream's thread inside the next record the client writes, until released, so that
// the caller can run ahead of it.
}  // namespace
}  // namespace rerudad::wsframe
