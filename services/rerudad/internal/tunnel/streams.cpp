// The streams the service opens: OPEN checked, the destination dialed through the guard, bytes
// copied both ways.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "guard/errors.h"
#include "tunnel/manager.h"
#include "tunnel/manager_internal.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"
#include "wsframe/frame_writer.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kPiece = 32768;
// Read-ahead of the destination: chunks in flight per stream and the size of each (one DATA
// frame's payload at most). Larger chunks cost more peak memory with many streams than they
// gained on the benchmark.
constexpr std::size_t kSlots = 2;
constexpr std::size_t kSlotBytes = kPiece;
using Chunks = asio::experimental::channel<void(boost::system::error_code, std::size_t)>;

// Runs the writer; when writing into the stream failed, half-closes and aborts at once (as the
// copy does at its end), so that a reader blocked on a quiet destination ends too.
template <class Abort>
asio::awaitable<void> writer_done(asio::awaitable<void> writer,
                                  std::shared_ptr<yamux::Stream> stream, const bool& write_failed,
                                  Abort abort) {
  co_await std::move(writer);
  if (!write_failed) co_return;
  co_await stream->close_write();
  abort();
}

// Reads exactly `out.size()` bytes; "EOF" when nothing came, "unexpected EOF" when some did.
asio::awaitable<corvane::Result<void>> read_full(yamux::Stream& stream, std::span<char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(asio::buffer(out.data() + got, out.size() - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return corvane::fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  co_return corvane::Result<void>{};
}

asio::awaitable<corvane::Result<tunnelproto::Open>> readOpen(yamux::Stream& stream) {
  std::array<char, 4> prefix{};
  if (auto ok = co_await read_full(stream, prefix); !ok) co_return std::unexpected(ok.error());
  const std::uint32_t length = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                               (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                               (std::uint32_t(std::uint8_t(prefix[2])) << 8) |
                               std::uint32_t(std::uint8_t(prefix[3]));
  if (length > tunnelproto::kMaxStreamMessage) {
    co_return std::unexpected(
        tunnelproto::ProtocolError(fmt::format("a stream message of {} bytes", length)));
  }
  std::string body(length, '\0');
  if (auto ok = co_await read_full(stream, body); !ok) co_return std::unexpected(ok.error());
  auto message = tunnelproto::DecodeMessage(body);
  if (!message) co_return std::unexpected(message.error());
  auto* open = std::get_if<tunnelproto::Open>(&*message);
  if (open == nullptr) {
    co_return std::unexpected(tunnelproto::ProtocolError(
        fmt::format("the first message is {}, not open", tunnelproto::RecordName(*message))));
  }
  co_return *open;
}

// Messages are encoded before any co_await: GCC 12 mishandles a variant that crosses one.
asio::awaitable<corvane::Result<void>> writeBytes(const std::shared_ptr<yamux::Stream>& stream,
                                                  const corvane::Result<std::string>& bytes) {
  if (!bytes) co_return std::unexpected(bytes.error());
  wsframe::frameWriter writer(stream);
  co_return (co_await writer.write(asio::buffer(*bytes))).status;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

asio::awaitable<void> Manager::handleStream(std::shared_ptr<yamux::Stream> stream) {
  co_await serveStream(stream);
  co_await stream->close_write();
}

asio::awaitable<void> Manager::serveStream(const std::shared_ptr<yamux::Stream>& stream) {
  stream->set_read_deadline(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.OpenTimeout));
  auto open = co_await readOpen(*stream);
  if (!open) {
    cfg_.Audit.Warn("stream refused", {{"kind", "stream"},
                                       {"allowed", false},
                                       {"reason", "malformed open: " + open.error().message}});
    co_return;
  }
  stream->set_read_deadline(yamux::Stream::TimePoint::max());
  const std::string& spec = open->route;
  auto route = lookup(spec);
  if (!route) {
    co_await refuse(stream, spec, "", "not_declared", "route is not one this Rerudad declared");
    co_return;
  }
  const policy::Remote& remote = route->remote;
  const std::string destination = policy::Destination(remote);
  if (!remote.control && !remote.gateway &&
      !policy::DestinationAllowed(remote.host, remote.port, cfg_.Ceiling.allowed)) {
    co_await refuse(stream, spec, destination, "not_allowed",
                    "destination not in ALLOWED_DESTINATIONS");
    co_return;
  }
  if (route->open.fetch_add(1) >= kStreamsPerRoute) {
    route->open.fetch_sub(1);
    co_await refuse(stream, spec, destination, "too_many_streams",
                    "too many open streams on this route");
    co_return;
  }
  struct Release {
    std::shared_ptr<Route> route;
    ~Release() { route->open.fetch_sub(1); }
  } release{route};

  corvane::Result<tcp::socket> dialed = std::unexpected(corvane::Error());
  if (remote.control) {
    auto address = guard::ParseAddr(remote.host);
    if (!address) {
      dialed = std::unexpected(
          guard::Forbidden(fmt::format("control route {} does not name an address", spec)));
    } else {
      dialed = co_await guard::DialAddr(*address, remote.port, guard::kDialTimeout);
    }
  } else {
    dialed = co_await cfg_.Dialer->Dial(remote.host, remote.port);
  }
  if (!dialed) {
    co_await refuse(stream, spec, destination,
                    guard::IsForbidden(dialed.error()) ? "blocked" : "dial_failed",
                    dialed.error().message);
    co_return;
  }
  if (route->cancelled) {
    // The dial belonged to the route; withdrawn meanwhile, it failed as far as the service knows.
    co_await refuse(stream, spec, destination, "dial_failed",
                    "the route was withdrawn while its destination was dialed");
    co_return;
  }
  const auto opened = tunnelproto::EncodeMessage(tunnelproto::Opened{});
  if (!co_await writeBytes(stream, opened)) co_return;
  boost::system::error_code ec;
  const auto peer = dialed->remote_endpoint(ec);
  cfg_.Audit.Info("stream", {{"kind", "stream"},
                             {"route", spec},
                             {"destination", destination},
                             {"address", ec ? std::string() : endpoint_text(peer)},
                             {"allowed", true}});
  co_await pipe(route, stream, std::move(*dialed));
}

asio::awaitable<void> Manager::refuse(std::shared_ptr<yamux::Stream> stream, std::string spec,
                                      std::string destination, std::string reason,
                                      std::string detail) {
  cfg_.Audit.Warn("stream refused", {{"kind", "stream"},
                                     {"route", spec},
                                     {"destination", destination},
                                     {"allowed", false},
                                     {"reason", reason},
                                     {"detail", detail}});
  const auto refused = tunnelproto::EncodeMessage(tunnelproto::StreamRefused{reason});
  co_await writeBytes(stream, refused);
}

asio::awaitable<void> Manager::pipe(std::shared_ptr<Route> route,
                                    std::shared_ptr<yamux::Stream> stream, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  auto dest = std::make_shared<tcp::socket>(std::move(socket));
  const auto ex = co_await asio::this_coro::executor;
  // Ends both directions: the destination is closed and the stream closed (FIN, not a reset, so
  // what was already written still reaches the service); a blocked read returns at once.
  auto abort = [dest, stream, ex] {
    boost::system::error_code ignored;
    dest->close(ignored);
    asio::co_spawn(
        ex, [stream]() -> asio::awaitable<void> { co_await stream->close_write(); },
        asio::detached);
    stream->set_read_deadline(std::chrono::steady_clock::now());
  };
  const auto hook = route->next_hook++;
  route->hooks.emplace(hook, abort);
  struct Unhook {
    std::shared_ptr<Route> route;
    std::uint64_t id;
    ~Unhook() { route->hooks.erase(id); }
  } unhook{route, hook};
  if (route->cancelled) abort();

  // Destination to service: a reader reads the next chunk while the writer sends the one before,
  // so the destination socket is read again while a chunk waits for the tunnel.
  auto to_service = [dest, stream, abort]() -> asio::awaitable<void> {
    const auto exec = co_await asio::this_coro::executor;
    auto storage = std::make_unique_for_overwrite<char[]>(kSlots * kSlotBytes);
    // Messages carry (the read's error, slot << 32 | bytes read); each slot is in one place.
    Chunks filled(exec, kSlots), empty(exec, kSlots);
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      empty.try_send(boost::system::error_code{}, slot << 32);
    }
    bool failed = false, write_failed = false;
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [closed, message] = co_await empty.async_receive(use_tuple);
        if (closed) co_return;  // the writer gave up
        const std::size_t slot = message >> 32;
        auto [ec, n] = co_await dest->async_read_some(
            asio::buffer(storage.get() + slot * kSlotBytes, kSlotBytes), use_tuple);
        filled.try_send(ec, slot << 32 | n);
        if (ec) co_return;
      }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, message] = co_await filled.async_receive(use_tuple);
        const std::size_t slot = message >> 32, n = message & 0xffffffffu;
        if (n > 0) {
          auto w = co_await stream->write(asio::buffer(storage.get() + slot * kSlotBytes, n));
          if (!w) {
            failed = write_failed = true;
            break;
          }
        }
        if (ec) {
          failed = ec != asio::error::eof;
          break;
        }
        empty.try_send(boost::system::error_code{}, slot << 32);
      }
      empty.close();
    };
    co_await (reader() && writer_done(writer(), stream, write_failed, abort));
    co_await stream->close_write();
    if (failed) abort();
  };
  auto to_destination = [dest, stream, abort]() -> asio::awaitable<void> {
    std::vector<char> buf(kPiece);
    for (;;) {
      auto n = co_await stream->read_some(asio::buffer(buf));
      if (!n) {
        abort();
        co_return;
      }
      if (*n == 0) {
        boost::system::error_code ignored;
        dest->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [ec, written] =
          co_await asio::async_write(*dest, asio::buffer(buf.data(), *n), use_tuple);
      if (ec) {
        abort();
        co_return;
      }
    }
  };
  co_await (to_service() && to_destination());
}

}  // namespace rerudad::tunnel
