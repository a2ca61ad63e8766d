/*
 * Exercises the descriptor reader on real pipes. FilledPipe supplies a pipe with known bytes and
 * controls when its write end closes, which is what the reader takes as the end of the data. The
 * timing tests run the reader on another thread with a manual clock, so the ten-second limit is
 * crossed by advancing that clock, not by waiting. Whether a descriptor was closed or left alone
 * is checked through isOpen.
 */
#include "config/inherited_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>

namespace rerudad::config {
namespace {

using namespace std::chrono_literals;

// A pipe filled with `payload`, its write end closed unless `keep_writer`.
struct FilledPipe {
  // -1 stands for no descriptor.
  int read_fd = -1;
  int write_fd = -1;

  explicit FilledPipe(const std::string& payload, bool keep_writer = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    write_fd = fds[1];
    // Nobody reads yet, so the payload has to fit into the pipe's buffer or this write would
    // block; the largest here is 10000 bytes.
    EXPECT_EQ(::write(write_fd, payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    if (!keep_writer) closeWriter();
  }
  // Closes the write end alone. The read end belongs to the reader once it is handed over, and
  // closing its number a second time could hit a descriptor opened since.
  ~FilledPipe() { closeWriter(); }
  void closeWriter() {
    // Resetting the number makes a second call harmless, as when a test closes the writer and the
    // destructor follows.
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  std::string number() const { return std::to_string(read_fd); }
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(ReadInheritedDescriptor, ReadsUpTo4096BytesAndClosesOnEveryPath) {
  const struct {
    std::size_t size;
    bool ok;
  } cases[] = {{0, true}, {43, true}, {4096, true}, {4097, false}, {10000, false}};
  // The sizes sit on both sides of the limit: 4096 is the last accepted, 4097 the first refused,
  // and 0 shows that an empty pipe is not an error.
  for (const auto& c : cases) {
    FilledPipe p(std::string(c.size, 'k'));
    const auto got = ReadInheritedDescriptor("RERUDAD_TUNNEL_KEY_FD", p.number());
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.size << ": " << got.error().message;
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got.has_value()) << c.size;
      EXPECT_EQ(got.error().message,
                "RERUDAD_TUNNEL_KEY_FD: descriptor " + p.number() + " holds more than 4096 bytes");
    }
    // Asked before the next round opens a pipe, which could be given the same number.
    EXPECT_FALSE(isOpen(p.read_fd)) << c.size;
  }
}

TEST(ReadInheritedDescriptor, OnlyADescriptorOpenAtExecIsRead) {
  FilledPipe own("not the parent's");
  FilledPipe handed("a tunnel key");
  // Only the second pipe counts as inherited, though both are open and readable, so the refusal
  // can only come from the set.
  const std::set<int> inherited = {handed.read_fd};
  const auto refused = ReadInheritedDescriptor("RERUDAD_TUNNEL_KEY_FD", own.number(), inherited);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "RERUDAD_TUNNEL_KEY_FD: descriptor " + own.number() +
                                         " was not inherited by this process");
  EXPECT_TRUE(isOpen(own.read_fd)) << "the program's own descriptor is left alone";
  const auto read = ReadInheritedDescriptor("RERUDAD_TUNNEL_KEY_FD", handed.number(), inherited);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "a tunnel key");
  // The number checks still come first.
  EXPECT_EQ(ReadInheritedDescriptor("RERUDAD_TUNNEL_KEY_FD", "2", inherited).error().message,
            "RERUDAD_TUNNEL_KEY_FD must be the number of a descriptor this process inherited (3 or "
            "more), got \"2\"");
}

TEST(openDescriptors, SeesANewDescriptorAndMoveAboveKeepsItUsable) {
  FilledPipe p("x");
  EXPECT_TRUE(openDescriptors().contains(p.read_fd));
  // Works on a duplicate because the call closes what it is given when it moves it; `p` keeps its
  // own descriptor.
  const int moved = MoveAboveInherited(::dup(p.read_fd));
  EXPECT_GE(moved, 10);
  EXPECT_TRUE(isOpen(moved));
  // dup leaves close-on-exec off, so the flag seen here was set by the move.
  EXPECT_TRUE(::fcntl(moved, F_GETFD) & FD_CLOEXEC);
  ::close(moved);
}

// The rows follow the order of the checks. Twenty nines overflow 64 bits and count as no number;
// 18446744073709551615 is the largest that fits and fails as too large for a descriptor; 1000000
// passes both and fails because nothing is open under it.
TEST(ReadInheritedDescriptor, RefusesNumbersThatCannotBeInherited) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"2",
       "RERUDAD_TUNNEL_KEY_FD must be the number of a descriptor this process inherited (3 or "
       "more), got \"2\""},
      {"x",
       "RERUDAD_TUNNEL_KEY_FD must be the number of a descriptor this process inherited (3 or "
       "more), got \"x\""},
      {"-4",
       "RERUDAD_TUNNEL_KEY_FD must be the number of a descriptor this process inherited (3 "
       "or more), got \"-4\""},
      {"99999999999999999999",
       "RERUDAD_TUNNEL_KEY_FD must be the number of a descriptor this "
       "process inherited (3 or more), got \"99999999999999999999\""},
      {"18446744073709551615", "RERUDAD_TUNNEL_KEY_FD: 18446744073709551615 is not a descriptor"},
      {"1000000", "RERUDAD_TUNNEL_KEY_FD: reading descriptor 1000000: bad file descriptor"},
  };
  for (const auto& c : cases) {
    const auto got = ReadInheritedDescriptor("RERUDAD_TUNNEL_KEY_FD", c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ReadInheritedDescriptor, AWriterThatNeverClosesCannotHoldStartUp) {
  corvane::ManualClock clock;
  // The payload is there from the start, so the reader gets bytes but no end, and only the
  // deadline can stop it.
  FilledPipe p("127.0.0.1:5000", /*keep_writer=*/true);
  auto reading = std::async(std::launch::async, [&] {
    return ReadInheritedDescriptor("RERUDAD_DESKTOP_GATEWAY_FD", p.number(), clock, 10s);
  });
  // Advance the injected clock until the reader notices; bounded so a fault fails, not hangs.
  bool done = false;
  // The reader sets its deadline from the clock when it starts, so an advance made before that has
  // no effect; repeating it covers a thread that starts late. 200 rounds of 50 ms bound the wait
  // to about 10 seconds.
  for (int i = 0; i < 200 && !done; ++i) {
    // More than the limit of 10s, so one step after the reader has started is enough.
    clock.advance(11s);
    done = reading.wait_for(50ms) == std::future_status::ready;
  }
  ASSERT_TRUE(done);
  const auto got = reading.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "RERUDAD_DESKTOP_GATEWAY_FD: descriptor " + p.number() +
                                     " was not closed by its writer within 10s");
  EXPECT_FALSE(isOpen(p.read_fd));
}

// The manual clock is not advanced here, so the deadline cannot pass however slowly the threads
// run; the 10s wait below is real time.
TEST(ReadInheritedDescriptor, WaitsForAWriterThatClosesInTime) {
  corvane::ManualClock clock;
  FilledPipe p("part one,", /*keep_writer=*/true);
  auto reading = std::async(std::launch::async, [&] {
    return ReadInheritedDescriptor("RERUDAD_TUNNEL_KEY_FD", p.number(), clock, 10s);
  });
  ASSERT_EQ(::write(p.write_fd, " part two", 9), 9);
  p.closeWriter();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const auto got = reading.get();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The reader may meet the two writes in one read or in several; the joined text is the same.
  EXPECT_EQ(*got, "part one, part two");
}

}  // namespace
}  // namespace rerudad::config
