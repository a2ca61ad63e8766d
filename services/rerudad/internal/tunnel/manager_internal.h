#pragma once
// The records the Manager's files share: one route and one live session. Not a public header.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "policy/policy.h"
#include "tunnel/manager.h"
#include "wsframe/ws_conn.h"
#include "yamux/session.h"
#include "yamux/signal.h"

namespace rerudad::tunnel {

inline constexpr int kStreamsPerRoute = 256;

struct Manager::Route {
  policy::Remote remote;
  std::atomic<int> open{0};  // streams being served; at most kStreamsPerRoute

  // On the Manager's thread only: set when the route is withdrawn, and the aborts of its streams.
  bool cancelled = false;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t next_hook = 0;
};

struct Manager::Live {
  std::shared_ptr<yamux::Session> session;
  std::shared_ptr<yamux::Stream> control;
  wsframe::wsConn* conn = nullptr;  // owned by the session
  std::string ending;               // the reason of the last GOAWAY

  // The answers channel (capacity 1): a DECLARED's refusals, waiting for the declaration loop.
  std::optional<std::map<std::string, std::string>> answer;
  yamux::detail::Signal wake;  // the declaration loop's: answer, change, end
  yamux::detail::Signal room;  // the control reader's: the answer was taken, or the end
  bool control_done = false;
  yamux::detail::Signal control_ended;
};

}  // namespace rerudad::tunnel
