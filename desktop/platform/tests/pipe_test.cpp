/*
 * Tests the pipe helpers by what a reader at the other end receives. A payload pipe comes back as
 * a read end that yields its bytes and then end-of-file, provided the payload is smaller than the
 * limit. Since `read_all` reads up to end-of-file, the tests close their own write ends before
 * they call it.
 */
#include "corvane/platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "corvane/platform/process.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

TEST(PipeWithPayloadTest, ReaderSeesPayloadThenEndOfFile) {
  // Covers an empty payload, which gives end-of-file at once, and the largest size still accepted,
  // one byte below the limit.
  for (std::size_t size : {std::size_t{0}, std::size_t{10}, kPipePayloadLimit - 1}) {
    const std::string payload(size, 'k');
    auto fd = pipe_with_payload(payload);
    ASSERT_TRUE(fd) << size << ": " << fd.error().message;
    EXPECT_EQ(testing::read_all(fd->get()), payload) << size;
  }
}

TEST(PipeWithPayloadTest, PayloadOfAWholeBufferIsRefused) {
  for (std::size_t size : {kPipePayloadLimit, kPipePayloadLimit + 1}) {
    auto fd = pipe_with_payload(std::string(size, 'k'));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message, "more than a pipe buffer");
  }
}

TEST(DuplicateFdTest, CopySharesTheFileAndClosesOnExec) {
  auto p = make_pipe();
  ASSERT_TRUE(p);
  auto copy = duplicate_fd(p->write.get());
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_NE(copy->get(), p->write.get());
  EXPECT_NE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC, 0);
  // With the original closed, the byte can reach the pipe only through the copy.
  p->write.reset();
  ASSERT_EQ(::write(copy->get(), "x", 1), 1);
  copy->reset();
  EXPECT_EQ(testing::read_all(p->read.get()), "x");
  auto bad = duplicate_fd(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Bad file descriptor (os error 9)");
}

TEST(PipeWithPayloadTest, ChildReadsPayloadFromItsInheritedDescriptor) {
  const std::string key = "tunnel-key_0123456789";
  auto payload = pipe_with_payload(key);
  auto null = open_null_device();
  auto out = make_pipe();
  ASSERT_TRUE(payload && null && out);
  SpawnRequest req;
  req.program = testing::helper_path();
  req.args = {"read-fd", "3"};
  req.stdio = {null->get(), out->write.get(), 2};
  // The payload's descriptor becomes number 3 in the child, matching the "read-fd 3" arguments.
  req.extra_fds = {{payload->get(), 3}};
  auto child = spawn(req);
  ASSERT_TRUE(child) << child.error().message;
  payload->reset();  // the caller closes its copy once the child has started
  // While this write end stayed open here, `read_all` would not see end-of-file even after the
  // child had exited.
  out->write.reset();
  EXPECT_EQ(testing::read_all(out->read.get()), key);
  EXPECT_EQ(child->wait()->code, 0);
}

}  // namespace
}  // namespace corvane::platform
