// TlsByteStream against an asio ssl::stream server holding a certificate of the test CA: the
// handshake's checks and error texts beside asio's own client, byte-exact echo under every
// batch shape with key updates both ways, what reading makes OpenSSL send, the two ways a peer
// can end, and Close.

#include "wsframe/tls_byte_stream.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/testing/temp_dir.h"
#include "wsframe/move_socket.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
using namespace asio::experimental::awaitable_operators;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using ServerStream = ssl::stream<tcp::socket>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

class TlsByteStreamTest : public ::testing::Test {
 protected:
  // ca.pem signed server.pem (for 127.0.0.1 and localhost); other.pem signed nothing.
  static void SetUpTestSuite() {
    dir_ = new corvane::testing::TempDir("tls-stream");
    const std::string cmd =
        std::string("bash ") + CORVANE_MAKE_TEST_CA + " " + dir_->path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string File(const char* name) { return (dir_->path() / name).string(); }

  static ssl::context ServerContext(int max_version = 0) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(File("server.pem"));
    ctx.use_private_key_file(File("server.key"), ssl::context::pem);
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    return ctx;
  }

  // As the tunnel's context: verify_peer against one CA file, TLS 1.2 at least.
  static ssl::context ClientContext(const char* ca = "ca.pem") {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(File(ca));
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    return ctx;
  }

  // A client connected to a server that has finished its handshake.
  struct Connected {
    std::unique_ptr<TlsByteStream> client;
    std::unique_ptr<ServerStream> server;
  };
  static asio::awaitable<Connected> Connect(asio::any_io_executor ex, ssl::context& client_ctx,
                                            ssl::context& server_ctx,
                                            TlsByteStream::Options options = {},
                                            bool small_kernel_buffers = false) {
    auto [a, b] = SocketPair(ex);
    if (small_kernel_buffers) {
      // So that little of what the client writes fits on the way to the server.
      a.set_option(asio::socket_base::send_buffer_size(4096));
      b.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    Connected c;
    c.server = std::make_unique<ServerStream>(std::move(b), server_ctx);
    error_code server_ec;
    auto accept = [&]() -> asio::awaitable<void> {
      std::tie(server_ec) = co_await c.server->async_handshake(ssl::stream_base::server, kUseTuple);
    };
    auto dial = [&]() -> asio::awaitable<void> {
      auto r = co_await TlsByteStream::Handshake(std::move(a), client_ctx, "localhost", options);
      if (!r) {
        ADD_FAILURE() << r.error().message();
        co_return;
      }
      c.client = std::move(*r);
    };
    co_await (accept() && dial());
    EXPECT_FALSE(server_ec) << server_ec.message();
    co_return c;
  }

  static corvane::testing::TempDir* dir_;
};

corvane::testing::TempDir* TlsByteStreamTest::dir_ = nullptr;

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

// Counts the key updates a connection sent (answers and requests apart) and received.
struct KeyUpdates {
  int requested = 0;  // sent, asking the peer to update too
  int answered = 0;   // sent, not asking (answers to the peer's requests)
  int received = 0;
  static void Watch(SSL* ssl, KeyUpdates* counts) {
    SSL_set_msg_callback_arg(ssl, counts);
    SSL_set_msg_callback(
        ssl, [](int write_p, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
          const auto* msg = static_cast<const std::uint8_t*>(buf);
          if (type != SSL3_RT_HANDSHAKE || len < 5 || msg[0] != SSL3_MT_KEY_UPDATE) return;
          auto* k = static_cast<KeyUpdates*>(arg);
          ++(!write_p ? k->received : msg[4] != 0 ? k->requested : k->answered);
        });
  }
};

// The server echoes `total` bytes back as they come, now and then asking for new keys.
asio::awaitable<void> Echo(ServerStream& server, std::size_t total, bool key_updates) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t done = 0, since_update = 0;
  while (done < total) {
    auto [rec, n] = co_await server.async_read_some(asio::buffer(buf), kUseTuple);
    CO_ASSERT(!rec);
    if (key_updates && (since_update += n) >= 512 * 1024) {
      since_update = 0;
      CO_ASSERT(SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1);
    }
    auto [wec, w] = co_await asio::async_write(server, asio::buffer(buf.data(), n), kUseTuple);
    CO_ASSERT(!wec);
    done += n;
  }
}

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
          KeyUpdates::Watch(c.client->native_handle(), &client_updates);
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
          auto reader = [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> got;
            std::vector<std::uint8_t> buf(300000);
            for (std::size_t round = 0; got.size() < data.size(); ++round) {
              auto r = co_await c.client->read_some(
                  asio::buffer(buf.data(), read_sizes[round % read_sizes.size()]));
              CO_ASSERT(!r.ec && r.n > 0);
              got.insert(got.end(), buf.begin(), buf.begin() + r.n);
            }
            EXPECT_TRUE(got == data) << "the echo differs from what was sent";
          };
          co_await (Echo(*c.server, data.size(), tls13) && writer() && reader());
          c.client->Close();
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

