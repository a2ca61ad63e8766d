// Runs the built rerudad program as an operator or the desktop shell would, with an exact
// environment and inherited descriptors, and reads what it writes and how it exits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "corvane/testing/free_port.h"
#include "corvane/testing/temp_dir.h"

namespace {

using corvane::testing::free_port;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kKey = "abcdefghijklmnopqrstuvwxyz0123456789";

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Starts the program with exactly `env` and the given (child fd ← parent fd) pairs, collects
// both output streams to their end and its exit code; a run past 20 s is killed and fails.
// With `stop_after`, the program is sent SIGTERM once its standard error holds that text, as
// an operator's Ctrl-C or the shell's stop would.
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::vector<std::pair<int, int>>& fds = {}, const std::string& stop_after = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Moved out of the way first, so one mapping never overwrites the source of another.
  std::vector<int> staged;
  for (const auto& [child, parent] : fds) {
    staged.push_back(::fcntl(parent, F_DUPFD_CLOEXEC, 100));
    posix_spawn_file_actions_adddup2(&actions, staged.back(), child);
  }
  std::vector<std::string> argv_s = {RERUDAD_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, RERUDAD_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : staged) ::close(fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Result r;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  bool stopped = false;
  while (open_streams > 0 && std::chrono::steady_clock::now() < deadline) {
    if (!stop_after.empty() && !stopped && r.err.find(stop_after) != std::string::npos) {
      ::kill(pid, SIGTERM);
      stopped = true;
    }
    if (::poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (open_streams > 0) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "rerudad did not finish; stderr so far: " << r.err;
  }
  for (auto& x : p) {
    if (x.fd >= 0) ::close(x.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// A pipe filled with `payload` and its writer closed, as the desktop shell hands it over.
int filledPipe(const std::string& payload) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
  ::close(fds[1]);
  return fds[0];
}

std::vector<std::string> serverEnv(int control_port) {
  return {
      "HOME=/nonexistent",  "CORVANE_ENDPOINT=https://ops:hunter2@corvane.example.com",
      "RERUDAD_SLOT=5",     "RERUDAD_TUNNEL_KEY=" + kKey,
      "RERUDAD_STATE_DIR=", "RERUDAD_CONTROL_ADDRESS=127.0.0.1:" + std::to_string(control_port)};
}

TEST(RerudadCli, VersionHelpAndUnknownCommands) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
    std::string err_prefix;
  } cases[] = {
      {{"version"}, 0, "rerudad 0.8.0\n", ""},
      {{"--version"}, 0, "rerudad 0.8.0\n", ""},
      {{"help"}, 0, "Corvane Rerudad 0.8.0\n\nUsage:\n", ""},
      {{"help", "run"}, 0, "Usage of run:\n  -config string\n", ""},
      {{"Run"}, 2, "", "rerudad: unknown command \"Run\"\n\nCorvane Rerudad 0.8.0\n"},
      {{""}, 2, "", "rerudad: unknown command \"\"\n\n"},
      {{"-h"}, 2, "", "Usage of run:\n  -config string\n"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of run:\n"},
      {{"run", "--config"}, 2, "", "flag needs an argument: -config\n"},
      {{"init", "--dir", "/dev/null/x"},
       2,
       "Corvane Rerudad setup (evaluation).",
       "rerudad init: "},
      {{"keygen", "--dir", "/dev/null/x"}, 2, "", "rerudad keygen: mkdir /dev/null/x: "},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args, {"HOME=/nonexistent"});
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_THAT(r.out, StartsWith(c.out_prefix));
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_THAT(r.err, StartsWith(c.err_prefix));
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(RerudadCli, RefusedConfigurationIsOneJsonLineAndCodeTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"run", "--evaluation"}}) {
    const Result r = run(args, {"HOME=/nonexistent", "RERUDAD_SLOT=7"});
    EXPECT_EQ(r.code, 2);
    const auto lines = jsonLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["msg"], "rerudad cannot start");
    EXPECT_EQ(lines[0]["error"], "CORVANE_ENDPOINT is required");
    // With no file found the refusal says where run looked.
    EXPECT_EQ(lines[0]["config_file"],
              "no config file: looked for /nonexistent/.config/corvane-rerudad/rerudad.env (pass "
              "--config or set RERUDAD_CONFIG)");
  }
}

TEST(RerudadCli, HelpRunNamesTheSettingsRunNeeds) {
  const Result r = run({"help", "run"}, {"HOME=/nonexistent"});
  EXPECT_EQ(r.code, 0);
  for (const char* name : {"-evaluation", "-version", "CORVANE_ENDPOINT       required:",
                           "RERUDAD_SLOT           required:", "RERUDAD_TUNNEL_KEY     required:",
                           "SNOWFLAKE_PAT", "DATABRICKS_CLIENT_SECRET", "ALLOWED_DESTINATIONS"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  }
}

TEST(RerudadCli, InitPrintsARunCommandThatFindsItsFile) {
  const corvane::testing::TempDir tmp("rerudad-init-cmd");
  const std::string dir = (tmp / "conf").string();
  const std::string key = kKey;
  const std::string answers = "https://corvane.example.com\n7\n4\n" + key + "\n\n";
  const Result r = run({"init", "--dir", dir}, {"HOME=/nonexistent"}, {{0, filledPipe(answers)}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir + "/rerudad.env"));
  // Not the default directory, so plain `rerudad run` would not find the file.
  EXPECT_NE(r.out.find("with:\n\n  rerudad run --config " + dir + "/rerudad.env\n\nStop it"),
            std::string::npos)
      << r.out;
}

TEST(RerudadCli, StartLineThenACleanStopOnSignal) {
  const Result r = run({}, serverEnv(free_port()), {}, "\"msg\":\"rerudad starting\"");
  EXPECT_EQ(r.code, 0) << r.err;
  const auto lines = jsonLines(r.err);
  ASSERT_GE(lines.size(), 1u) << r.err;
  const auto& start = lines[0];
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["msg"], "rerudad starting");
  EXPECT_EQ(start["version"], "0.8.0");
  EXPECT_EQ(start["mode"], "production");
  EXPECT_EQ(start["host_kind"], "server");
  EXPECT_EQ(start["auth"], "tunnel-key-challenge");
  EXPECT_EQ(start["endpoint"], "https://ops:xxxxx@corvane.example.com/rerudad-tunnel");
  EXPECT_EQ(start["slot"], 5);
  EXPECT_EQ(start["capabilities"], nlohmann::json({"tunnel"}));
  EXPECT_EQ(start["allowed_destinations"], nlohmann::json::array());
  EXPECT_EQ(start["config_file"], "");
  EXPECT_EQ(start["state_dir"], "");
  EXPECT_EQ(start["secrets_source"], "aws");
  EXPECT_THAT(r.err, Not(HasSubstr(kKey)));
  EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
  for (const auto& line : lines) EXPECT_NE(line["level"], "ERROR") << line.dump();
}

