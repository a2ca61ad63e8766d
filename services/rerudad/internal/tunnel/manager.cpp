/*
 * Keeps one tunnel session going at a time: a loop dials, signs in, runs yamux over the WebSocket
 * until the session ends, then waits and starts again. The coroutines of a session share one Live
 * record and end each other by closing the session, which their waits or their next check then
 * notice. Close comes from another thread, so it changes what mu_ guards and posts the rest to
 * ioc_, whose thread owns the cancel flag, the live session and the abort hook. Teardown must
 * cancel, wait for the loop, then stop the contexts.
 */
#include "tunnel/manager.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/dial.h"
#include "tunnel/errors.h"
#include "tunnel/manager_internal.h"
#include "tunnel/pipe.h"
#include "tunnel/sign_in.h"
#include "tunnel/yamux_config.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/message_reader.h"
#include "yamux/errors.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// A wait's error comes back as a value instead of being thrown, so a cancelled timer resumes its
// coroutine in the normal way.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kKeyExplanation =
    "Corvane refused this Rerudad's tunnel key: RERUDAD_TUNNEL_KEY (on a self-hosted Corvane, the "
    "key in RERUDAD_TUNNEL_AUTH) is not the key Corvane last issued this Rerudad, because a newer "
    "one was issued or it was revoked, or RERUDAD_SLOT is not this Rerudad's slot. Issue a new key "
    "on Corvane's Rerudads page (Install, then New tunnel key), set RERUDAD_TUNNEL_KEY to it and "
    "restart the Rerudad; retrying meanwhile";

// Bytes of large read chunks beyond the small ones, for all streams together: one busy stream's
// worth (both its slots large). A lone stream is where large chunks pay, with a quarter of the
// hand-overs per byte; with many streams the session thread is the limit, and every large chunk
// they held was peak memory (with 64 streams a 1 MiB budget stayed full, 1.5 MiB of chunks).
constexpr std::size_t kLargeChunkBudget = Pipe::kSlots * (Pipe::kLargeChunk - Pipe::kSmallChunk);

}  // namespace

Manager::Manager(Config cfg)
    : cfg_(std::move(cfg)),
      ioc_(std::make_unique<asio::io_context>(1)),
      workers_(std::make_unique<Workers>(Workers::DefaultCount())),
      chunkBudget_(std::make_shared<ChunkBudget>(kLargeChunkBudget)),
      refusedWait_(cfg_.RefusedRetry, cfg_.RefusedMaxRetry, cfg_.MaxRetry) {
  auto tls = TlsContext(cfg_.CAFile);
  if (tls) {
    tls_ = *tls;
  } else {
    // Reported by every dial, so the run loop logs it and keeps its back-off.
    tls_error_ = tls.error();
  }
}

std::unique_ptr<Manager> NewManager(Config cfg) {
  return std::make_unique<Manager>(std::move(cfg));
}

Manager::~Manager() {
  // Once this returns, a session thread that was running has been joined, so no handler runs on
  // ioc_ while the contexts below are destroyed.
  Close();
  // Coroutine frames still parked on the contexts refer to members; drop them first, the
  // workers' before the session's, whose sockets and timers theirs may still hold.
  workers_.reset();
  ioc_.reset();
}

bool Manager::SignedIn() const {
  std::lock_guard lock(mu_);
  return signed_in_;
}

// A second caller blocks until the first has finished, then returns. It must not be called on the
// Manager's own thread: the wait for done_ would block the very loop that sets it.
void Manager::Close() {
  std::call_once(close_once_, [this] {
    std::vector<std::shared_ptr<Route>> withdrawn;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [spec, route] : routes_) withdrawn.push_back(route);
      routes_.clear();
      order_.clear();
      started = started_;
    }
    answered_cv_.notify_all();
    // Without a running loop nothing would ever set done_, and the wait below would hang.
    if (!started) return;
    for (auto& route : withdrawn) cancelRoute(route);
    asio::post(*ioc_, [this] { cancelRun(); });
    // run() sets done_ as its last step. Stopping ioc_ any earlier could leave the loop suspended
    // for good, and this wait with it.
    done_.get_future().wait();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    workers_->Stop();
  });
}