// Waits until `ready` holds, looking every millisecond for at most 5 s.
asio::awaitable<bool> Until(const std::function<bool()>& ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000 && !ready(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(kUseTuple);
  }
  co_return ready();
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
TEST_F(TlsByteStreamTest, RunningAheadDecryptsBeforeTheReadAndNoFurtherThanTheBound) {
  struct Case {
    const char* name;
    std::size_t total;
    enum { kHold, kCloseNotify, kHangUp } end;  // what the server does after writing
    std::size_t ahead;                          // decrypted before the client reads on, at least
    error_code last;                            // the read after all the bytes
  };
  // Each of the four plaintext buffers holds one receive's whole records, at least one record
  // however the receives come (one record each when the peer's bytes trickle in), so what is
  // sure to be read ahead is four records.
  constexpr std::size_t kRecord = 16 * 1024;
  constexpr std::size_t kSure = 4 * kRecord;
  const Case cases[] = {
      // Every byte the peer wrote before the first read, with no read waiting for the socket.
      {"under the bound", kSure, Case::kHold, kSure - 1, {}},
      // More than fits: the stream stops reading the socket until the reader makes room.
      {"over the bound", 32 * 1024 * 1024, Case::kHold, kSure - 1, {}},
      {"then close_notify", 100000, Case::kCloseNotify, 100000 - 1, asio::error::eof},
      {"then a hang-up", 100000, Case::kHangUp, 100000 - 1, ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto server_ctx = ServerContext();
          auto client_ctx = ClientContext();
          auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = true});
          CO_ASSERT(conn.client);
          auto& client = *conn.client;
          const auto data = Pattern(c.total, 5);
          auto server = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(*conn.server, asio::buffer(data), kUseTuple);
            CO_ASSERT(!ec);
            if (c.end == Case::kCloseNotify) {
              co_await conn.server->async_shutdown(kUseTuple);  // ends when the client closes
            } else if (c.end == Case::kHangUp) {
              conn.server->lowest_layer().close();
            }
          };
          auto reader = [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> got(1), buf(100000);
            auto first = co_await client.read_some(asio::buffer(got));
            CO_ASSERT(!first.ec && first.n == 1);
            const bool ahead = co_await Until([&] { return client.Buffered() >= c.ahead; });
            EXPECT_TRUE(ahead) << "decrypted ahead: " << client.Buffered();
            CO_ASSERT(ahead);
            while (got.size() < data.size()) {
              EXPECT_LE(client.Buffered(), TlsByteStream::kReadAhead);
              auto r = co_await client.read_some(asio::buffer(buf));
              EXPECT_FALSE(r.ec) << r.ec.message();
              CO_ASSERT(!r.ec && r.n > 0);
              got.insert(got.end(), buf.begin(), buf.begin() + r.n);
            }
            EXPECT_TRUE(got == data) << "the bytes differ from what was sent";
            if (c.last) {
              EXPECT_EQ((co_await client.read_some(asio::buffer(buf))).ec, c.last);
              EXPECT_EQ((co_await client.read_some(asio::buffer(buf))).ec, c.last);
            }
            client.Close();
          };
          co_await (server() && reader());
        },
        30s);
  }
}

