/*
 * Exercises the saved route state with real files under a temporary directory of each test and
 * with the log text caught by a memory sink. What one `Store` saved is read back through a second
 * one, so the result comes from disk and not from the first object's memory. Files written by hand
 * play the state an earlier run left. Silence is asserted as well as warnings, so the sink's whole
 * text matters and not just a matching line.
 */
#include "state/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "corvane/common/atomic_file.h"

namespace rerudad::state {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs apart, and a tree left under the same name
  // is removed first. `dir_` lies two levels below `root_` and is not created, so a save has to
  // make both levels itself.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("rerudad-state-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = (root_ / "state" / "deeper").string();
  }
  void TearDown() override {
    // The overload with an error code keeps a failed clean-up from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The logger writes to the sink that `sink_` holds at this call, so a test that replaces `sink_`
  // must build its logger afterwards.
  logging::Logger logger() const {
    return logging::Logger(logging::Format::kJson, sink_, corvane::system_clock());
  }
  std::string file() const { return (fs::path(dir_) / "policy.json").string(); }
  std::string read() const { return corvane::files::read_file(file()).value_or("<missing>"); }
  void put(const std::string& text) const {
    fs::create_directories(dir_);
    std::ofstream(file()) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  // Admits the targets of `kControl` (as the control route) and `kDb` (as the allowed
  // destination), and refuses others such as other.internal:22.
  policy::Ceiling ceiling() const {
    policy::Ceiling c = policy::NewCeiling(5, true, {"db.internal:5432"});
    c.control_host = "127.0.0.1";
    c.control_port = 9000;
    return c;
  }

  fs::path root_;
  std::string dir_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

constexpr char kControl[] = "R:127.77.5.1:9000:127.0.0.1:9000";
constexpr char kDb[] = "R:127.77.5.2:5432:db.internal:5432";

TEST_F(StoreTest, SavesCompactPrivateFileAndLoadsItBack) {
  Store store(dir_, logger());
  store.Save({kControl, kDb});
  EXPECT_EQ(read(), std::string(R"({"remotes":[")") + kControl + R"(",")" + kDb + R"("]})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entries(), std::vector<std::string>{"policy.json"});

  // A second Store starts without the first one's memory, so this list can only come from the
  // file.
  const auto loaded = Store(dir_, logger()).Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (std::vector<std::string>{kControl, kDb}));
  EXPECT_EQ(sink_->Text(), "");
}

TEST_F(StoreTest, WritesAnEqualListOncePerRun) {
  Store store(dir_, logger());
  store.Save({kControl});
  // With the file gone, a skipped save shows: a real write would bring it back.
  fs::remove(file());
  store.Save({kControl});
  EXPECT_FALSE(fs::exists(file())) << "an equal list must not be written again";
  store.Save({kControl, kDb});
  EXPECT_TRUE(fs::exists(file()));

  fs::remove(file());
  Store restarted(dir_, logger());
  restarted.Save({kControl, kDb});
  EXPECT_TRUE(fs::exists(file())) << "the first save of a run always writes";
}

TEST_F(StoreTest, AnOlderGenerationNeverOverwritesANewerOne) {
  Store store(dir_, logger());
  // The calls arrive in the order 2, 1, 3. Generation 1 is dropped although its list differs from
  // the one on disk; 3 is newer and replaces it.
  store.Save({kControl, kDb}, 2);
  store.Save({kControl}, 1);
  EXPECT_EQ(*Store(dir_, logger()).Load(), (std::vector<std::string>{kControl, kDb}));
  store.Save({kControl}, 3);
  EXPECT_EQ(*Store(dir_, logger()).Load(), (std::vector<std::string>{kControl}));
}

TEST_F(StoreTest, UnreadableFilesAreIgnoredWithAWarning) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"{}", R"("error":"no remotes list")"},
      {R"({"remotes":null})", R"("error":"no remotes list")"},
      {"{not json", "parse error"},
      {R"({"remotes":"R:1"})", "remotes must be a list"},
      {R"({"remotes":[1]})", "remotes must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh sink for each case, so that a warning from an earlier text cannot satisfy this one's
    // checks.
    sink_ = std::make_shared<logging::MemorySink>();
    put(c.text);
    EXPECT_FALSE(Store(dir_, logger()).Load().has_value());
    const std::string log = sink_->Text();
    EXPECT_NE(log.find(R"("level":"WARN","msg":"ignoring unreadable Rerudad state","path":")" +
                       file() + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.error_part), std::string::npos) << log;
  }
}

TEST_F(StoreTest, MissingFileAndMissingDirectoryAreSilent) {
  EXPECT_FALSE(Store(dir_, logger()).Load().has_value());
  Store none("", logger());
  EXPECT_FALSE(none.Load().has_value());
  none.Save({kControl});
  // Even with nothing saved and no directory, the control route is still returned.
  EXPECT_EQ(Restore(none, logger(), ceiling()), std::vector<std::string>{kControl});
  EXPECT_EQ(sink_->Text(), "");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(StoreTest, RestoreAdmitsAgainUnderTheCurrentCeiling) {
  put(std::string(R"({"remotes":[")") + kControl + R"(",")" + kDb +
      R"(","R:127.77.5.3:22:other.internal:22"],"extra":1})");
  Store store(dir_, logger());
  EXPECT_EQ(Restore(store, logger(), ceiling()), (std::vector<std::string>{kControl, kDb}));
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u) << sink_->Text();
  // Three routes are saved and two come back, yet the count is 1: the refused route is gone and
  // the control route is not counted.
  EXPECT_NE(lines[0].find(R"("msg":"restored saved routes","count":1})"), std::string::npos)
      << lines[0];
  EXPECT_NE(read().find("other.internal"), std::string::npos) << "Restore must not save";

  sink_ = std::make_shared<logging::MemorySink>();
  put(R"({"remotes":[]})");
  EXPECT_EQ(Restore(Store(dir_, logger()), logger(), ceiling()),
            std::vector<std::string>{kControl});
  EXPECT_EQ(sink_->Text(), "") << "an empty saved list is not announced";
}

TEST_F(StoreTest, AFailedWriteLeavesNoTemporaryAndRetries) {
  // A non-empty directory in the file's place makes the rename fail, for root too.
  fs::create_directories(fs::path(file()) / "blocker");
  Store store(dir_, logger());
  store.Save({kControl, kDb});
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(entries(), std::vector<std::string>{"policy.json"}) << "no temporary left behind";
  EXPECT_NE(
      sink_->Text().find(
          R"("msg":"could not save Rerudad state; routes will not survive a restart","dir":")" +
          dir_ + R"(","error":"cannot rename )"),
      std::string::npos)
      << sink_->Text();
  fs::remove_all(file());
  // The same list through the same Store is written this time, because the failed save was not
  // remembered as written.
  store.Save({kControl, kDb});
  EXPECT_EQ(*Store(dir_, logger()).Load(), (std::vector<std::string>{kControl, kDb}));
}

}  // namespace
}  // namespace rerudad::state
