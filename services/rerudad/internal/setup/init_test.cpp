/*
 * Drives Init with scripted answers, one line per question, and checks the file it leaves, the
 * text it prints and the error it returns. The fixture gives each test its own directory and an
 * output buffer that holds only the latest run. Since answers are matched to questions purely by
 * position, a question added, removed or moved in Init shifts the scripts here. The tests cover
 * the complete file, the order of the output, input that ends early, repeated questions, the force
 * flag and hidden answers.
 */
#include "setup/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane/common/atomic_file.h"
#include "setup/keygen.h"

namespace rerudad::setup {
namespace {

namespace fs = std::filesystem;

// Long enough for the tunnel-key rule of at least 32 letters, digits, '-' or '_': three characters
// of prefix and 32 after it.
const std::string kKey = "tk_0123456789abcdefghijklmnopqrstuv";

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("rerudad-init-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; an old rerudad.env would
    // make Init refuse.
    fs::remove_all(root_);
    // Not created here, so Init has to make the directory itself.
    dir_ = (root_ / "conf").string();
    env_ = dir_ + "/rerudad.env";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs Init on `answers` as its whole input. With the default empty `hidden`, secrets are read
  // from the same lines as the other answers. The buffer is cleared first, so out_ never mixes two
  // runs.
  corvane::Result<std::string> init(const std::string& answers, bool force = false,
                                    HiddenReader hidden = {}) {
    std::istringstream in(answers);
    out_.str("");
    return Init(in, out_, std::move(hidden), dir_, force);
  }
  // An unreadable file yields "<missing>", so a comparison fails with a readable text instead of a
  // bad access.
  std::string file() const { return corvane::files::read_file(env_).value_or("<missing>"); }

  fs::path root_;
  std::string dir_;
  std::string env_;
  std::ostringstream out_;
};

// Repeats the two comment lines of envFileText word for word; a change there must be made here
// too.
constexpr char kHeader[] =
    "# Corvane Rerudad configuration written by `rerudad init`.\n"
    "# Environment variables of the same name override these values.\n";

TEST_F(InitTest, WritesThePrivateEnvFileFromPipedAnswers) {
  // In order: endpoint, slot, choice 2, the PAT, the tunnel key and the destinations. The last
  // answer has stray spaces and an empty entry, and must come out as "a,b".
  auto path = init("https://corvane.example.com\n7\n2\npat-value\n" + kKey + "\n a, , b \n");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, env_);
  EXPECT_EQ(file(), std::string(kHeader) +
                        "RERUDAD_MODE=evaluation\nCORVANE_ENDPOINT=https://corvane.example.com\n"
                        "RERUDAD_SLOT=7\nSNOWFLAKE_PAT=pat-value\nRERUDAD_TUNNEL_KEY=" +
                        kKey +
                        "\nALLOWED_DESTINATIONS=a,b\nRERUDAD_CAPABILITIES=tunnel\n"
                        "RERUDAD_STATE_DIR=" +
                        dir_ + "/state\n");
  struct stat st {};
  ::stat(env_.c_str(), &st);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string out = out_.str();
  // rfind with position 0 can match only at the start, so a result of 0 means the output begins
  // with this text. The prompts run together because piped answers are not echoed.
  EXPECT_EQ(out.rfind("Corvane Rerudad setup (evaluation). Answers come from the Rerudads page in "
                      "Corvane.\n\nCorvane tunnel endpoint URL: Rerudad slot: \nHow does",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("Choice [1]: Snowflake PAT: This Rerudad's tunnel key (Corvane's Rerudads "
                     "page: Install, then New tunnel key): "),
            std::string::npos)
      << "without a terminal hidden questions are ordinary ones";
  EXPECT_NE(out.find("(for example warehouse-db.corp.internal:5432). Leave empty"),
            std::string::npos);
  EXPECT_NE(out.find("\nWrote " + env_ +
                     " (only you can read it; environment variables override it).\n\nStart the "
                     "Rerudad in this terminal with:\n\n  rerudad run\n\nStop it with Ctrl-C. "
                     "Nothing is installed as a service.\n"),
            std::string::npos)
      << out;
  // The file must be alone in the directory: no temporary file stays behind, and the state
  // directory is named in the file but not made.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"rerudad.env"});
}

TEST_F(InitTest, ChoiceOneMakesTheKeyAndShowsItsStatementLast) {
  // The empty third answer takes the default choice 1, and the empty last one leaves the
  // destinations blank.
  auto path = init("https://corvane.example.com\n3\n\nORG-ACCT\nRERUDAD_SVC\n" + kKey + "\n\n");
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_NE(file().find("SNOWFLAKE_ACCOUNT=ORG-ACCT\nSNOWFLAKE_USER=RERUDAD_SVC\n"
                        "SNOWFLAKE_PRIVATE_KEY_FILE=" +
                        dir_ + "/snowflake_key.p8\nRERUDAD_TUNNEL_KEY="),
            std::string::npos)
      << file();
  EXPECT_NE(file().find("\nALLOWED_DESTINATIONS=\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ + "/snowflake_key.p8"));
  const std::string out = out_.str();
  const auto wrote = out.find("\nWrote ");
  const auto alter = out.find("  ALTER USER RERUDAD_SVC SET RSA_PUBLIC_KEY = '");
  ASSERT_NE(alter, std::string::npos) << out;
  // A missing "Wrote" line fails here too, because npos is greater than any position found.
  EXPECT_LT(wrote, alter);
  EXPECT_LT(alter, out.find("Start the Rerudad in this terminal"));
}

// Ending the input at different questions must name the question left open. The case "\n" shows
// that an empty answer is refused and asked again before the end is noticed; the last case shows
// that the end of input does not count as the empty answer the destinations question accepts.
TEST_F(InitTest, InputThatEndsNamesTheQuestionAndWritesNothing) {
  const std::string start = "https://corvane.example.com\n7\n";
  struct Case {
    std::string answers;
    std::string error;
  } cases[] = {
      {"", "Corvane tunnel endpoint URL: no answer"},
      {"\n", "Corvane tunnel endpoint URL: no answer"},
      {start + "2\n", "Snowflake PAT: no answer"},
      {start + "4\n" + kKey + "\n", "Destinations: no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    auto r = init(c.answers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    // This also lets the cases share one directory: a file left by one would make the next fail
    // with "already exists".
    EXPECT_FALSE(fs::exists(env_));
  }
}

// A bad answer is explained with the rule `rerudad run` applies and asked again; the set-up then
// finishes with the good answer, never with a file run would refuse.
TEST_F(InitTest, ABadAnswerIsExplainedAndAskedAgain) {
  const std::string endpoint = "https://corvane.example.com\n";
  // The shortest way to finish after the slot: choice 4, the tunnel key and no destinations.
  const std::string rest4 = "4\n" + kKey + "\n\n";
  // `answers` holds a bad answer followed by a good one, `reason` is the explanation expected on
  // screen, and `in_file` is a line the finished file must contain. The slot cases try the upper
  // limit from both sides: 251 is refused, 250 is stored.
  struct Case {
    std::string answers;
    std::string reason;
    std::string in_file;
  } cases[] = {
      {"\n" + endpoint + "7\n" + rest4, "Corvane tunnel endpoint URL is required",
       "CORVANE_ENDPOINT=https://corvane.example.com\n"},
      {"corvane.example.com\n" + endpoint + "7\n" + rest4,
       "CORVANE_ENDPOINT must be a URL such as https://<host>, got \"corvane.example.com\"",
       "CORVANE_ENDPOINT=https://corvane.example.com\n"},
      {endpoint + "seven\n7\n" + rest4,
       "RERUDAD_SLOT must be a number from 1 to 250, got \"seven\"", "RERUDAD_SLOT=7\n"},
      {endpoint + "251\n250\n" + rest4, "RERUDAD_SLOT must be a number from 1 to 250, got \"251\"",
       "RERUDAD_SLOT=250\n"},
      {endpoint + "7\n5\n" + rest4, "choose 1 to 4, got \"5\"", "RERUDAD_SLOT=7\n"},
      {endpoint + "7\n12\n" + rest4, "choose 1 to 4, got \"12\"", "RERUDAD_SLOT=7\n"},
      {endpoint + "7\n4\nshort-key\n" + kKey + "\n\n",
       "RERUDAD_TUNNEL_KEY is not a tunnel key Corvane issues (at least 32 letters, digits, - or "
       "_): is a placeholder still in it, or rerudad-<slot>: in front of it? Copy this Rerudad's "
       "key from Corvane's Rerudads page (Install, then New tunnel key) into "
       "RERUDAD_TUNNEL_KEY.",
       "RERUDAD_TUNNEL_KEY=" + kKey + "\n"},
      {endpoint + "7\n3\nhttps://dbc.example\nclient\n\nsecret\n" + kKey + "\n\n",
       "Service principal client secret is required", "DATABRICKS_CLIENT_SECRET=secret\n"},
      // The tunnel-key-only sign-in asks for another endpoint instead of ending the set-up.
      {"https://corvane.snowflakecomputing.app\n7\n4\n" + endpoint + kKey + "\n\n",
       "CORVANE_ENDPOINT https://corvane.snowflakecomputing.app needs its front-door credential "
       "too: set SNOWFLAKE_PRIVATE_KEY_FILE (or SNOWFLAKE_PAT)",
       "CORVANE_ENDPOINT=https://corvane.example.com\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    // Each case finishes and writes a file, which would make the next run without force stop
    // before its first question.
    fs::remove_all(root_);
    auto r = init(c.answers);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << out_.str();
    // The two spaces and the line feed pin the reason to a line of its own, as the question loops
    // print it.
    EXPECT_NE(out_.str().find("  " + c.reason + "\n"), std::string::npos) << out_.str();
    EXPECT_NE(file().find(c.in_file), std::string::npos) << file();
  }
}

TEST_F(InitTest, PrintsTheRunCommandItIsGiven) {
  std::istringstream in("https://a.example\n7\n4\n" + kKey + "\n\n");
  // Calls Init directly because the fixture's helper does not pass on a run command.
  ASSERT_TRUE(Init(in, out_, {}, dir_, false, "rerudad run --config '/x y/rerudad.env'"));
  EXPECT_NE(out_.str().find("with:\n\n  rerudad run --config '/x y/rerudad.env'\n\nStop it"),
            std::string::npos)
      << out_.str();
}

TEST_F(InitTest, AnExistingFileNeedsForce) {
  const std::string answers = "https://a.example\n7\n4\n" + kKey + "\nhost:1\n";
  ASSERT_TRUE(init(answers).has_value());
  const std::string first = file();
  // Different answers from the first run, so an unwanted overwrite would show in the comparison of
  // the file below.
  auto again = init("https://b.example\n8\n4\n" + kKey + "\n\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message,
            env_ + " already exists; edit it, or run init --force to start over");
  // The helper emptied the buffer before this run, so the first run's output cannot hide here.
  EXPECT_EQ(out_.str(), "") << "refused before any question";
  EXPECT_EQ(file(), first);
  ASSERT_TRUE(init("https://b.example\n8\n4\n" + kKey + "\n\n", true).has_value());
  EXPECT_NE(file().find("CORVANE_ENDPOINT=https://b.example\n"), std::string::npos);
}

TEST_F(InitTest, AnExistingKeyStopsChoiceOneWithoutForce) {
  std::ostringstream ignored;
  // Makes only the key, without an environment file, so the run below gets past Init's first check
  // and is stopped by Keygen instead.
  ASSERT_TRUE(Keygen(dir_, "", false, ignored).has_value());
  const std::string key = corvane::files::read_file(dir_ + "/snowflake_key.p8").value();
  // All answers are supplied, so the failure comes from the key and not from input that ended.
  auto r = init("https://a.example\n7\n1\nORG-ACCT\nSVC\n" + kKey + "\n\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, dir_ + "/snowflake_key.p8: File exists (use --force to replace it)");
  EXPECT_FALSE(fs::exists(env_));
  EXPECT_EQ(corvane::files::read_file(dir_ + "/snowflake_key.p8").value(), key);

  ASSERT_TRUE(init("https://a.example\n7\n1\nORG-ACCT\nSVC\n" + kKey + "\n\n", true).has_value());
  // With force the key is made anew, so its text must differ from the one saved above.
  EXPECT_NE(corvane::files::read_file(dir_ + "/snowflake_key.p8").value(), key);
}

TEST_F(InitTest, SecretsGoThroughTheHiddenReader) {
  // Taken in the order of the questions: the PAT, then the tunnel key. The spaces around the PAT
  // must be trimmed before it is stored.
  std::vector<std::string> hidden_answers = {"  pat-secret ", kKey};
  auto hidden = [&](const std::function<void()>& show_prompt) -> corvane::Result<std::string> {
    // The prompt is printed by the reader, as ReadHiddenLine does once echo is off, so a reader
    // that skipped this call would leave the question unseen.
    show_prompt();
    if (hidden_answers.empty()) return corvane::fail("no answer");
    std::string a = hidden_answers.front();
    hidden_answers.erase(hidden_answers.begin());
    return a;
  };
  // The piped input holds only the open answers: endpoint, slot, choice and empty destinations. If
  // a secret were read from here, the answers would run out too early and the run would fail.
  auto r = init("https://a.example\n7\n2\n\n", false, hidden);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_NE(file().find("SNOWFLAKE_PAT=pat-secret\n"), std::string::npos);
  EXPECT_NE(out_.str().find("Snowflake PAT (not shown): \nThis Rerudad's tunnel key (Corvane's "
                            "Rerudads page: Install, then New tunnel key) (not shown): \n"),
            std::string::npos)
      << out_.str();
  // The answer may reach the file but must not appear anywhere in the printed text.
  EXPECT_EQ(out_.str().find("pat-secret"), std::string::npos);
}

}  // namespace
}  // namespace rerudad::setup