// Running ahead, a write is done once its bytes are queued, long before the peer has them; a
// failure to send them afterwards comes with the calls that follow, never as a success.
TEST_F(TlsByteStreamTest, RunningAheadWritesCompleteAtOnceAndALaterFailureReachesTheNextCall) {
  struct Case {
    const char* name;
    bool peer_reads;  // the server takes the bytes, or hangs up hard without reading them
  };
  const Case cases[] = {{"the peer reads", true}, {"the peer resets", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server_ctx = ServerContext();
      auto client_ctx = ClientContext();
      auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = true}, true);
      CO_ASSERT(conn.client);
      auto& client = *conn.client;
      // Far more than the kernel's buffers on the way hold, but under the stream's bound.
      const auto data = Pattern(TlsByteStream::kWriteAhead - 1, 9);
      std::vector<asio::const_buffer> batch{asio::buffer(data)};
      CO_ASSERT(!(co_await client.write(batch)));
      if (c.peer_reads) {
        std::vector<std::uint8_t> got(data.size());
        auto [ec, n] = co_await asio::async_read(*conn.server, asio::buffer(got), kUseTuple);
        CO_ASSERT(!ec);
        EXPECT_TRUE(got == data) << "the bytes differ from what was sent";
        client.Close();
        co_return;
      }
      auto& socket = conn.server->lowest_layer();
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
      // The failure shows once the stream's thread meets it; until then writes still queue.
      error_code failed;
      for (int i = 0; i < 1000 && !failed; ++i) failed = co_await client.write(batch);
      EXPECT_TRUE(failed) << "every write succeeded after the peer reset";
      CO_ASSERT(failed);
      EXPECT_NE(failed, asio::error::operation_aborted) << failed.message();
      EXPECT_EQ(co_await client.write(batch), failed);
      char buf[16];
      const auto read = co_await client.read_some(asio::buffer(buf));
      EXPECT_TRUE(read.ec) << "a read after the failure returned bytes";
      client.Close();
      EXPECT_EQ(co_await client.write(batch), failed) << "Close hid the first failure";
    });
  }
}

// The stream in line (on the caller's executor, no thread of its own) and running ahead carry
// the same bytes through the same key updates, and end alike.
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
          KeyUpdates::Watch(client.native_handle(), &updates);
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
          auto reader = [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> got, buf(50000);
            while (got.size() < data.size()) {
              auto r = co_await client.read_some(asio::buffer(buf));
              EXPECT_FALSE(r.ec) << r.ec.message();
              CO_ASSERT(!r.ec && r.n > 0);
              got.insert(got.end(), buf.begin(), buf.begin() + r.n);
            }
            EXPECT_TRUE(got == data) << "the echo differs from what was sent";
          };
          co_await (Echo(*conn.server, data.size(), true) && writer() && reader());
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
struct WriteGate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, entered = false, released = false;

  void Watch(SSL* ssl) {
    SSL_set_msg_callback_arg(ssl, this);
    SSL_set_msg_callback(ssl, [](int write_p, int, int, const void*, std::size_t, SSL*, void* arg) {
      auto* g = static_cast<WriteGate*>(arg);
      std::unique_lock lock(g->mu);
      if (!write_p || !g->armed) return;
      g->armed = false;
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait_for(lock, 10s, [g] { return g->released; });
    });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Running ahead with every plaintext buffer full: a reader that takes them all and waits before
// the stream's thread moves the last one over still gets it, with nothing more on the socket.
TEST_F(TlsByteStreamTest, RunningAheadTheLastBufferReachesAReaderThatWaitsForIt) {
  WriteGate gate;
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = true});
    CO_ASSERT(conn.client);
    auto& client = *conn.client;
    gate.Watch(client.native_handle());
    CO_ASSERT(!(co_await client.write({})));  // starts the stream's thread reading
    // One record per buffer: each is decrypted alone before the next is sent, so the last
    // finds no buffer free and waits on the stream's thread.
    constexpr std::size_t kRecord = 1000, kBuffers = 4;
    const auto data = Pattern(kBuffers * kRecord, 7);
    for (std::size_t i = 0; i < kBuffers; ++i) {
      auto [ec, n] = co_await asio::async_write(
          *conn.server, asio::buffer(data.data() + i * kRecord, kRecord), kUseTuple);
      CO_ASSERT(!ec);
      const bool decrypted = co_await Until([&] { return client.Buffered() == (i + 1) * kRecord; });
      EXPECT_TRUE(decrypted) << "decrypted ahead: " << client.Buffered();
      CO_ASSERT(decrypted);
    }
    // The stream's thread stops in the record of this write; the reader frees buffers meanwhile.
    {
      std::lock_guard lock(gate.mu);
      gate.armed = true;
    }
    const std::uint8_t one = 1;
    std::vector<asio::const_buffer> batch{asio::buffer(&one, 1)};
    CO_ASSERT(!(co_await client.write(batch)));
    const bool held = gate.WaitEntered();
    EXPECT_TRUE(held) << "the write never reached the stream's thread";
    if (!held) gate.Release();
    CO_ASSERT(held);
    std::vector<std::uint8_t> got, buf(64 * 1024);
    bool done = false;
    auto reader = [&]() -> asio::awaitable<void> {
      // The thread goes on once this read waits for the last buffer.
      asio::post(ex, [&] { gate.Release(); });
      while (got.size() < data.size()) {
        auto r = co_await client.read_some(asio::buffer(buf));
        CO_ASSERT(!r.ec && r.n > 0);
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      }
      done = true;
    };
    auto watchdog = [&]() -> asio::awaitable<void> {
      const bool finished = co_await Until([&] { return done; });
      EXPECT_TRUE(finished) << "the reader stalled with " << client.Buffered()
                            << " bytes decrypted and " << got.size() << " of " << data.size()
                            << " read";
      if (!finished) client.Close();
    };
    co_await (reader() && watchdog());
    EXPECT_TRUE(got == data) << "the bytes differ from what was sent";
    client.Close();
  });
}

