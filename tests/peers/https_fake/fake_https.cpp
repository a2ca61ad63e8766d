/*
 * Runs https_fake.py as a child process and exchanges data with it through files in a fresh
 * temporary directory. The constructor writes the first routes and an empty request log, runs the
 * certificate script when TLS is on, forks the server and waits for its port file. After that,
 * set_routes replaces the routes file and requests reads the log back. The destructor kills the
 * child before it deletes the directory.
 */
#include "fake_https.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::testing {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

FakeHttps::FakeHttps(bool tls) : tls_(tls) {
  char tmpl[] = "/tmp/fake-https-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  set_routes(nlohmann::json::object());
  std::ofstream(dir_ / "requests.jsonl").close();
  const std::string here = CORVANE_HTTPS_FAKE_DIR;
  if (tls_) {
    const std::string cmd = "bash " + here + "/make_test_ca.sh " + dir_.string();
    if (std::system(cmd.c_str()) != 0) {
      error_ = "cannot make the test CA";
      return;
    }
  }
  std::vector<std::string> args = {"python3",     here + "/https_fake.py",
                                   "--routes",    (dir_ / "routes.json").string(),
                                   "--log",       (dir_ / "requests.jsonl").string(),
                                   "--port-file", (dir_ / "port").string()};
  if (tls_) {
    args.insert(args.end(), {"--cert", (dir_ / "server.pem").string(), "--key",
                             (dir_ / "server.key").string()});
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("python3", argv.data());
    ::_exit(127);
  }
  // Up to 200 polls of 25 ms give the server about five seconds. A port file that is still empty
  // parses as 0, so polling goes on.
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (std::filesystem::exists(dir_ / "port")) port_ = std::atoi(slurp(dir_ / "port").c_str());
  }
  if (port_ == 0) error_ = "the fake HTTPS server did not start";
}

FakeHttps::~FakeHttps() {
  // pid_ stays -1 when setup stopped before the fork, and kill with -1 would signal every process
  // the user may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string FakeHttps::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttps::set_routes(const nlohmann::json& routes) {
  const auto tmp = dir_ / "routes.json.tmp";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // rename swaps the file in one step.
  std::ofstream(tmp) << routes.dump();
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::vector<nlohmann::json> FakeHttps::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(slurp(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a malformed line yields a discarded value in the result instead of a
    // throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

}  // namespace corvane::testing
