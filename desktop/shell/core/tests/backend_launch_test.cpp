#include "corvane/shell/core/backend_launch.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "corvane/platform/job.h"
#include "corvane/platform/loopback.h"
#include "corvane/shell/core/job_cells.h"
#include "corvane/shell/core/launch_secret.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An installation whose python/bin/python3 is `script`.
class SampleInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("backend-launch-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "install/python/bin");
    fs::create_directories(root_ / "data/logs");
    auto job = platform::Job::create();
    ASSERT_TRUE(job);
    job_ = *job;
    rt_.backend_job.set(job_);
  }
  void TearDown() override {
    // A failed SetUp leaves no job; its directory must go all the same.
    if (job_) job_->terminate();
    fs::remove_all(root_);
  }
  // The install is run as "python3 -c <code> <data dir>".
  void python(const std::string& body) {
    const fs::path p = root_ / "install/python/bin/python3";
    std::ofstream(p) << "#!/usr/bin/python3\nimport os, sys, time\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Quick installs run on the real clock; a hang is cut short by a manual one.
  std::vector<std::string> run(Clock::Duration limit, Clock& clock = system_clock()) {
    std::vector<std::string> lines;
    install_sample_resources(
        rt_, root_ / "install", root_ / "data", [&](std::string_view l) { lines.emplace_back(l); },
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, clock, limit);
    return lines;
  }

  fs::path root_;
  std::shared_ptr<platform::Job> job_;
  BackendRuntime rt_;
};

TEST_F(SampleInstallTest, RunsOnceUntilTheFolderExists) {
  // The script gets "-c <code> <data dir>"; this one makes the folder like the real one.
  python("os.makedirs(os.path.join(sys.argv[3], 'corvane_sample'))");
  EXPECT_THAT(run(std::chrono::minutes(5)),
              ElementsAre("sample resources install: finished with exit code 0"));
  EXPECT_TRUE(fs::is_directory(root_ / "data/corvane_sample"));
  EXPECT_THAT(run(std::chrono::minutes(5)), IsEmpty());
}

TEST_F(SampleInstallTest, AFileOfThatNameDoesNotCountAndFailuresAreOnlyLogged) {
  std::ofstream(root_ / "data/corvane_sample") << "x";
  python("sys.exit(4)");
  EXPECT_THAT(run(std::chrono::minutes(5)),
              ElementsAre("sample resources install: finished with exit code 4"));
  fs::remove(root_ / "install/python/bin/python3");
  const auto lines = run(std::chrono::minutes(5));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("sample resources install: not started: "));
}

TEST_F(SampleInstallTest, AHangingInstallIsEndedAtItsLimit) {
  // The pid file appears whole (written aside, then renamed), so the gate below never opens on
  // an empty file.
  python(
      "p = os.path.join(sys.argv[3], 'hung.pid')\n"
      "open(p + '.part', 'w').write(str(os.getpid()))\n"
      "os.rename(p + '.part', p)\n"
      "time.sleep(300)");
  // Manual time that moves only once the install runs, so the five-minute limit passes at once.
  class GatedClock final : public Clock {
   public:
    explicit GatedClock(fs::path gate) : gate_(std::move(gate)) {}
    TimePoint now() const override { return inner_.now(); }
    std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
    void sleep_for(Duration d) override {
      // A loaded machine may take seconds to start Python; the limit only bounds a broken run.
      for (int i = 0; i < 12000 && !fs::exists(gate_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      inner_.sleep_for(d);
    }

   private:
    fs::path gate_;
    ManualClock inner_;
  } clock(root_ / "data/hung.pid");
  EXPECT_THAT(run(std::chrono::minutes(5), clock),
              ElementsAre("sample resources install: ended after 300s without finishing"));
  long pid = 0;
  std::ifstream(root_ / "data/hung.pid") >> pid;
  ASSERT_GT(pid, 0);
  // Ended and reaped: no such process is left.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

}  // namespace
}  // namespace corvane::desktop

namespace corvane::desktop {
namespace {

// The real fake backend as the installation's Python.
class SpawnBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("spawn-backend-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "install/python/bin");
    fs::create_directories(root_ / "data/logs");
    const fs::path fake = CORVANE_FAKE_BACKEND;
    fs::copy_file(fake, root_ / "install/python/bin/python3");
    fs::permissions(root_ / "install/python/bin/python3", fs::perms::owner_all);
    auto job = platform::Job::create();
    ASSERT_TRUE(job);
    job_ = *job;
    rt_.backend_job.set(job_);
    rt_.launch_secret = kSecret;
  }
  void TearDown() override {
    // A failed SetUp leaves no job; its directory must go all the same.
    if (job_) job_->terminate();
    fs::remove_all(root_);
  }
  Result<platform::ChildProcess> spawn(std::uint16_t port = 1) {
    return spawn_backend(
        rt_, root_ / "install", root_ / "data", port,
        [&](std::string_view l) { lines_.emplace_back(l); },
        [](std::string_view name) -> std::optional<std::string> {
          if (name == "CORVANE_DESKTOP_PORT") return "1";
          if (name == "PATH") return "/usr/bin:/bin";
          return std::nullopt;
        });
  }
  std::string record() {
    std::ifstream in(root_ / "data/fake-backend-record.jsonl");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static constexpr const char* kSecret = "spawnTestSecret_0123456789abcdefghijklmnopq";
  fs::path root_;
  std::shared_ptr<platform::Job> job_;
  BackendRuntime rt_;
  std::vector<std::string> lines_;
};

TEST_F(SpawnBackendTest, RefusesWithoutABundleIdentity) {
  auto child = spawn();
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "no native bundle identity");
  EXPECT_FALSE(fs::exists(root_ / "data/fake-backend-record.jsonl"));
}

TEST_F(SpawnBackendTest, AppendsToTheLogFromItsOffsetAndGetsItsSecretBeforeRunning) {
  rt_.bundle_identity = "ai.test.app";
  std::ofstream(root_ / "data/logs/backend.log") << std::string(5000, 'x');
  // The port is held here, so the fake backend reads its payload, says so and exits.
  auto holder = platform::listen_loopback(0, {.backlog = 1});
  ASSERT_TRUE(holder) << holder.error().message;
  auto child = spawn(platform::local_port(holder->get()).value());
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(rt_.log_start.load(), 5000);
  auto status = child->process.wait_for(system_clock(), std::chrono::seconds(20));
  holder->reset();
  ASSERT_TRUE(status && *status) << "the backend did not end";
  EXPECT_EQ((*status)->exit_code(), 1);
  const std::string rec = record();
  EXPECT_NE(rec.find(std::string("\"launch_secret\": \"") + kSecret + "\""), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("\"stdin_eof\": true"), std::string::npos);
  std::ifstream in(root_ / "data/logs/backend.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.substr(0, 5000), std::string(5000, 'x'));
  EXPECT_NE(log.find("already in use", 5000), std::string::npos);
  EXPECT_NE(
      std::find(lines_.begin(), lines_.end(), "master key: no credential store on this platform"),
      lines_.end());
}

}  // namespace
}  // namespace corvane::desktop