// A peer on a thread and context of its own, so that it goes on while the client's context is
// stopped, gone, or blocked in the stream's destructor.
class PeerThread {
 public:
  PeerThread() : thread_([this] { io_.run(); }) {}
  ~PeerThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` there and waits for it, for at most `limit`.
  template <typename Body>
  bool Run(Body body, std::chrono::milliseconds limit = 10s) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// The stream's threads alive in this process.
int StreamThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "rr-tls";
  }
  return n;
}

// Bounded wait from a plain thread.
bool Eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  return ready();
}

// A caller waiting on the stream (a read with nothing to read, a write with a full queue) is
// parked on its own context: destroying that context without Close destroys the waiting
// coroutine, and the stream it owns, and the stream's thread never wakes the context after.
TEST_F(TlsByteStreamTest, ACallerWaitingOnTheStreamGoesWithItsContext) {
  struct Case {
    const char* name;
    bool write;            // parked writing, else reading
    bool stream_outlives;  // owned outside the coroutine, so it outlives the context
  };
  const Case cases[] = {
      {"read, owned by the coroutine", false, false},
      {"write, owned by the coroutine", true, false},
      {"read, the stream outlives the context", false, true},
      {"write, the stream outlives the context", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    PeerThread peer;
    auto io = std::make_unique<asio::io_context>();
    auto [a, b] = SocketPair(io->get_executor());
    ASSERT_FALSE(MoveSocket(b, peer.executor()));
    // Goes on the peer's thread, which uses it, before that thread and its context go.
    std::shared_ptr<ServerStream> server(new ServerStream(std::move(b), server_ctx),
                                         [&peer](ServerStream* p) {
                                           peer.Run([p]() -> asio::awaitable<void> {
                                             delete p;
                                             co_return;
                                           });
                                         });
    error_code server_ec;
    std::atomic<bool> server_done{false};
    asio::co_spawn(
        peer.executor(),
        [&]() -> asio::awaitable<void> {
          std::tie(server_ec) =
              co_await server->async_handshake(ssl::stream_base::server, kUseTuple);
          server_done = true;
        },
        asio::detached);

    std::unique_ptr<TlsByteStream> outside;
    bool destroyed = false;  // the coroutine's stream
    bool waiting = false, returned = false;
    const auto big = Pattern(32 * 1024 * 1024);  // far more than the kernel's buffers take
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await TlsByteStream::Handshake(std::move(a), client_ctx, "localhost",
                                                     {.run_ahead = true});
          CO_ASSERT(r);
          struct Owner {
            std::unique_ptr<TlsByteStream> stream;
            bool* destroyed;
            ~Owner() {
              stream.reset();
              *destroyed = true;
            }
          } owner{c.stream_outlives ? nullptr : std::move(*r), &destroyed};
          if (c.stream_outlives) outside = std::move(*r);
          auto& stream = c.stream_outlives ? *outside : *owner.stream;
          waiting = true;
          if (c.write) {
            std::vector<asio::const_buffer> batch{asio::buffer(big)};
            co_await stream.write(batch);
          } else {
            char buf[16];
            co_await stream.read_some(asio::buffer(buf));
          }
          returned = true;
        },
        asio::detached);
    for (int i = 0; i < 5000 && !waiting; ++i) io->run_for(1ms);
    ASSERT_TRUE(waiting);
    for (int i = 0; i < 50; ++i) io->run_for(1ms);  // the write fills what there is to fill
    ASSERT_FALSE(returned);
    ASSERT_TRUE(Eventually([&] { return server_done.load(); }));
    ASSERT_FALSE(server_ec) << server_ec.message();

    io.reset();
    EXPECT_FALSE(returned);
    if (!c.stream_outlives) {
      EXPECT_TRUE(destroyed) << "the waiting coroutine outlived its context";
      EXPECT_EQ(StreamThreads(), 0);
      continue;
    }
    // The stream's thread now meets what would wake the caller: bytes to read, or room in the
    // queue as the peer reads.
    const std::string late = "late";
    std::vector<std::uint8_t> sink(64 * 1024);
    std::size_t drained = 0;
    EXPECT_TRUE(peer.Run([&]() -> asio::awaitable<void> {
      if (!c.write) {
        co_await asio::async_write(*server, asio::buffer(late), kUseTuple);
        co_return;
      }
      while (drained < 8 * TlsByteStream::kWriteAhead) {
        auto [ec, n] = co_await server->async_read_some(asio::buffer(sink), kUseTuple);
        if (ec) break;
        drained += n;
      }
    }));
    if (!c.write) {
      EXPECT_TRUE(Eventually([&] { return outside->Buffered() == late.size(); }));
    } else {
      EXPECT_GE(drained, 8 * TlsByteStream::kWriteAhead);
    }
    outside.reset();
    EXPECT_EQ(StreamThreads(), 0);
  }
}

// Running ahead, a write completes once queued: bytes of every write that completed reach the
// peer even when Close, or the stream's end, follows at once, and only then the close_notify
// (the peer's read ends with eof, not a truncation or a reset). Unread bytes from the peer do
// not turn the close into a reset.
TEST_F(TlsByteStreamTest, WritesThatCompletedReachThePeerBeforeTheCloseNotify) {
  enum End { kClose, kDestroy, kCloseThenDestroy };
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    End end;
    bool small_kernel_buffers;  // so the bytes can only leave while the peer reads
  };
  const std::size_t kFull = TlsByteStream::kWriteAhead - 1;
  const Case cases[] = {
      {"a small write, then Close", {12}, kClose, false},
      {"a full queue, then Close", {kFull}, kClose, false},
      {"a full queue, then the end", {kFull}, kDestroy, false},
      {"a full queue, then Close and the end", {kFull}, kCloseThenDestroy, false},
      // 4 KiB kernel buffers move about 60 KB/s on loopback (delayed acknowledgements): well
      // inside the grace.
      {"small kernel buffers, then the end", {16 * 1024}, kDestroy, true},
      {"many writes, then the end", std::vector<std::size_t>(48, 65536), kDestroy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    PeerThread peer;
    std::vector<std::uint8_t> got;
    error_code end = asio::error::would_block;
    std::atomic<bool> peer_done{false};
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = SocketPair(ex);
      if (c.small_kernel_buffers) {
        a.set_option(asio::socket_base::send_buffer_size(4096));
        b.set_option(asio::socket_base::receive_buffer_size(4096));
      }
      CO_ASSERT(!MoveSocket(b, peer.executor()));
      auto server = std::make_shared<ServerStream>(std::move(b), server_ctx);
      // The peer reads all there is and talks meanwhile (1 MiB the client never reads).
      asio::co_spawn(
          peer.executor(),
          [&, server]() -> asio::awaitable<void> {
            auto [hec] = co_await server->async_handshake(ssl::stream_base::server, kUseTuple);
            if (hec) {
              end = hec;
              peer_done = true;
              co_return;
            }
            auto chatter = std::make_shared<std::vector<std::uint8_t>>(Pattern(1024 * 1024, 4));
            asio::async_write(*server, asio::buffer(*chatter),
                              [server, chatter](error_code, std::size_t) {});
            std::vector<std::uint8_t> buf(64 * 1024);
            for (;;) {
              auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), kUseTuple);
              got.insert(got.end(), buf.begin(), buf.begin() + n);
              if (ec) {
                end = ec;
                break;
              }
            }
            error_code ignored;
            server->lowest_layer().close(ignored);
            peer_done = true;
          },
          asio::detached);

      auto r = co_await TlsByteStream::Handshake(std::move(a), client_ctx, "localhost",
                                                 {.run_ahead = true});
      CO_ASSERT(r);
      auto client = std::move(*r);
      std::uint8_t seed = 1;
      for (std::size_t size : c.writes) {
        const auto data = Pattern(size, seed++);
        std::vector<asio::const_buffer> batch{asio::buffer(data)};
        CO_ASSERT(!(co_await client->write(batch)));
      }
      if (c.end != kDestroy) client->Close();
      if (c.end == kClose) {
        // The stream lives on while the peer reads to its end.
        EXPECT_TRUE(co_await Until([&] { return peer_done.load(); }));
      }
      client.reset();
    });
    ASSERT_TRUE(Eventually([&] { return peer_done.load(); }));
    std::vector<std::uint8_t> want;
    std::uint8_t seed = 1;
    for (std::size_t size : c.writes) {
      const auto data = Pattern(size, seed++);
      want.insert(want.end(), data.begin(), data.end());
    }
    EXPECT_EQ(end, asio::error::eof)
        << end.message() << " after " << got.size() << " of " << want.size() << " bytes";
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  }
}

}  // namespace
}  // namespace rerudad::wsframe
