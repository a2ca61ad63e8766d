#pragma once
// The tunnel `Manager` keeps this Rerudad signed in to the Corvane service and serves its routes.
//
// It dials the tunnel endpoint (dial.h), signs in (sign_in.h), runs the multiplexer in the client
// role over the WebSocket, opens the control stream, declares the route list that `Apply` set and
// serves every stream the service opens: the stream's OPEN is checked against the routes, the
// allowed destinations and a limit of 256 open streams per route, the destination is dialed
// through the guard, and bytes are copied both ways. When a session ends it logs why and dials
// again after a back-off (1 s doubling to 10 s; at least 30 s after a rejection). Nothing is
// dialed before the first `Apply` that admits a route.
//
// Thread-safety: `Apply`, `Refused` and `Close` may be called from any thread except the
// Manager's own (the one its sessions run on). Every session, stream and timer runs on one
// internal thread; each destination's socket and its copies run on one of a few worker threads
// (workers.h, pipe.h). The Manager's lock is never held while waiting or logging.

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "policy/policy.h"
#include "tunnel/backoff.h"
#include "tunnel/chunk_budget.h"
#include "tunnel/config.h"
#include "tunnel/workers.h"
#include "tunnelproto/stream_message.h"
#include "wsframe/ws_client.h"
#include "yamux/stream.h"

namespace rerudad::tunnel {

struct ApplyResult {
  std::vector<std::string> held;         // declared, and the service's answer holds them
  std::vector<std::string> pending;      // admitted, no answer for this list yet
  std::vector<policy::Refusal> refused;  // by admission first, then by the service
};

// Largest DECLARE body; an admitted list that would not fit is cut there and the rest refused.
inline constexpr std::string_view kTooManyRoutesReason =
    "the route list is larger than one declaration carries (65536 bytes)";

class Manager {
 public:
  explicit Manager(Config cfg);
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Admits `specs` against the ceiling, replaces the route set (streams of withdrawn routes end
  // at once), starts the session loop on the first non-empty admission, asks for a declaration
  // and waits up to 5 s for the service's answer while a session is signed in. Logs "policy".
  ApplyResult Apply(const std::vector<std::string>& specs);

  // The service's last refusals (spec -> reason), restricted to specs that are still routes.
  std::map<std::string, std::string> Refused() const;

  // Withdraws every route, ends the session (GO_AWAY, then closed within about 1 s) and waits for
  // the run loop to end. A closed Manager never dials again. Idempotent.
  void Close();

  // True while a session has its control stream open.
  bool SignedIn() const;

  struct Route;
  struct Live;

 private:
  friend struct ManagerAccess;

  // Run-loop side (on the Manager's thread).
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<corvane::Error> connectOnce();
  boost::asio::awaitable<corvane::Error> session(std::shared_ptr<wsframe::WsClient> ws);
  boost::asio::awaitable<bool> sleep(std::chrono::nanoseconds d);
  void cancelRun();
  void closeSession(const std::shared_ptr<Live>& live);
  void setSignedIn(bool v);
  corvane::Error sessionEnded(const Live& live);
  boost::asio::awaitable<void> readControl(std::shared_ptr<Live> live);
  boost::asio::awaitable<bool> onControl(const std::shared_ptr<Live>& live,
                                         const tunnelproto::Message& message);
  boost::asio::awaitable<void> watchWallClock(std::shared_ptr<Live> live);
  boost::asio::awaitable<void> declareLoop(std::shared_ptr<Live> live);
  boost::asio::awaitable<void> acceptStreams(std::shared_ptr<Live> live);

  // Route half.
  std::pair<std::vector<std::string>, std::uint64_t> declaration() const;
  std::uint64_t currentGeneration() const;
  void recordAnswer(std::uint64_t generation, std::map<std::string, std::string> refused);
  std::chrono::nanoseconds backOffRefusals();
  std::shared_ptr<Route> lookup(const std::string& spec) const;
  void cancelRoute(const std::shared_ptr<Route>& route);
  boost::asio::awaitable<void> handleStream(std::shared_ptr<yamux::Stream> stream);
  boost::asio::awaitable<void> serveStream(const std::shared_ptr<yamux::Stream>& stream);
  boost::asio::awaitable<void> refuse(std::shared_ptr<yamux::Stream> stream, std::string spec,
                                      std::string destination, std::string reason,
                                      std::string detail);
  boost::asio::awaitable<void> pipe(std::shared_ptr<Route> route,
                                    std::shared_ptr<yamux::Stream> stream,
                                    boost::asio::ip::tcp::socket socket);

  const Config cfg_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<Workers> workers_;  // the destinations' sockets and copies
  // Large read chunks of all streams together: a lone stream gets them, many share them.
  std::shared_ptr<ChunkBudget> chunkBudget_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<corvane::Error> tls_error_;

  mutable std::mutex mu_;
  std::condition_variable answered_cv_;
  std::map<std::string, std::shared_ptr<Route>> routes_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> refused_;
  std::uint64_t generation_ = 0;
  std::uint64_t answered_ = 0;
  bool signed_in_ = false;
  bool closed_ = false;
  bool started_ = false;
  std::thread thread_;
  std::promise<void> done_;
  std::once_flag close_once_;

  // Owned by the Manager's thread.
  bool cancelled_ = false;
  bool changed_ = false;  // the route list changed since the declaration loop last looked
  std::shared_ptr<Live> live_;
  std::function<void()> abort_dial_;
  boost::asio::steady_timer* sleep_timer_ = nullptr;
  bool keyExplained_ = false;
  RefusedBackoff refusedWait_;
  struct RefusalLog {
    std::string reason;
    std::chrono::nanoseconds wait{0};
  };
  std::map<std::string, RefusalLog> logged_;
};

std::unique_ptr<Manager> NewManager(Config cfg);

}  // namespace rerudad::tunnel
