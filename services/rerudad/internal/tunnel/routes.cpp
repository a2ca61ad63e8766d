// The route half of the Manager: Apply, the declaration loop and the service's answers.

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <set>
#include <system_error>

#include "tunnel/errors.h"
#include "tunnel/manager.h"
#include "tunnel/manager_internal.h"
#include "tunnelproto/constants.h"
#include "wsframe/frame_writer.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;

namespace {

// `{"routes":[],"type":"declare"}`; each spec adds its quoted text and a comma after the first.
// Admitted specs hold only characters JSON writes as they are.
constexpr std::size_t kEmptyDeclare = 30;

// A list attribute of the "policy" line: null when empty, as the log readers expect.
logging::Attr listOrNull(std::string key, std::vector<std::string> list) {
  if (list.empty()) return {std::move(key), nullptr};
  return {std::move(key), std::move(list)};
}

// [spec, reason] pairs, null when there are none.
logging::Attr refusalPairs(const std::vector<policy::Refusal>& refused) {
  if (refused.empty()) return {"refused", nullptr};
  std::vector<std::vector<std::string>> out;
  out.reserve(refused.size());
  for (const auto& r : refused) out.push_back({r.spec, r.reason});
  return {"refused", std::move(out)};
}

}  // namespace

// Makes specs the whole wanted set: routes not listed are withdrawn, new ones are added, and a
// route that stays keeps its Route object. The list is filtered before the lock is taken, swapped
// in under mu_ with a new generation, and then announced to the declaration loop. The call blocks
// for at most about cfg_.ApplyWait for the service's answer, so a route may come back as pending
// and be settled later.
ApplyResult Manager::Apply(const std::vector<std::string>& specs) {
  ApplyResult out;
  std::string thread_error;
  std::vector<std::string> admitted;
  std::map<std::string, policy::Remote> remotes;
  std::size_t declare_size = kEmptyDeclare;
  for (const auto& spec : specs) {
    if (remotes.contains(spec)) continue;
    auto remote = policy::Admit(cfg_.Ceiling, spec);
    if (!remote) {
      out.refused.push_back({spec, policy::Reason(remote.error())});
      continue;
    }
    // A list one DECLARE cannot carry would end every session; refuse the overflow here instead.
    const std::size_t grows = spec.size() + 2 + (admitted.empty() ? 0 : 1);
    if (declare_size + grows > tunnelproto::kMaxStreamMessage) {
      out.refused.push_back({spec, std::string(kTooManyRoutesReason)});
      continue;
    }
    declare_size += grows;
    remotes.emplace(spec, *remote);
    admitted.push_back(spec);
  }

  std::vector<std::shared_ptr<Route>> withdrawn;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {{}, {}, out.refused};
    for (auto it = routes_.begin(); it != routes_.end();) {
      if (!remotes.contains(it->first)) {
        // The Route is kept past its erasure so that it can be cancelled once the lock is
        // released.
        withdrawn.push_back(it->second);
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& spec : admitted) {
      if (!routes_.contains(spec)) {
        auto route = std::make_shared<Route>();
        route->remote = remotes.at(spec);
        routes_.emplace(spec, std::move(route));
      }
    }
    // The admitted list keeps the caller's order without duplicates, and is what declaration()
    // sends. The generation grows even when the list is unchanged, so each Apply that gets this
    // far waits for an answer to its own number.
    order_ = admitted;
    generation = ++generation_;
    // The thread starts with the first non-empty list. started_ is set only once the thread
    // exists, so a failed start is tried again by a later Apply that admits something.
    if (!started_ && !admitted.empty()) {
      // A thread that cannot be made (a memory or process limit) is an error to report and
      // retry at the next Apply, never an abort of the program.
      asio::co_spawn(*ioc_, run(), asio::detached);
      try {
        thread_ = std::thread([this] {
          // Named so that per-thread profiles and `top -H` tell the session from the workers.
          pthread_setname_np(pthread_self(), "rr-session");
          ioc_->run();
        });
        started_ = true;
      } catch (const std::system_error& e) {
        thread_error = e.what();
        // Nothing has run on the context yet: a fresh one drops the run loop that never began.
        ioc_ = std::make_unique<asio::io_context>(1);
      }
    }
  }
  if (!thread_error.empty()) {
    cfg_.Audit.Error("the tunnel cannot start its thread; retrying at the next route update",
                     {{"error", thread_error}});
  }
  // This comes after ioc_ may have been replaced: cancellations posted to the discarded context
  // would be lost with it.
  for (auto& route : withdrawn) cancelRoute(route);
  // changed_ and live_ are touched on the context rather than under mu_, hence the post. The flag
  // is set even with no live session, when there is nobody to wake.
  asio::post(*ioc_, [this] {
    changed_ = true;
    if (live_) live_->wake.notify_all();
  });

  std::uint64_t answered = 0;
  {
    std::unique_lock lock(mu_);
    // Without a signed-in session no answer can be expected, so the wait ends at once and the
    // routes are reported as pending. The comparison is >= because an answer to a later Apply
    // covers this one too.
    answered_cv_.wait_for(lock, cfg_.ApplyWait,
                          [&] { return answered_ >= generation || !signed_in_ || closed_; });
    answered = answered_;
  }
  const auto service_refused = Refused();
  for (const auto& spec : admitted) {
    // Refusals are looked up first, so a route refused in an earlier answer is reported as refused
    // even if this generation is still unanswered.
    if (auto it = service_refused.find(spec); it != service_refused.end()) {
      out.refused.push_back({spec, it->second});
    } else if (answered < generation) {
      out.pending.push_back(spec);
    } else {
      out.held.push_back(spec);
    }
  }
  cfg_.Audit.Info("policy", {{"kind", "policy"},
                             listOrNull("held", out.held),
                             listOrNull("pending", out.pending),
                             refusalPairs(out.refused)});
  return out;
}

