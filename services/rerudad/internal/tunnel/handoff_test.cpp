// Handoff between two threads: closures keep their order per receiver, wait for the end of the
// sender's round (so that one post carries them), and are dropped unrun with the sender's
// context. Each side runs on its own thread, so ThreadSanitizer sees the hand-over.

#include "tunnel/handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rerudad::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context on a thread of its own, as the session's and the workers' are.
struct Thread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  ~Thread() {
    guard.reset();
    thread.join();
  }
  asio::any_io_executor ex() { return ioc.get_executor(); }
};

// Runs `f` on `t` and waits (bounded) for it.
template <class F>
void on(Thread& t, F f) {
  std::promise<void> done;
  asio::post(t.ex(), [&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Handoff, WaitsForTheSendersRoundAndKeepsEachReceiversOrder) {
  Thread sender, first, second;
  std::vector<std::string> seenFirst, seenSecond;  // each touched on its receiver's thread only
  std::promise<void> allSeen;
  constexpr int kEach = 500;
  on(sender, [&] {
    for (int i = 0; i < kEach; ++i) {
      Handoff(sender.ex(), first.ex(), [&, i] { seenFirst.push_back(std::to_string(i)); });
      if (i == 0) {
        // A direct post made after the first closure still runs before it: the closures wait
        // for the end of this handler's round.
        asio::post(first.ex(), [&] { seenFirst.push_back("direct"); });
      }
      Handoff(sender.ex(), second.ex(), [&, i] {
        seenSecond.push_back(std::to_string(i));
        if (i == kEach - 1) allSeen.set_value();
      });
    }
  });
  ASSERT_EQ(allSeen.get_future().wait_for(10s), std::future_status::ready);
  on(first, [] {});   // first's closures were posted before second's last ran
  on(sender, [] {});  // its last flush has returned before the receivers end

  ASSERT_EQ(seenFirst.size(), kEach + 1u);
  EXPECT_EQ(seenFirst[0], "direct");
  ASSERT_EQ(seenSecond.size(), std::size_t{kEach});
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(seenFirst[i + 1], std::to_string(i));
    EXPECT_EQ(seenSecond[i], std::to_string(i));
  }
}

TEST(Handoff, LaterRoundsStillArriveAndBothDirectionsWork) {
  // A ping-pong: each closure hands the next one back, so every hop is a round of its own.
  Thread a, b;
  std::promise<int> finished;
  struct Hop {
    static void go(Thread& from, Thread& to, int left, std::promise<int>& done) {
      if (left == 0) {
        done.set_value(0);
        return;
      }
      Handoff(from.ex(), to.ex(), [&from, &to, left, &done] { go(to, from, left - 1, done); });
    }
  };
  on(a, [&] { Hop::go(a, b, 1000, finished); });
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  // Neither thread may still be posting to the other when they end.
  on(a, [] {});
  on(b, [] {});
  on(a, [] {});
}

TEST(Handoff, ClosuresLeftWithAStoppedSenderAreDroppedUnrun) {
  Thread receiver;
  auto alive = std::make_shared<int>(0);
  bool ran = false;
  {
    asio::io_context sender{1};  // never run: its round never ends
    Handoff(sender.get_executor(), receiver.ex(), [keep = alive, &ran] { ran = true; });
    EXPECT_EQ(alive.use_count(), 2);
  }
  EXPECT_EQ(alive.use_count(), 1);
  on(receiver, [] {});
  EXPECT_FALSE(ran);
}

TEST(Handoff, RoundsJoinADeliveryTheReceiverHasNotTakenYet) {
  Thread sender;
  asio::io_context receiver{1};  // run here, by poll, only when the test says so
  std::vector<int> seen;
  auto round = [&](int i) {
    on(sender,
       [&, i] { Handoff(sender.ex(), receiver.get_executor(), [&, i] { seen.push_back(i); }); });
    on(sender, [] {});  // the round's flush has run
  };
  for (int i = 0; i < 3; ++i) round(i);
  EXPECT_EQ(receiver.poll(), 1u);  // one handler carried all three rounds
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  // Once taken, the next round posts anew.
  round(3);
  receiver.restart();
  EXPECT_EQ(receiver.poll(), 1u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Handoff, ClosuresLeftWithAStoppedReceiverAreDroppedUnrun) {
  Thread sender;
  auto alive = std::make_shared<int>(0);
  bool ran = false;
  {
    asio::io_context receiver{1};  // never run
    for (int i = 0; i < 2; ++i) {
      on(sender, [&] {
        Handoff(sender.ex(), receiver.get_executor(), [keep = alive, &ran] { ran = true; });
      });
      on(sender, [] {});
    }
    EXPECT_EQ(alive.use_count(), 3);
  }
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace rerudad::tunnel
