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
    asio::post(from, [this, lane] { flush(*lane); });
  }

 private:
  struct Lane {
    asio::any_io_executor from, to;
    std::vector<Closure> pending;
    bool scheduled = false;
  };

  std::shared_ptr<Lane> laneFor(const asio::any_io_executor& from,
                                const asio::any_io_executor& to) {
    for (auto& lane : lanes_) {
      if (lane->from == from && lane->to == to) return lane;
    }
    return lanes_.emplace_back(std::make_shared<Lane>(Lane{from, to, {}, false}));
  }

  void flush(Lane& lane) {
    std::vector<Closure> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(lane.pending);
      lane.scheduled = false;
    }
    if (batch.empty()) return;
    asio::post(lane.to, [batch = std::move(batch)]() mutable {
      for (auto& closure : batch) closure();
    });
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