// Refusals of routes withdrawn since the last answer are left out, so they neither reach callers
// nor keep the back-off going.
std::map<std::string, std::string> Manager::Refused() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [spec, reason] : refused_) {
    if (routes_.contains(spec)) out.emplace(spec, reason);
  }
  return out;
}

// The list and its generation are read under one lock, so that the answer can later be credited to
// exactly the list that was sent.
std::pair<std::vector<std::string>, std::uint64_t> Manager::declaration() const {
  std::lock_guard lock(mu_);
  return {order_, generation_};
}

std::uint64_t Manager::currentGeneration() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Each answer replaces the whole refusal map, because a declaration carries the full list. The max
// keeps answered_ from going backwards; the notify releases any Apply waiting for this generation.
void Manager::recordAnswer(std::uint64_t generation, std::map<std::string, std::string> refused) {
  {
    std::lock_guard lock(mu_);
    refused_ = std::move(refused);
    answered_ = std::max(answered_, generation);
  }
  answered_cv_.notify_all();
}

std::shared_ptr<Manager::Route> Manager::lookup(const std::string& spec) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(spec);
  return it == routes_.end() ? nullptr : it->second;
}

// The work runs on the context, and the captured pointer keeps the Route alive after it has left
// routes_. The flag is set before the hooks run, and the hooks are moved out first so that one
// that edits route->hooks cannot disturb the loop.
void Manager::cancelRoute(const std::shared_ptr<Route>& route) {
  asio::post(*ioc_, [route] {
    route->cancelled = true;
    auto hooks = std::move(route->hooks);
    route->hooks.clear();
    for (auto& [id, hook] : hooks) hook();
  });
}

