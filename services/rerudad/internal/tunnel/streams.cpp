// The streams the service opens: OPEN checked, the destination dialed through the guard, bytes
// copied both ways.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "guard/errors.h"
#include "tunnel/manager.h"
#include "tunnel/manager_internal.h"
#include "tunnel/pipe.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"
#include "wsframe/frame_writer.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Reads exactly `out.size()` bytes; "EOF" when nothing came, "unexpected EOF" when some did.
asio::awaitable<corvane::Result<void>> readFull(yamux::Stream& stream, std::span<char> out) {
  // One `read_some` may return fewer bytes than asked for, so the loop goes on from `got` until
  // the span is full. An empty span returns success without reading.
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await stream.read_some(asio::buffer(out.data() + got, out.size() - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return corvane::fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  co_return corvane::Result<void>{};
}

// Reads one length-prefixed message and accepts it only if it is an OPEN. `readFull` counts afresh
// for the body, so a stream that ends right after the prefix also reports "EOF", not "unexpected
// EOF".
asio::awaitable<corvane::Result<tunnelproto::Open>> readOpen(yamux::Stream& stream) {
  std::array<char, 4> prefix{};
  if (auto ok = co_await readFull(stream, prefix); !ok) co_return std::unexpected(ok.error());
  // Big-endian: the bytes 00 00 01 02 give 258. Each char goes through uint8_t first, because a
  // signed char of 0x80 or above would sign-extend and set the higher bits.
  const std::uint32_t length = (std::uint32_t(std::uint8_t(prefix[0])) << 24) |
                               (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                               (std::uint32_t(std::uint8_t(prefix[2])) << 8) |
                               std::uint32_t(std::uint8_t(prefix[3]));
  // The length comes from the peer, so it is bounded before `body` is allocated with it.
  if (length > tunnelproto::kMaxStreamMessage) {
    co_return std::unexpected(
        tunnelproto::ProtocolError(fmt::format("a stream message of {} bytes", length)));
  }
  std::string body(length, '\0');
  if (auto ok = co_await readFull(stream, body); !ok) co_return std::unexpected(ok.error());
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
  // An encoding error is passed on as the result and nothing is written, so callers can hand over
  // what EncodeMessage returned unchecked.
  if (!bytes) co_return std::unexpected(bytes.error());
  wsframe::frameWriter writer(stream);
  co_return (co_await writer.Write(asio::buffer(*bytes))).status;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

// `serveStream` has many early returns; closing the write side here covers all of them, after any
// refusal has been written.
asio::awaitable<void> Manager::handleStream(std::shared_ptr<yamux::Stream> stream) {
  co_await serveStream(stream);
  co_await stream->CloseWrite();
}

asio::awaitable<void> Manager::serveStream(const std::shared_ptr<yamux::Stream>& stream) {
  // The deadline covers prefix and body together, so a peer that opens a stream and sends nothing
  // cannot hold it for longer than OpenTimeout.
  stream->SetReadDeadline(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.OpenTimeout));
  auto open = co_await readOpen(*stream);
  if (!open) {
    // No refusal message is sent here, since no valid OPEN was read; the stream just ends after
    // the audit line.
    cfg_.Audit.Warn("stream refused", {{"kind", "stream"},
                                       {"allowed", false},
                                       {"reason", "malformed open: " + open.error().message}});
    co_return;
  }
  // Lifts the deadline set for OPEN, which would otherwise also cut off reads during the copy.
  stream->SetReadDeadline(yamux::Stream::TimePoint::max());
  const std::string& spec = open->route;
  auto route = lookup(spec);
  if (!route) {
    co_await refuse(stream, spec, "", "not_declared", "route is not one this Rerudad declared");
    co_return;
  }
  const policy::Remote& remote = route->remote;
  const std::string destination = policy::Destination(remote);
  // Control and gateway routes skip the ALLOWED_DESTINATIONS check; other routes are checked again
  // for each stream.
  if (!remote.control && !remote.gateway &&
      !policy::DestinationAllowed(remote.host, remote.port, cfg_.Ceiling.allowed)) {
    co_await refuse(stream, spec, destination, "not_allowed",
                    "destination not in ALLOWED_DESTINATIONS");
    co_return;
  }
  // `fetch_add` returns the count before this stream: kStreamsPerRoute - 1 takes the last place,
  // kStreamsPerRoute is refused. The refused stream gives its own increment back, because
  // `Release` does not exist yet.
  if (route->open.fetch_add(1) >= kStreamsPerRoute) {
    route->open.fetch_sub(1);
    co_await refuse(stream, spec, destination, "too_many_streams",
                    "too many open streams on this route");
    co_return;
  }
  // Gives the place back on every exit from here on, and holds the route alive until then.
  struct Release {
    std::shared_ptr<Route> route;
    ~Release() { route->open.fetch_sub(1); }
  } release{route};

  // A placeholder error, since a socket cannot be built without an executor; each branch below
  // overwrites it.
  corvane::Result<tcp::socket> dialed = std::unexpected(corvane::Error());
  // A control route is dialed straight to its address, without the configured Dialer. A host that
  // does not parse as an address becomes a Forbidden error and is thus reported as "blocked".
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
  // The peer must see OPENED before any destination bytes, so it is written before `pipe` starts.
  // If the write fails, returning closes the socket and frees the place.
  if (!co_await writeBytes(stream, opened)) co_return;
  boost::system::error_code ec;
  // The error_code overload does not throw if the destination has already disconnected; the audit
  // line then carries an empty address.
  const auto peer = dialed->remote_endpoint(ec);
  cfg_.Audit.Info("stream", {{"kind", "stream"},
                             {"route", spec},
                             {"destination", destination},
                             {"address", ec ? std::string() : endpointText(peer)},
                             {"allowed", true}});
  co_await pipe(route, stream, std::move(*dialed));
}

// The peer gets only `reason`; `detail` goes to the audit log alone. The result of the write is
// ignored, as the stream is finished either way.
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
  const auto ex = co_await asio::this_coro::executor;
  // Without worker threads the copies run on the session's thread, as they did before.
  const bool first = workers_->Running() == 0 && !workers_->StartError();
  auto worker = workers_->Next(ex);
  if (first && workers_->StartError()) {
    cfg_.Audit.Warn(
        "the tunnel copies streams on fewer threads than it wanted",
        {{"error", *workers_->StartError()}, {"workers", std::uint64_t(workers_->Running())}});
  }
  auto copy = Pipe::Make(std::move(stream), std::move(socket), ex, worker, chunkBudget_);
  // The id lets each copy remove only its own hook. The hook shares ownership of the pipe, so
  // `copy` stays alive until it is erased.
  const auto hook = route->next_hook++;
  route->hooks.emplace(hook, [copy] { copy->Abort(); });
  struct Unhook {
    std::shared_ptr<Route> route;
    std::uint64_t id;
    ~Unhook() { route->hooks.erase(id); }
  } unhook{route, hook};
  // The route may have been withdrawn while OPENED was being written, after `serveStream` checked
  // and before this hook existed; without this line the copy would miss the withdrawal.
  if (route->cancelled) copy->Abort();
  co_await copy->Run();
}

}  // namespace rerudad::tunnel
