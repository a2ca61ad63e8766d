/*
 * Tests starting a child inside a job that is passed apart from the other spawn settings, along
 * with the environment helpers that go with it. The fixture gives each test its own job, null
 * input and output pipe, and lends their descriptors through stdio(). output() closes the write
 * end of the pipe, so it can serve one child per test and stdio() is of no use after it. The
 * refusal tests compare whole messages, which fixes which check answers for which input.
 */
#include "corvane/platform/spawn_in_job.h"

#include <gtest/gtest.h>

#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "test_support.h"

namespace corvane::platform {
namespace {

class SpawnInJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto job = Job::create();
    ASSERT_TRUE(job);
    job_ = *job;
    auto null = open_null_device();
    auto out = make_pipe();
    ASSERT_TRUE(null && out);
    null_ = std::move(*null);
    out_ = std::move(*out);
  }
  StdStreams stdio() const { return {null_.get(), out_.write.get(), 2}; }
  // The child's standard output once it has ended.
  std::string output(Process& child) {
    // While this process holds a write end, read_all would never see the end of the file.
    out_.write.reset();
    std::string text = testing::read_all(out_.read.get());
    EXPECT_EQ(child.wait()->code, 0);
    return text;
  }

  std::shared_ptr<Job> job_;
  UniqueFd null_;
  Pipe out_;
};

TEST_F(SpawnInJobTest, EnvironmentIsOrderedByUpperCasedNameStably) {
  // `A` and `a` are equal once upper-cased, so they keep the order given, 2 before 3, and `b`
  // follows although it came first.
  auto child = spawn_process_in_job(job_, testing::helper_path(), {"env"},
                                    {{"b", "1"}, {"A", "2"}, {"a", "3"}}, stdio(), {});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(output(*child), "A=2\na=3\nb=1\n");
}

TEST_F(SpawnInJobTest, ConnectorReadsBothPayloadPipesAndLivesInTheConnectorJob) {
  auto key = pipe_with_payload("k3y");
  auto gateway = pipe_with_payload("127.0.0.1:50000");
  ASSERT_TRUE(key && gateway);
  auto child = spawn_process_in_job(job_, testing::helper_path(), {"fds"}, {{"RERUDAD_SLOT", "1"}},
                                    stdio(), {{key->get(), 3}, {gateway->get(), 4}});
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(child->in_job());
  EXPECT_EQ(output(*child), "0 1 2 3 4\n");

  // output() has closed the pipe's write end, so this child gets the test's standard error for
  // both of its output streams.
  auto sleeper =
      spawn_process_in_job(job_, testing::helper_path(), {"sleep"}, {}, {null_.get(), 2, 2}, {});
  ASSERT_TRUE(sleeper);
  // The kill goes to the job and not to the process, so the sleeper ends with SIGKILL only because
  // it belongs to that job.
  job_->terminate();
  EXPECT_EQ(sleeper->wait()->signal, SIGKILL);
}

TEST_F(SpawnInJobTest, RefusalsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<EnvEntry> env;
    // Descriptor used as standard input; -1 is the null handle case.
    int in;
    std::string want;
  };
  const std::filesystem::path helper = testing::helper_path();
  const int in = null_.get();
  // The length 13 keeps the NUL in the path: seven characters, the NUL and five more. The quote
  // case shows that the program path is held to the quoting rule as well.
  const Case cases[] = {
      {"nul in path",
       std::string("/opt/re\0rudad", 13),
       {"run"},
       {},
       in,
       "a NUL inside a path or argument"},
      {"nul in argument",
       helper,
       {std::string("r\0n", 3)},
       {},
       in,
       "a NUL inside a path or argument"},
      {"quote in path", "/opt/\"rerudad\"", {"run"}, {}, in, "an argument that needs quoting"},
      {"env name with =",
       helper,
       {"run"},
       {{"A=B", "v"}},
       in,
       "an environment entry Windows cannot hold"},
      {"env value with nul",
       helper,
       {"run"},
       {{"A", std::string("\0", 1)}},
       in,
       "an environment entry Windows cannot hold"},
      {"null stdin", helper, {"run"}, {}, -1, "a null handle"},
      {"missing program",
       "/nonexistent/rerudad",
       {"run"},
       {},
       in,
       "No such file or directory (os error 2)"},
  };
  // The job is valid in every case, so each refusal comes from the request itself.
  for (const auto& c : cases) {
    auto child =
        spawn_process_in_job(job_, c.program, c.args, c.env, {c.in, out_.write.get(), 2}, {});
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().message, c.want) << c.name;
  }
}

TEST_F(SpawnInJobTest, NoJobIsRefusedFirst) {
  // Even an otherwise invalid request gets the job's text: that check comes first.
  auto child =
      spawn_process_in_job(nullptr, std::string("a\0", 2), {}, {{"", ""}}, {-1, -1, -1}, {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "no kill-on-close job for the Rerudad");
}

TEST(SortedEnvironmentTest, UsesFullUnicodeUpperCase) {
  // "ß" upper-cases to "SS", so it sorts between "SR" and "ST".
  const auto sorted = sorted_environment({{"st", "1"}, {"\xc3\x9f", "2"}, {"SR", "3"}});
  ASSERT_EQ(sorted.size(), 3u);
  // Upper-casing serves only the comparison and the names come back as given. Ordered by plain
  // bytes, "ß" would come last, since its first byte 0xC3 is above all ASCII letters.
  EXPECT_EQ(sorted[0].name, "SR");
  EXPECT_EQ(sorted[1].name, "\xc3\x9f");
  EXPECT_EQ(sorted[2].name, "st");
}

TEST(SystemRootTest, FallsBackUnlessValidText) {
  const struct {
    const char* value;  // null: unset
    std::string want;
  } cases[] = {{nullptr, "C:\\Windows"}, {"D:\\Win", "D:\\Win"}, {"\xff\xfe", "C:\\Windows"}};
  // Each case changes the environment of the test process itself, so the variable is removed after
  // the loop to keep it from later tests. The bytes FF FE can never be valid UTF-8, which is why
  // that value falls back.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("SystemRoot", c.value, 1);
    } else {
      ::unsetenv("SystemRoot");
    }
    EXPECT_EQ(system_root_or_default(), c.want);
  }
  ::unsetenv("SystemRoot");
}

}  // namespace
}  // namespace corvane::platform