// Returns how long to wait before declaring again, or zero when nothing is refused, which also
// resets the back-off and the log memory.
std::chrono::nanoseconds Manager::backOffRefusals() {
  const auto refused = Refused();
  if (refused.empty()) {
    refusedWait_.Next(false);
    logged_.clear();
    return std::chrono::nanoseconds::zero();
  }
  const auto wait = refusedWait_.Next(true);
  for (const auto& [spec, reason] : refused) {
    auto& last = logged_[spec];
    // A route is logged again only when its reason or the wait changes, so a steady refusal at a
    // constant wait does not repeat its line.
    if (last.reason == reason && last.wait == wait) continue;
    last = {reason, wait};
    cfg_.Audit.Warn("Corvane refused route; backing off",
                    {{"route", spec},
                     {"reason", reason},
                     {"error", KindError(errRouteRefused, reason).message},
                     {"retry_in", wait}});
  }
  return wait;
}

// Runs for one session, starting with a full declaration. At most one declaration is outstanding:
// need marks that another is wanted, and it is sent only after the current answer arrives. Holding
// live by value keeps the session alive across suspensions.
asio::awaitable<void> Manager::declareLoop(std::shared_ptr<Live> live) {
  bool need = true;
  bool outstanding = false;
  std::uint64_t sent_generation = 0;
  std::vector<std::string> sent;
  std::int64_t last_held = 0, last_pending = 0, last_refused = 0;
  std::optional<yamux::detail::Signal::TimePoint> retry_at;
  auto& session = live->session;
  for (;;) {
    if (need && !outstanding) {
      auto [routes, generation] = declaration();
      auto bytes = tunnelproto::EncodeMessage(tunnelproto::Declare{routes});
      corvane::Result<void> written;
      if (!bytes) {
        written = std::unexpected(bytes.error());
      } else {
        wsframe::frameWriter writer(live->control);
        written = (co_await writer.Write(asio::buffer(*bytes))).status;
      }
      if (!written) {
        cfg_.Audit.Warn("tunnel route declaration failed", {{"error", written.error().message}});
        session->Close();
        co_return;
      }
      need = false;
      outstanding = true;
      // The answer is credited to this generation, not to the current one, which an Apply may have
      // raised in the meantime.
      sent_generation = generation;
      sent = std::move(routes);
    }
    for (;;) {
      if (session->IsClosed()) co_return;
      if (live->answer) {
        auto refused = std::move(*live->answer);
        live->answer.reset();
        // The answer slot is empty again, so whoever waits on room may go on.
        live->room.notify_all();
        recordAnswer(sent_generation, std::move(refused));
        std::int64_t held = 0, pending = 0, refused_count = 0;
        {
          const std::set<std::string> sent_set(sent.begin(), sent.end());
          std::lock_guard lock(mu_);
          // The current order is counted against the list that was sent. If a and b were sent, b
          // was refused and c was added since, this gives one held, one refused and one pending.
          for (const auto& spec : order_) {
            if (refused_.contains(spec)) {
              ++refused_count;
            } else if (sent_set.contains(spec)) {
              ++held;
            } else {
              ++pending;
            }
          }
        }
        if (held != last_held || pending != last_pending || refused_count != last_refused) {
          last_held = held;
          last_pending = pending;
          last_refused = refused_count;
          cfg_.Audit.Info("Corvane holds this Rerudad's routes",
                          {{"held", held}, {"pending", pending}, {"refused", refused_count}});
        }
        const auto wait = backOffRefusals();
        if (wait > std::chrono::nanoseconds::zero()) {
          retry_at = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
        } else {
          retry_at.reset();
        }
        outstanding = false;
        break;
      }
      if (changed_) {
        changed_ = false;
        // The flag can be stale: if declaration() already read generation 5 before the post for 5
        // ran, 5 < 5 is false and nothing is sent twice.
        if (sent_generation < currentGeneration()) {
          need = true;
          break;
        }
        continue;
      }
      if (retry_at && std::chrono::steady_clock::now() >= *retry_at) {
        retry_at.reset();
        need = true;
        break;
      }
      // Nothing suspends between the checks above and this wait, and every condition is checked
      // again after waking. With no retry due, only a notification ends the wait.
      co_await live->wake.wait(retry_at.value_or(yamux::detail::Signal::TimePoint::max()));
    }
  }
}

}  // namespace rerudad::tunnel
