#pragma once
// Test helper: a minisign key pair made by Debian's `minisign` tool in a temporary directory,
// and signatures it makes over given bytes, so the verifier meets signatures it did not make.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane/common/encoding.h"
#include "corvane/testing/temp_dir.h"

extern char** environ;

namespace corvane::testing {

class MinisignTool {
 public:
  // Makes a fresh key pair without a password; ok() is false when the tool failed.
  MinisignTool() : dir_("minisign-tool") {
    ok_ = run({"minisign", "-G", "-f", "-W", "-p", pub_path(), "-s", sec_path()});
  }
  bool ok() const { return ok_; }

  // The public-key file's text and its base64 form, as the configuration holds it.
  std::string public_key_text() const { return dir_.read("k.pub"); }
  std::string public_key_b64() const { return encoding::base64_encode(public_key_text()); }

  // Signs `data` with the given trusted comment; legacy selects the "Ed" algorithm. Returns the
  // signature file's text ("" on failure).
  std::string sign(const std::string& data, const std::string& trusted_comment,
                   bool legacy = false) {
    const std::string file = (dir_ / "data").string();
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << data;
    }
    std::vector<std::string> args = {"minisign", "-S",           "-s", sec_path(),
                                     "-m",       file,           "-x", file + ".minisig",
                                     "-t",       trusted_comment};
    if (legacy) args.push_back("-l");
    if (!run(args)) return "";
    return dir_.read("data.minisig");
  }

  // Runs a program with its arguments, output discarded; true when it exits with 0.
  static bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string pub_path() const { return (dir_ / "k.pub").string(); }
  std::string sec_path() const { return (dir_ / "k.sec").string(); }

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace corvane::testing