// The loop can be parked in three places, and each has its own wake-up: the back-off sleep, the
// dial or sign-in, and a live session. The flag is set first so that whatever resumes sees it and
// does not start another attempt.
void Manager::cancelRun() {
  cancelled_ = true;
  if (sleep_timer_ != nullptr) sleep_timer_->cancel();
  if (abort_dial_) abort_dial_();
  if (live_) closeSession(live_);
}

// Does nothing for a session already closed. Otherwise both the GO_AWAY coroutine and the timer
// end in Close, so whichever comes first ends the session and the other's call comes on top of it.
void Manager::closeSession(const std::shared_ptr<Live>& live) {
  auto session = live->session;
  if (!session || session->IsClosed()) return;
  auto ex = session->Executor();
  // GO_AWAY tells the service no new streams are coming; it gets at most a second.
  asio::co_spawn(
      ex,
      [session]() -> asio::awaitable<void> {
        co_await session->GoAway();
        session->Close();
      },
      asio::detached);
  // The handler owns its timer. Were the timer destroyed when this function returns, the wait
  // would be cancelled and its handler would close the session at once, without giving the GO_AWAY
  // its second.
  auto timer = std::make_shared<asio::steady_timer>(ex, 1s);
  timer->async_wait([timer, session](boost::system::error_code) { session->Close(); });
}

void Manager::setSignedIn(bool v) {
  {
    std::lock_guard lock(mu_);
    signed_in_ = v;
  }
  // Without a session no answer can come, so threads waiting for one are woken instead of sitting
  // out their timeout.
  if (!v) answered_cv_.notify_all();
}

// Returns false when the Manager was cancelled before or during the wait. The flag decides, not
// the wait's error. sleep_timer_ points into this coroutine's frame, so it is cleared before the
// frame ends.
asio::awaitable<bool> Manager::sleep(std::chrono::nanoseconds d) {
  if (cancelled_) co_return false;
  asio::steady_timer timer(*ioc_, d);
  sleep_timer_ = &timer;
  co_await timer.async_wait(kUseTuple);
  sleep_timer_ = nullptr;
  co_return !cancelled_;
}

asio::awaitable<void> Manager::run() {
  SessionBackoff backoff(cfg_.MinRetry, cfg_.MaxRetry, cfg_.RejectedRetry);
  while (!cancelled_) {
    const auto start = cfg_.Clock->now();
    corvane::Error err = co_await connectOnce();
    if (cancelled_) break;
    // Logged once per run of refusals. A session ended by key_rotated also arrives here as
    // errKeyRefused: that logs the explanation, the refused redials after it log only the warning
    // below, and the next successful sign-in arms it again.
    if (IsKind(err, errKeyRefused) && !keyExplained_) {
      keyExplained_ = true;
      cfg_.Audit.Error(kKeyExplanation, {{"error", err.message}});
    }
    // The time passed on covers the whole attempt, dial and sign-in included, not just the
    // signed-in part.
    const auto wait = backoff.Next(cfg_.Clock->now() - start, rejected(err));
    cfg_.Audit.Log(
        IsKind(err, errEndpointUnproven) ? logging::Level::kError : logging::Level::kWarn,
        "tunnel session ended; reconnecting", {{"error", err.message}, {"retry_in", wait}});
    if (!co_await sleep(wait)) break;
  }
  done_.set_value();
}

// One attempt from dial to session end. It has no success value: even a long, healthy session
// returns the error that says why it ended.
asio::awaitable<corvane::Error> Manager::connectOnce() {
  if (tls_error_) co_return *tls_error_;
  auto dialed = co_await dial(cfg_, *tls_, abort_dial_);
  if (!dialed) co_return dialed.error();
  co_return co_await session(std::move(*dialed));
}

