#pragma once
// The fixture of the TLS byte stream tests: a test CA, server and client contexts as the
// tunnel makes them, and a client connected to an asio ssl::stream server; the two sides of a
// byte-exact echo through it.

#include "wsframe/tls_byte_stream.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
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

namespace rerudad::wsframe::tls_testing {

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

  // As the tunnel's context: verify_peer against one CA file, TLS 1.2 at least, prepared for
  // split directions unless told otherwise.
  static ssl::context ClientContext(const char* ca = "ca.pem", bool prepared = true) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    ctx.load_verify_file(File(ca));
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (prepared) TlsByteStream::PrepareForSplit(ctx);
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

  inline static corvane::testing::TempDir* dir_ = nullptr;
};

// Waits until `ready` holds, looking every millisecond for at most 5 s.
inline asio::awaitable<bool> Until(const std::function<bool()>& ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000 && !ready(); ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(kUseTuple);
  }
  co_return ready();
}

// The server's side of an echo: sends back the `total` bytes it reads, as they come. Every
// `every` bytes (0: never) it asks for new keys; with `tickets`, every other time it sends a
// session ticket instead (OpenSSL takes one of them at a time).
inline asio::awaitable<void> ServeEcho(ServerStream& server, std::size_t total, std::size_t every,
                                       bool tickets = false) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t done = 0, since = 0, round = 0;
  while (done < total) {
    auto [rec, n] = co_await server.async_read_some(asio::buffer(buf), kUseTuple);
    CO_ASSERT(!rec);
    if (every > 0 && (since += n) >= every) {
      since = 0;
      if (!tickets || round++ % 2 == 0) {
        CO_ASSERT(SSL_key_update(server.native_handle(), SSL_KEY_UPDATE_REQUESTED) == 1);
      } else {
        CO_ASSERT(SSL_new_session_ticket(server.native_handle()) == 1);
      }
    }
    auto [wec, w] = co_await asio::async_write(server, asio::buffer(buf.data(), n), kUseTuple);
    CO_ASSERT(!wec);
    done += n;
  }
}

// The client's side of it: reads until `data.size()` bytes came, asking for `read_sizes` bytes
// in turn; what came must be `data` to the byte.
inline asio::awaitable<void> ReadEcho(TlsByteStream& client, const std::vector<std::uint8_t>& data,
                                      std::vector<std::size_t> read_sizes) {
  std::vector<std::uint8_t> got, buf(*std::max_element(read_sizes.begin(), read_sizes.end()));
  got.reserve(data.size());
  for (std::size_t round = 0; got.size() < data.size(); ++round) {
    auto r =
        co_await client.read_some(asio::buffer(buf.data(), read_sizes[round % read_sizes.size()]));
    EXPECT_FALSE(r.ec) << r.ec.message();
    CO_ASSERT(!r.ec && r.n > 0);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  }
  EXPECT_TRUE(got == data) << "the echo differs from what was sent";
}

}  // namespace rerudad::wsframe::tls_testing
