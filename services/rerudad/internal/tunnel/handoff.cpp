#include "tunnel/handoff.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace rerudad::tunnel {

namespace asio = boost::asio;

namespace {

using Closure = std::move_only_function<void()>;

// The closures waiting to leave one sender's context, by (sender, receiver) pair.
class Outbox : public asio::execution_context::service {
 public:
  using key_type = Outbox;
  static asio::execution_context::id id;

  explicit Outbox(asio::execution_context& context) : service(context) {}

  void Add(const asio::any_io_executor& from, const asio::any_io_executor& to, Closure closure) {
    bool schedule = false;
    std::shared_ptr<Lane> lane;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      lane = laneFor(from, to);
      lane->pending.push_back(std::move(closure));
      schedule = !lane->scheduled;
      lane->scheduled = true;
    }
    if (!schedule) return;
    // Behind the handlers already queued on the sender, so that the closures they add go too.
    asio::post(from, [this, lane] { flush(lane); });
  }

 private:
  struct Lane {
    asio::any_io_executor from, to;
    std::vector<Closure> pending;  // under the Outbox's mutex
    bool scheduled = false;
    // Flushed and posted to `to`, not yet taken there. The delivery handler reaches these
    // through the lane alone, never through the Outbox, which may end first.
    std::mutex inbox_mu;
    std::vector<Closure> inbox;
    bool delivering = false;  // a delivery handler is queued on `to`
  };

  // The handler on `to` that takes the lane's inbox. Destroyed unrun (the receiver's context
  // shut down), it drops the inbox and lets the next flush post again.
  struct Delivery {
    std::shared_ptr<Lane> lane;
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
    Delivery(std::shared_ptr<Lane> l) : lane(std::move(l)) {}
    Delivery(Delivery&&) = default;
    ~Delivery() {
      if (!lane) return;
      std::vector<Closure> dropped;
      std::lock_guard lock(lane->inbox_mu);
      dropped.swap(lane->inbox);
      lane->delivering = false;
    }
  };

  std::shared_ptr<Lane> laneFor(const asio::any_io_executor& from,
                                const asio::any_io_executor& to) {
    for (auto& lane : lanes_) {
      if (lane->from == from && lane->to == to) return lane;
    }
    auto lane = std::make_shared<Lane>();
    lane->from = from;
    lane->to = to;
    return lanes_.emplace_back(std::move(lane));
  }

  // While the receiver has not yet taken the last delivery (it is busy, or still waking up),
  // the closures join that one instead of costing a post of their own.
  void flush(const std::shared_ptr<Lane>& lane) {
    std::vector<Closure> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(lane->pending);
      lane->scheduled = false;
    }
    if (batch.empty()) return;
    bool post = false;
    {
      std::lock_guard lock(lane->inbox_mu);
      if (lane->inbox.empty()) {
        lane->inbox.swap(batch);
      } else {
        for (auto& closure : batch) lane->inbox.push_back(std::move(closure));
      }
      post = !lane->delivering;
      lane->delivering = true;
    }
    if (post) asio::post(lane->to, Delivery(lane));
  }

  void shutdown() override {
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
  bool stopped_ = false;
};

asio::execution_context::id Outbox::id;

}  // namespace

void Handoff(const asio::any_io_executor& from, const asio::any_io_executor& to, Closure closure) {
  auto& context = asio::query(from, asio::execution::context);
  asio::use_service<Outbox>(context).Add(from, to, std::move(closure));
}

}  // namespace rerudad::tunnel