asio::awaitable<corvane::Error> Manager::session(std::shared_ptr<wsframe::WsClient> ws) {
  auto close_raw = [ws] { ws->CloseNow(); };
  // Replaces the dial's abort hook, so a cancel during sign-in closes the socket. It is cleared
  // afterwards, when live_ takes over as the way to cancel.
  abort_dial_ = close_raw;
  SignInInputs in{cfg_.Key, cfg_.Slot, cfg_.Version, cfg_.SignInTimeout};
  auto session_id = co_await signIn(*ws, in);
  abort_dial_ = nullptr;
  if (!session_id || cancelled_) {
    close_raw();
    co_return session_id ? corvane::Error("tunnel session closed") : session_id.error();
  }

  auto conn = wsframe::newWSConn(std::move(ws));
  const auto ycfg = yamuxConfig(cfg_.KeepAlive);
  if (auto ok = yamux::Validate(ycfg); !ok) {
    conn->close();
    co_return ok.error().with_context("yamux");
  }
  auto live = std::make_shared<Live>();
  // A borrowed pointer, taken before ownership of the connection moves into the yamux session;
  // sessionEnded uses it to ask why the connection failed.
  live->conn = conn.get();
  auto started = yamux::Session::Start(std::move(conn), yamux::Role::kClient, ycfg);
  if (!started) co_return started.error().with_context("yamux");
  live->session = *started;
  live_ = live;
  // Closes the session on every way out from here, the early returns included, and clears live_
  // only if it still names this session.
  struct EndSession {
    Manager* m;
    std::shared_ptr<Live> live;
    ~EndSession() {
      live->session->Close();
      if (m->live_ == live) m->live_.reset();
    }
  } end_session{this, live};
  if (cancelled_) closeSession(live);

  auto control = co_await live->session->Open();
  if (!control) {
    // A connection that failed the moment the session started (its first bytes were already
    // read with WELCOME) has closed the session: its own error is the reason, not the open's.
    if (live->session->IsClosed() && live->conn->Cause()) co_return sessionEnded(*live);
    co_return control.error().with_context("open the control stream");
  }
  live->control = *control;
  keyExplained_ = false;
  setSignedIn(true);
  cfg_.Audit.Info("signed in to Corvane", {{"session_id", *session_id},
                                           {"slot", cfg_.Slot},
                                           {"protocol", tunnelproto::kProtocolVersion},
                                           {"endpoint", cfg_.Endpoint}});

  auto ex = live->session->Executor();
  // These coroutines are detached and may outlast this frame, so each takes its own reference to
  // the record.
  asio::co_spawn(ex, readControl(live), asio::detached);
  asio::co_spawn(ex, acceptStreams(live), asio::detached);
  asio::co_spawn(ex, watchWallClock(live), asio::detached);
  asio::co_spawn(
      ex,
      [live]() -> asio::awaitable<void> {
        // A closed session brings no further messages, so coroutines parked on these conditions
        // must be woken to see that it is over; onControl waiting for room is one.
        co_await live->session->WaitClosed();
        live->wake.notify_all();
        live->room.notify_all();
      },
      asio::detached);
  co_await declareLoop(live);
  // Closing makes readControl's read end, and it then sets control_done. The wait for that matters
  // because readControl records live->ending, which sessionEnded reads below.
  live->session->Close();
  // A GOAWAY that arrived just before the end is still in the control stream's buffer.
  while (!live->control_done) co_await live->control_ended.wait();
  setSignedIn(false);
  co_return sessionEnded(*live);
}

// Picks the most specific reason known: the one sent on the control stream, then the peer's close
// reason, then the transport's error. An empty close reason falls through to the next. Only
// key_rotated becomes a kind that counts as a rejection; superseded, for instance, gets the
// ordinary back-off.
corvane::Error Manager::sessionEnded(const Live& live) {
  std::string reason = live.ending;
  const auto cause = live.conn->Cause();
  if (reason.empty()) {
    if (auto peer = live.conn->PeerCloseReason()) reason = *peer;
  }
  if (reason == "key_rotated")
    return KindError(errKeyRefused, "Corvane ended the session: " + reason);
  if (!reason.empty()) return corvane::Error("Corvane ended the session: " + reason);
  if (cause) return cause->with_context("tunnel session closed");
  return corvane::Error("tunnel session closed");
}

