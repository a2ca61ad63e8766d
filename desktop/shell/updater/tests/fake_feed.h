#pragma once
// Test helper: the scriptable fake feed and download server of tests/peers/update_feed, run as
// a child process on a free loopback port. The script is a JSON file the server reads on every
// request; the requests it served are read back from its log.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/testing/temp_dir.h"

extern char** environ;

namespace corvane::testing {

class FakeFeed {
 public:
  FakeFeed() : dir_("fake-feed") {
    script({});
    std::ofstream(dir_ / "requests.jsonl").flush();
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script_path = (dir_ / "script.json").string();
    const std::string log_path = (dir_ / "requests.jsonl").string();
    std::vector<std::string> args = {"python3", CORVANE_FAKE_FEED, script_path, log_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The first line is "port N"; reading it waits (boundedly: the child exits on error) until
    // the server listens.
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "port %d", &port_);
    if (f) fclose(f);
  }
  ~FakeFeed() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Replaces the whole script: path → behaviour (see fake_feed.py).
  void script(const nlohmann::json& s) {
    std::ofstream(dir_ / "script.json.tmp") << s.dump();
    std::filesystem::rename(dir_ / "script.json.tmp", dir_ / "script.json");
  }
  // The requests served so far, each {"path", "headers"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(dir_.read("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace corvane::testing
