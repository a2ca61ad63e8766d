// A real `rerudad run` answering its control API: every answer's proof checked, the policy saved
// and restored across a restart, a clean stop on Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/testing/control_client.h"
#include "corvane/testing/free_port.h"
#include "process.h"

namespace rerudad::e2e {
namespace {

using control::testing::Call;
using control::testing::ControlClient;
using nlohmann::json;
namespace fs = std::filesystem;

// Given both to the server through its environment and to each client, and later searched for in
// the log.
const std::string kKey = "e2e-tunnel-key-0123456789abcdefghijklmn";

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs apart; the removal below clears what an earlier
    // process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("rerudad-run-control-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = corvane::testing::free_port();
    control_spec_ = "R:127.77.5.1:" + std::to_string(port_) + ":127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The child goes first: its destructor kills a process still running, which could otherwise
    // write into the directory while it is being removed.
    child_.reset();
    fs::remove_all(dir_);
  }

  std::string log() const { return (dir_ / "rerudad.log").string(); }

  // Can be called again within a test: port_ and the state directory stay the same, so the second
  // process finds what the first one saved. The earlier child must have been stopped by then,
  // because the new one is started before the old object is destroyed and both use the same port.
  void start() {
    // The tunnel endpoint refuses connections: the connector keeps retrying while the control
    // API answers.
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.string(),
        "CORVANE_ENDPOINT=http://127.0.0.1:" + std::to_string(corvane::testing::free_port()) + "/",
        "RERUDAD_SLOT=5",
        "RERUDAD_TUNNEL_KEY=" + kKey,
        "RERUDAD_CONTROL_ADDRESS=127.0.0.1:" + std::to_string(port_),
        "RERUDAD_STATE_DIR=" + (dir_ / "state").string(),
        "ALLOWED_DESTINATIONS=db.internal:5432"};
    child_ = std::make_unique<Child>(std::vector<std::string>{RERUDAD_BINARY, "run"}, env, log());
    ASSERT_TRUE(WaitForText(log(), "\"msg\":\"rerudad starting\"", std::chrono::seconds(10)))
        << ReadFile(log());
    // The log line does not prove that the control API accepts requests yet, so it is probed with
    // a new client every 20 ms until an answer arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ControlClient probe(port_, kKey);
      if (probe.Send({}).has_value()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Passes when the answer has the expected status, which may be a refusal such as 403, and a
  // valid proof. If no answer arrives, the failure is recorded and a null json is returned.
  json send_ok(ControlClient& client, const Call& call, int status) {
    auto reply = client.Send(call);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
    if (!reply) return json();
    EXPECT_EQ(reply->status, status) << call.method << " " << call.target << " " << reply->body;
    EXPECT_TRUE(reply->proof_ok) << call.method << " " << call.target;
    return json::parse(reply->body);
  }

  fs::path dir_;
  int port_ = 0;
  std::string control_spec_;
  std::unique_ptr<Child> child_;
};

TEST_F(RunControlTest, AnswersWithProofsAndKeepsItsPolicyAcrossARestart) {
  start();
  ControlClient client(port_, kKey);
  json health = send_ok(client, {}, 200);
  EXPECT_EQ(health["remotes"], json({control_spec_}));
  EXPECT_EQ(health["version"], "0.8.0");
  EXPECT_EQ(health["tunnel_key_id"].get<std::string>().size(), 16u);

  // Refusals must carry a valid proof as well, since send_ok checks it for each status.
  json check = send_ok(client, {.target = "/route-check?host=169.254.169.254&port=80"}, 403);
  EXPECT_EQ(check["refusal"], "blocked");
  send_ok(client, {.target = "/secret/any"}, 403);
  send_ok(client, {.method = "POST", .target = "/token/aws", .body = R"({"role_arn":"x"})"}, 403);
  send_ok(client, {.target = "/nothing"}, 404);

  const std::string db = "R:127.77.5.2:5432:db.internal:5432";
  json policy = send_ok(client,
                        {.method = "POST",
                         .target = "/policy",
                         .body = json{{"remotes", {db, "R:127.77.5.3:1:elsewhere:1"}}}.dump()},
                        200);
  // The policy is taken in part, still with status 200: db.internal:5432 is in
  // ALLOWED_DESTINATIONS and elsewhere:1 is not. The control route leads the applied list although
  // the request did not name it.
  EXPECT_EQ(policy["applied"], json({control_spec_, db}));
  EXPECT_EQ(policy["refused"], json({"R:127.77.5.3:1:elsewhere:1"}));

  // The challenge is fixed in one Call so that sending it twice repeats it exactly; the first use
  // succeeds and the second gets 401.
  Call once{.challenge = control::testing::RandomChallenge()};
  send_ok(client, once, 200);
  json replay = send_ok(client, once, 401);
  EXPECT_EQ(replay["error"], "request challenge was already used");

  // The file holds the applied routes only, without the refused one.
  EXPECT_EQ(json::parse(ReadFile((dir_ / "state" / "policy.json").string())),
            json({{"remotes", {control_spec_, db}}}));
  // Zero means the process handled the signal and exited by itself; dying from SIGINT would give
  // 130, and a timeout nullopt.
  EXPECT_EQ(child_->Stop(SIGINT, std::chrono::seconds(10)), 0) << ReadFile(log());
  // Must be read before the second start(), because Child truncates the log when it opens it.
  const std::string first_run = ReadFile(log());
  EXPECT_NE(first_run.find("\"msg\":\"rerudad stopping\""), std::string::npos);
  EXPECT_NE(first_run.find(R"("msg":"route_check","logger":"corvane_rerudad.audit")"),
            std::string::npos);
  EXPECT_EQ(first_run.find(kKey), std::string::npos) << "the key never reaches the log";

  start();
  // The count is 1 although the saved file lists two routes; the health answer below shows both in
  // place.
  EXPECT_NE(ReadFile(log()).find(R"("msg":"restored saved routes","count":1)"), std::string::npos);
  ControlClient again(port_, kKey);
  EXPECT_EQ(send_ok(again, {}, 200)["remotes"], json({control_spec_, db}));
  EXPECT_EQ(child_->Stop(SIGTERM, std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace rerudad::e2e