asio::awaitable<void> Manager::readControl(std::shared_ptr<Live> live) {
  tunnelproto::MessageReader reader;
  std::vector<char> buf(32768);
  for (bool go = true; go;) {
    auto n = co_await live->control->read_some(asio::buffer(buf));
    if (!n || *n == 0) break;
    auto messages = reader.Feed(std::string_view(buf.data(), *n));
    if (!messages) {
      cfg_.Audit.Warn("Corvane sent a malformed control message; ending the session",
                      {{"error", messages.error().message}});
      live->session->Close();
      break;
    }
    // Messages are handled one at a time and in order, and nothing more is read while onControl
    // waits.
    for (const auto& m : *messages) {
      if (!co_await onControl(live, m)) {
        go = false;
        break;
      }
    }
  }
  // Set before the notify, because session() tests the flag before it waits and so cannot miss an
  // end that came earlier.
  live->control_done = true;
  live->control_ended.notify_all();
}

// Returns false when reading should stop. A SessionEnding message only records its reason and
// reading goes on; an unknown message is skipped, while a known one that does not belong here
// closes the session.
asio::awaitable<bool> Manager::onControl(const std::shared_ptr<Live>& live,
                                         const tunnelproto::Message& message) {
  if (const auto* goaway = std::get_if<tunnelproto::SessionEnding>(&message)) {
    live->ending = goaway->reason;
    if (goaway->reason == "superseded") {
      cfg_.Audit.Warn(
          "Corvane ended this tunnel session: another Rerudad with the same RERUDAD_SLOT signed "
          "in (superseded). Two installs share this slot; stop the other one or give each its "
          "own slot",
          {{"reason", goaway->reason}, {"slot", cfg_.Slot}});
    } else if (goaway->reason == "key_rotated") {
      cfg_.Audit.Warn(
          "Corvane ended this tunnel session: this Rerudad's tunnel key was rotated or "
          "revoked",
          {{"reason", goaway->reason}});
    } else {
      cfg_.Audit.Info("Corvane is ending this tunnel session", {{"reason", goaway->reason}});
    }
    co_return true;
  }
  if (std::holds_alternative<tunnelproto::Unknown>(message)) co_return true;
  if (const auto* declared = std::get_if<tunnelproto::Declared>(&message)) {
    while (live->answer && !live->session->IsClosed()) co_await live->room.wait();
    // The wait for the previous answer to be taken also ends when the session closes; this answer
    // is then dropped.
    if (live->session->IsClosed()) co_return false;
    live->answer = declared->refused;
    live->wake.notify_all();
    co_return true;
  }
  cfg_.Audit.Warn("Corvane sent a message the control stream does not carry; ending the session",
                  {{"message", std::string(tunnelproto::RecordName(message))}});
  live->session->Close();
  co_return false;
}

// Detects that the machine was suspended by comparing wall-clock time between ticks. With a 15 s
// interval, ticks normally lie about 15 s apart; a gap of 45 s still passes, 46 s closes the
// session so that the loop redials. An interval of zero or less turns the check off.
asio::awaitable<void> Manager::watchWallClock(std::shared_ptr<Live> live) {
  const auto interval = cfg_.KeepAlive;
  if (interval <= std::chrono::nanoseconds::zero()) co_return;
  auto previous = cfg_.Clock->wall_now();
  asio::steady_timer timer(live->session->Executor());
  while (!live->session->IsClosed()) {
    timer.expires_after(interval);
    co_await timer.async_wait(kUseTuple);
    if (live->session->IsClosed()) co_return;
    const auto now = cfg_.Clock->wall_now();
    const auto gap = now - previous;
    // Updated on every tick, so small delays never add up to a pause, and a clock set back gives a
    // negative gap that is ignored.
    previous = now;
    if (gap > 3 * interval) {
      const auto paused = std::chrono::round<std::chrono::seconds>(gap);
      cfg_.Audit.Info("tunnel session resumed after a pause; reconnecting", {{"paused", paused}});
      live->session->Close();
      co_return;
    }
  }
}

asio::awaitable<void> Manager::acceptStreams(std::shared_ptr<Live> live) {
  auto session = live->session;
  live.reset();  // the session's end must not wait for this loop to let go of the record
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) co_return;
    // Each stream gets its own coroutine, so a slow one does not hold up the next Accept. The loop
    // ends when Accept fails.
    asio::co_spawn(session->Executor(), handleStream(*stream), asio::detached);
  }
}

}  // namespace rerudad::tunnel
