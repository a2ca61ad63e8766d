#include "tunnel/handoff.h"

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rerudad::tunnel {

namespace asio = boost::asio;

namespace {

using Closure = std::move_only_function<void()>;

// Whether a context still takes posts from us. Its Outbox closes it on shutdown, which a
// context runs newest service first, so before its scheduler destroys what is queued: a post
// made under the gate's lock while it is open is queued in time to be destroyed with the rest.
struct Gate {
  std::mutex mu;
  std::atomic<bool> open{true};  // written under mu; posts read it under mu too
};

// The closures from one sender context to one receiver.
struct Lane {
  asio::any_io_executor from, to;
  std::shared_ptr<Gate> to_gate;
  std::vector<Closure> pending;  // under the sender's Outbox's mutex
  // Flushed, not yet taken on `to`. Reached through the lane alone, never through an Outbox,
  // which may end first.
  std::mutex inbox_mu;
  std::vector<Closure> inbox;
  bool delivering = false;  // a Delivery of this lane is queued on `to`, or on its way there
};

// Posts `handler` to the lane's receiver if its context still takes posts; otherwise the
// handler is destroyed unrun, outside the gate's lock.
template <class Handler>
void postTo(const Lane& lane, Handler handler) {
  std::optional<Handler> unsent(std::move(handler));
  {
    std::lock_guard lock(lane.to_gate->mu);
    if (!lane.to_gate->open.load(std::memory_order_relaxed)) return;
    asio::post(lane.to, std::move(*unsent));
  }
}

// The handler on `to` that takes the lane's inbox. Destroyed unrun (the receiver's context shut
// down), it drops the inbox and lets the next flush post again.
struct Delivery {
  std::shared_ptr<Lane> lane;
  explicit Delivery(std::shared_ptr<Lane> l) : lane(std::move(l)) {}
  Delivery(Delivery&&) = default;
  Delivery& operator=(Delivery&&) = delete;
  void operator()() {
    std::vector<Closure> batch;
    {
      auto taken = std::move(lane);
      std::lock_guard lock(taken->inbox_mu);
      batch.swap(taken->inbox);
      taken->delivering = false;
    }
    for (auto& closure : batch) closure();
  }
  ~Delivery() {
    if (!lane) return;
    std::vector<Closure> dropped;  // destroyed after the lock is released
    std::lock_guard lock(lane->inbox_mu);
    dropped.swap(lane->inbox);
    lane->delivering = false;
  }
};

// One post that wakes the first receiver of a round, which passes the round's other deliveries
// on: waking a sleeping thread is the costly part of a post, and the first receiver pays it for
// the rest instead of the sender. Destroyed unrun, it still passes them on.
struct Relay {
  Delivery own;
  std::vector<std::shared_ptr<Lane>> others;
  Relay(Delivery d, std::vector<std::shared_ptr<Lane>> o)
      : own(std::move(d)), others(std::move(o)) {}
  Relay(Relay&&) = default;
  Relay& operator=(Relay&&) = delete;
  void passOn() {
    auto lanes = std::move(others);
    others.clear();
    for (auto& lane : lanes) postTo(*lane, Delivery(lane));
  }
  void operator()() {
    passOn();
    own();
  }
  ~Relay() { passOn(); }
};

// The closures waiting to leave one sender's context, by (sender, receiver) pair; and the gate
// of this context as a receiver.
class Outbox : public asio::execution_context::service {
 public:
  using key_type = Outbox;
  static asio::execution_context::id id;

  explicit Outbox(asio::execution_context& context) : service(context) {}

  static Outbox& of(const asio::any_io_executor& ex) {
    return asio::use_service<Outbox>(asio::query(ex, asio::execution::context));
  }

  void Add(const asio::any_io_executor& from, const asio::any_io_executor& to, Closure closure) {
    bool queued = false, schedule = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (auto lane = laneFor(from, to)) {
        lane->pending.push_back(std::move(closure));
        queued = true;
        schedule = !std::exchange(scheduled_, true);
      }
    }
    if (!queued) {
      // A receiver seen for the first time. Its gate is looked up without our lock held, as
      // the receiver's context may be this one.
      auto gate = of(to).gate_;
      std::lock_guard lock(mu_);
      if (stopped_) return;
      auto lane = laneFor(from, to);
      if (!lane) {
        lane = lanes_.emplace_back(std::make_shared<Lane>());
        lane->from = from;
        lane->to = to;
        lane->to_gate = std::move(gate);
      }
      lane->pending.push_back(std::move(closure));
      schedule = !std::exchange(scheduled_, true);
    }
    if (!schedule) return;
    // Behind the handlers already queued on the sender, so that the closures they add go too.
    asio::post(from, [this] { flush(); });
  }

 private:
  // A lane whose receiver has shut down is never used again, not even for a new context that
  // now has the old one's address (its executors compare equal).
  std::shared_ptr<Lane> laneFor(const asio::any_io_executor& from,
                                const asio::any_io_executor& to) {
    for (auto& lane : lanes_) {
      if (lane->from == from && lane->to == to && isOpen(*lane->to_gate)) return lane;
    }
    return nullptr;
  }

  // Without the lock: a closed gate never opens again, and a post checks again under it.
  static bool isOpen(const Gate& gate) { return gate.open.load(std::memory_order_acquire); }

  // Every lane's closures of the round go to its inbox. While a receiver has not yet taken the
  // last delivery (it is busy, or still waking up), they join that one instead of costing a post
  // of their own; the lanes that need one share a single post of the sender's (a Relay).
  void flush() {
    std::vector<std::pair<std::shared_ptr<Lane>, std::vector<Closure>>> batches;
    std::vector<std::shared_ptr<Lane>> retired;  // ended after the lock is released
    {
      std::lock_guard lock(mu_);
      scheduled_ = false;
      for (auto& lane : lanes_) {
        if (lane->pending.empty()) continue;
        batches.emplace_back(lane, std::move(lane->pending));
        lane->pending.clear();
      }
      for (auto it = lanes_.begin(); it != lanes_.end();) {
        if ((*it)->pending.empty() && !isOpen(*(*it)->to_gate)) {
          retired.push_back(std::move(*it));
          it = lanes_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::vector<std::shared_ptr<Lane>> to_post;
    for (auto& [lane, batch] : batches) {
      std::lock_guard lock(lane->inbox_mu);
      if (lane->inbox.empty()) {
        lane->inbox.swap(batch);
      } else {
        for (auto& closure : batch) lane->inbox.push_back(std::move(closure));
      }
      if (!lane->delivering) {
        lane->delivering = true;
        to_post.push_back(lane);
      }
    }
    if (to_post.empty()) return;
    auto first = to_post.front();
    if (to_post.size() == 1) {
      postTo(*first, Delivery(first));
      return;
    }
    to_post.erase(to_post.begin());
    postTo(*first, Relay(Delivery(first), std::move(to_post)));
  }

  void shutdown() override {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open.store(false, std::memory_order_release);
    }
    std::vector<std::shared_ptr<Lane>> lanes;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      lanes.swap(lanes_);
    }
    // Dropped outside the lock: a closure's captures may end objects that hand off again.
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  bool scheduled_ = false;  // a flush is queued on the sender
  bool stopped_ = false;
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

asio::execution_context::id Outbox::id;

}  // namespace

void Handoff(const asio::any_io_executor& from, const asio::any_io_executor& to, Closure closure) {
  Outbox::of(from).Add(from, to, std::move(closure));
}

}  // namespace rerudad::tunnel
