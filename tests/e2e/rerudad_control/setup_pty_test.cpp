// `rerudad init` and `rerudad keygen` as an operator runs them: init on a pseudo-terminal, where
// secret answers must not be echoed; keygen's key checked by the openssl tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "process.h"

namespace rerudad::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "pty-tunnel-key-0123456789abcdefghijklmn";

// Reads the terminal until `needle` has appeared in everything read so far (bounded).
bool read_until(int fd, std::string& seen, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The text seen accumulates over calls, so a needle that arrived together with an earlier one is
  // found without reading again.
  while (seen.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to the deadline check even when the terminal stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux, reading the master side fails once the child has closed its end, so this is the
    // end of the output rather than an error in itself.
    if (n <= 0) return seen.find(needle) != std::string::npos;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rerudad-setup-e2e-" + std::to_string(::getpid()));
    // The directory is only removed, not created, so init is given a path that does not exist yet.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SetupTest, InitOnATerminalHidesSecretsAndWritesThePrivateFile) {
  const std::string conf = (dir_ / "conf").string();
  int master = -1;
  // The child's standard input, output and error all become the new terminal, so the master side
  // receives its output as well as whatever the terminal echoes.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execle(RERUDAD_BINARY, RERUDAD_BINARY, "init", "--dir", conf.c_str(), nullptr, envp);
    ::_exit(127);
  }
  std::string seen;
  // Waits for the prompt before typing, because text sent while echo is still on would show up in
  // the output. The newline accounts for the extra byte in the expected count.
  auto answer = [&](const std::string& prompt, const std::string& text) {
    ASSERT_TRUE(read_until(master, seen, prompt)) << seen;
    ASSERT_EQ(::write(master, (text + "\n").data(), text.size() + 1),
              static_cast<ssize_t>(text.size() + 1));
  };
  answer("Corvane tunnel endpoint URL: ", "https://corvane.example.com");
  answer("Rerudad slot: ", "9");
  answer("Choice [1]: ", "2");
  answer("Snowflake PAT (not shown): ", "pat-typed-in-secret");
  answer("New tunnel key) (not shown): ", kKey);
  // The blank entry and the spaces are deliberate: the file is expected to hold
  // "db.internal:5432,cache.internal:6379".
  answer("Destinations: ", "db.internal:5432, , cache.internal:6379");
  // Output is drained up to the closing message before waitpid, which has no time limit; a child
  // blocked on a full terminal buffer would never exit.
  ASSERT_TRUE(read_until(master, seen, "Nothing is installed as a service.")) << seen;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;

  EXPECT_EQ(seen.find("pat-typed-in-secret"), std::string::npos) << "hidden input was echoed";
  EXPECT_EQ(seen.find(kKey), std::string::npos) << "hidden input was echoed";
  // Shows that echo does reach this buffer, without which the two absence checks above would prove
  // nothing.
  EXPECT_NE(seen.find("https://corvane.example.com"), std::string::npos)
      << "ordinary answers are echoed";

  const std::string env_file = conf + "/rerudad.env";
  const std::string text = ReadFile(env_file);
  // The leading newline and the joined lines require both settings to be whole lines, next to each
  // other and in this order.
  EXPECT_NE(text.find("\nSNOWFLAKE_PAT=pat-typed-in-secret\nRERUDAD_TUNNEL_KEY=" + kKey + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nALLOWED_DESTINATIONS=db.internal:5432,cache.internal:6379\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupTest, KeygenWritesAKeyTheOpensslToolAccepts) {
  const std::string conf = (dir_ / "keys").string();
  const std::string log = (dir_ / "keygen.out").string();
  // Needed before the child starts, since its log is opened inside this directory.
  fs::create_directories(dir_);
  {
    Child keygen({RERUDAD_BINARY, "keygen", "--dir", conf, "--user", "RERUDAD_SVC"},
                 {"PATH=/usr/bin:/bin"}, log);
    // Signal 0 delivers nothing, so Stop merely waits up to 30 seconds for keygen to finish and
    // returns its exit code.
    EXPECT_EQ(keygen.Stop(0, std::chrono::seconds(30)), 0) << ReadFile(log);
  }
  const std::string key = conf + "/snowflake_key.p8";
  EXPECT_EQ(std::system(("openssl pkey -in " + key + " -check -noout >/dev/null 2>&1").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the start of the public key is compared, because the rest differs with each generated
  // key.
  EXPECT_NE(
      ReadFile(log).find("  ALTER USER RERUDAD_SVC SET RSA_PUBLIC_KEY = 'MIIBIjANBgkqhkiG9w0B"),
      std::string::npos)
      << ReadFile(log);

  // Same directory without --force: the existing key must make keygen exit with 2. The log is
  // truncated again, so it can be compared in full with this run's message.
  Child again({RERUDAD_BINARY, "keygen", "--dir", conf}, {"PATH=/usr/bin:/bin"}, log);
  EXPECT_EQ(again.Stop(0, std::chrono::seconds(30)), 2);
  EXPECT_EQ(ReadFile(log),
            "rerudad keygen: " + key + ": File exists (use --force to replace it)\n");
}

}  // namespace
}  // namespace rerudad::e2e
