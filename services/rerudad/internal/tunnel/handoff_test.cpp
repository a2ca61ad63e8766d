// Handoff between threads: closures keep their order per receiver, wait for the end of the
// sender's round (so that one post carries them, however many receivers), and are dropped
// unrun with the sender's context or their receiver's. Each side runs on its own thread, so
// ThreadSanitizer sees the hand-over.

#include "tunnel/handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <optional>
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

// Returns once the rounds `t` ran before have been flushed. One empty handler is not enough: a
// handler's own posts join the queue only after it returns, which may be after `on` has seen it
// done and posted the next one.
void settle(Thread& t) {
  on(t, [] {});
  on(t, [] {});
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
    settle(sender);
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
      settle(sender);
    }
    EXPECT_EQ(alive.use_count(), 3);
  }
  EXPECT_EQ(alive.use_count(), 1);
  EXPECT_FALSE(ran);
}

// One round for three receivers whose loops this test runs itself (by poll), so it can tell
// what reached each of them and when.
struct ThreeReceivers {
  Thread sender;
  std::optional<asio::io_context> receivers[3];
  std::vector<int> seen[3];
  ThreeReceivers() {
    for (auto& r : receivers) r.emplace(1);
    on(sender, [&] {
      for (int i = 0; i < 3; ++i) {
        Handoff(sender.ex(), receivers[i]->get_executor(), [this, i] { seen[i].push_back(i); });
      }
    });
    settle(sender);
  }
  std::size_t poll(int i) {
    receivers[i]->restart();
    return receivers[i]->poll();
  }
};

TEST(Handoff, ARoundForSeveralReceiversCostsTheSenderOnePost) {
  ThreeReceivers t;
  // Only the first receiver was posted to; it passes the others theirs.
  EXPECT_EQ(t.poll(1), 0u);
  EXPECT_EQ(t.poll(2), 0u);
  EXPECT_EQ(t.poll(0), 1u);
  EXPECT_EQ(t.poll(1), 1u);
  EXPECT_EQ(t.poll(2), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.seen[i], std::vector<int>{i});
}

TEST(Handoff, AReceiverThatEndsFirstCostsOnlyItsOwnClosures) {
  struct Case {
    const char* name;
    int ends;  // the receiver whose context is destroyed before anyone polls
  };
  for (const Case c : {Case{"the one posted to", 0}, Case{"one passed on to", 1}}) {
    SCOPED_TRACE(c.name);
    ThreeReceivers t;
    t.receivers[c.ends].reset();
    for (int i = 0; i < 3; ++i) {
      if (i != c.ends) t.poll(i);
    }
    for (int i = 0; i < 3; ++i) {
      if (i != c.ends) {
        EXPECT_EQ(t.seen[i], std::vector<int>{i});
      }
    }
    EXPECT_TRUE(t.seen[c.ends].empty());
  }
}

TEST(Handoff, ANewReceiverWhereAnEndedOneWasGetsItsClosures) {
  // The new context takes the old one's storage, so their executors compare equal.
  Thread sender;
  std::optional<asio::io_context> receiver;
  std::vector<int> seen;
  auto round = [&](int i) {
    on(sender, [&, i] {
      Handoff(sender.ex(), receiver->get_executor(), [&seen, i] { seen.push_back(i); });
    });
    settle(sender);
  };
  receiver.emplace(1);
  round(0);
  receiver.reset();
  receiver.emplace(1);
  round(1);
  receiver->poll();
  EXPECT_EQ(seen, std::vector<int>{1});
}

}  // namespace
}  // namespace rerudad::tunnel
