/*
 * Exercises the two small files, a port and a key, that are written into the data directory at a
 * backend start. The normal path makes a new key on each call; the failure paths block a write on
 * purpose and check what is left on disk, what is returned and what the log says. A failed port
 * write does not fail the call, while a failed key write succeeds only if the key already there
 * passes the checks of existing_key_problem.
 */
#include "corvane/shell/core/mcp_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "corvane/common/encoding.h"

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// A data directory with its logs folder.
struct TempDir : corvane::testing::TempDir {
  // The logs folder has to exist first, since the tests read desktop.log from it after the calls.
  TempDir() : corvane::testing::TempDir("corvane-mcp") { fs::create_directory(path() / "logs"); }
  std::string log() const { return read(path() / "logs" / "desktop.log"); }
  // A folder in place of the temporary file makes the write of `name` fail, even for root.
  void block_write_of(const std::string& name) const {
    // The blocked name is the final name, a dot and the process id. That matches because the code
    // being tested runs in this same process; a change to the temporary naming there must be made
    // here too.
    fs::create_directory(path() / (name + "." + std::to_string(::getpid())));
  }
  // A file that cannot be opened reads as empty text, so a missing file and an empty one look
  // alike here.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(McpFiles, WritesPortAndAFreshPrivateKey) {
  TempDir tmp;
  // This directory does not exist yet, so the call has to create it.
  const fs::path dir = tmp.path() / "new-data-dir";
  auto key_file = ensure_mcp_files(dir, 47081);
  ASSERT_EQ(key_file, dir / "mcp-key");
  EXPECT_EQ(TempDir::read(dir / "mcp-port"), "47081");
  const std::string key = TempDir::read(dir / "mcp-key");
  EXPECT_EQ(key.size(), 43u);
  EXPECT_TRUE(encoding::is_base64url_text(key));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mcp-key").c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(ensure_mcp_files(dir, 47082));
  EXPECT_NE(TempDir::read(dir / "mcp-key"), key) << "every backend start gets a new key";
  EXPECT_EQ(TempDir::read(dir / "mcp-port"), "47082");

  // This call uses the directory that has a logs folder, so that its log line can be read back.
  auto again = ensure_mcp_files(tmp.path(), 47081);
  ASSERT_TRUE(again);
  EXPECT_NE(tmp.log().find(" MCP key: new key written\n"), std::string::npos) << tmp.log();
}

TEST(McpFiles, FailedPortWriteRemovesTheStalePort) {
  TempDir tmp;
  std::ofstream(tmp.path() / "mcp-port") << "47080";
  tmp.block_write_of("mcp-port");
  // The result stands for the key, which is still written. The old port 47080 must go because it
  // would send readers to a port the backend is not using.
  EXPECT_TRUE(ensure_mcp_files(tmp.path(), 47081));
  EXPECT_FALSE(fs::exists(tmp.path() / "mcp-port"));
  EXPECT_NE(tmp.log().find(" MCP port: MCP port not recorded: "), std::string::npos) << tmp.log();
}

TEST(McpFiles, FailedKeyWriteFallsBackToAUsableExistingKey) {
  const std::string good(43, 'A');
  enum class Kind { None, File, Dir, Link };
  struct Case {
    const char* name;
    Kind kind;
    std::string content;
    std::optional<std::string> problem;  // nullopt: the key is kept
  };
  // Each bad file breaks one rule: 40 letters plus three wrong characters make the usual 43, so
  // length is not what fails there. Blanks around a key do not count towards its length, and 32
  // characters are enough where 31 are not.
  const Case cases[] = {
      {"valid key kept", Kind::File, good, std::nullopt},
      {"surrounding blanks trimmed", Kind::File, "  " + std::string(32, '-') + "\n", std::nullopt},
      {"missing", Kind::None, "", "none yet"},
      {"empty", Kind::File, "", "no usable key"},
      {"31 characters", Kind::File, std::string(31, 'A'), "no usable key"},
      {"not url-safe", Kind::File, std::string(40, 'A') + "+/=", "no usable key"},
      {"not UTF-8", Kind::File, std::string(40, 'A') + "\xff", "no usable key"},
      {"too large", Kind::File, std::string(4097, 'A'), "too large"},
      {"a folder", Kind::Dir, "", "not a regular file"},
      {"a symbolic link", Kind::Link, good, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path key = tmp.path() / "mcp-key";
    switch (c.kind) {
      case Kind::None:
        break;
      case Kind::File:
        std::ofstream(key, std::ios::binary) << c.content;
        break;
      case Kind::Dir:
        fs::create_directory(key);
        break;
      case Kind::Link:
        // The link leads to a key that would pass by itself, so the refusal comes from the link.
        std::ofstream(tmp.path() / "real-key") << c.content;
        fs::create_symlink(tmp.path() / "real-key", key);
        break;
    }
    tmp.block_write_of("mcp-key");
    // The reason is checked directly first, then expected word for word inside the log line of the
    // fallback.
    EXPECT_EQ(existing_key_problem(key), c.problem) << c.name;
    auto got = ensure_mcp_files(tmp.path(), 47081);
    const std::string log = tmp.log();
    if (c.problem) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_NE(log.find(" MCP key: none (MCP key not written: "), std::string::npos) << log;
      EXPECT_NE(log.find("; the existing key is unusable (" + *c.problem + "))\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(got, key) << c.name;
      EXPECT_NE(log.find(" MCP key: existing key kept (MCP key not written: "), std::string::npos)
          << log;
      EXPECT_EQ(TempDir::read(key), c.content) << "a kept key is left as it is";
    }
  }
}

}  // namespace
}  // namespace corvane::desktop