TEST(RerudadCli, ControlAddressInUseEndsWithCodeOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  const Result r = run({"run"}, serverEnv(port));
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  const auto lines = jsonLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0]["msg"], "rerudad starting");
  EXPECT_EQ(lines[1]["msg"], "the control API cannot listen");
  EXPECT_EQ(lines[1]["address"], "127.0.0.1:" + std::to_string(port));
  EXPECT_THAT(lines[1]["error"].get<std::string>(), HasSubstr("address already in use"));
}

TEST(RerudadCli, EvaluationModeWritesTheBannerAndTextLines) {
  std::vector<std::string> env = serverEnv(free_port());
  env.push_back("ALLOWED_DESTINATIONS=db.corp:5432, *.svc:443");
  const Result r = run({"--evaluation"}, env, {}, "msg=\"rerudad starting\"");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, StartsWith("\n" + std::string(78, '=') +
                                "\n  CORVANE RERUDAD - EVALUATION MODE - NOT FOR PRODUCTION\n"
                                "  Corvane can reach, through this machine, only: db.corp:5432, "
                                "*.svc:443\n"));
  EXPECT_THAT(r.err, HasSubstr(" level=INFO msg=\"rerudad starting\" version=0.8.0 "
                               "mode=evaluation host_kind=server"));
  EXPECT_THAT(r.err, HasSubstr(" allowed_destinations=\"[db.corp:5432 *.svc:443]\" "));
  EXPECT_THAT(r.err, Not(HasSubstr(" level=ERROR ")));
}

TEST(RerudadCli, DesktopStartContractThroughInheritedDescriptors) {
  const int port = free_port();
  const std::vector<std::string> env = {"CORVANE_ENDPOINT=https://corvane.example.com",
                                        "RERUDAD_SLOT=2",
                                        "RERUDAD_HOST_KIND=desktop",
                                        "RERUDAD_MODE=production",
                                        "RERUDAD_CAPABILITIES=tunnel",
                                        "RERUDAD_CONTROL_ADDRESS=127.0.0.1:" + std::to_string(port),
                                        "RERUDAD_STATE_DIR=/tmp/rerudad-e2e-state",
                                        "ALLOWED_DESTINATIONS=",
                                        "RERUDAD_TUNNEL_KEY_FD=5",
                                        "RERUDAD_DESKTOP_GATEWAY_FD=6",
                                        "PATH=/usr/bin:/bin",
                                        "SystemRoot=C:\\Windows"};
  {
    const int key = filledPipe(kKey);
    const int gateway = filledPipe("127.0.0.1:47300\n");
    const Result r = run({"run"}, env, {{5, key}, {6, gateway}}, "\"msg\":\"rerudad starting\"");
    ::close(key);
    ::close(gateway);
    EXPECT_EQ(r.code, 0) << r.err;
    const auto lines = jsonLines(r.err);
    ASSERT_GE(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0]["host_kind"], "desktop");
    EXPECT_THAT(r.err, Not(HasSubstr(kKey)));
  }
  {
    // Nothing is handed over at 3 or 4: the program must not read a descriptor of its own there
    // (its signal pipe once took the first free numbers), and must say so at once.
    std::vector<std::string> own = env;
    for (auto& e : own) {
      if (e.starts_with("RERUDAD_TUNNEL_KEY_FD=")) e = "RERUDAD_TUNNEL_KEY_FD=3";
      if (e.starts_with("RERUDAD_DESKTOP_GATEWAY_FD=")) e = "RERUDAD_DESKTOP_GATEWAY_FD=4";
    }
    const auto started = std::chrono::steady_clock::now();
    const Result r = run({"run"}, own);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(r.code, 2);
    const auto lines = jsonLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_THAT(lines[0]["error"].get<std::string>(),
                HasSubstr("was not inherited by this process"));
  }
  {
    // A key handle of 4097 bytes is refused, with code 2 so the shell does not retry.
    const int key = filledPipe(std::string(4097, 'k'));
    const int gateway = filledPipe("127.0.0.1:47300");
    const Result r = run({"run"}, env, {{5, key}, {6, gateway}});
    ::close(key);
    ::close(gateway);
    EXPECT_EQ(r.code, 2);
    const auto lines = jsonLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0]["error"], "RERUDAD_TUNNEL_KEY_FD: descriptor 5 holds more than 4096 bytes");
  }
}

}  // namespace
