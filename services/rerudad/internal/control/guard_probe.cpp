/*
 * Lets blocking code use the coroutine-based dialer: each resolve or dial starts its own event
 * loop, runs one operation on it and returns the result, while refusal calls the dialer directly.
 */
#include "control/guard_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace rerudad::control {
namespace {

template <typename T>
corvane::Result<T> runHere(boost::asio::awaitable<corvane::Result<T>> op) {
  boost::asio::io_context ctx;
  std::optional<corvane::Result<T>> out;
  // The completion handler drops an exception thrown by op, so out stays empty and the call ends
  // in the error below.
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      [](std::exception_ptr) {});
  ctx.run();
  if (!out) return corvane::fail("the guarded dialer failed unexpectedly");
  return std::move(*out);
}

}  // namespace

RouteProbe GuardProbe(std::shared_ptr<const guard::Dialer> dialer) {
  RouteProbe probe;
  probe.resolve = [dialer](const std::string& host) { return runHere(dialer->Resolve(host)); };
  probe.dial = [dialer](const guard::Address& address, std::uint16_t port,
                        std::chrono::nanoseconds limit) -> corvane::Result<void> {
    auto socket = runHere(dialer->DialChecked(address, port, limit));
    if (!socket) return corvane::fail(socket.error());
    // Only whether the dial succeeds matters, so the socket is closed at once and a close error
    // does not change the answer.
    boost::system::error_code ignored;
    socket->close(ignored);
    return {};
  };
  probe.refusal = [dialer](const guard::Address& address, std::uint16_t port) {
    return dialer->Refusal(address, port);
  };
  return probe;
}

}  // namespace rerudad::control
