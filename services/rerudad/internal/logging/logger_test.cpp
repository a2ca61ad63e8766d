#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "logging/time_text.h"

namespace rerudad::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Fixture {
  corvane::ManualClock clock;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger json{Format::kJson, sink, clock};
  Logger text{Format::kText, sink, clock};
};

TEST(Logger, JsonLineHasTimeLevelMsgThenAttributesInOrder) {
  Fixture f;
  f.json.Info("rerudad starting", {{"version", "0.8.0"},
                                   {"slot", 7},
                                   {"capabilities", std::vector<std::string>{"tunnel", "secrets"}},
                                   {"wait", 90s},
                                   {"ok", true}});
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].back(), '\n');
  const auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "version", "slot",
                                            "capabilities", "wait", "ok"}));
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["msg"], "rerudad starting");
  EXPECT_EQ(j["slot"], 7);
  EXPECT_EQ(j["capabilities"], nlohmann::json({"tunnel", "secrets"}));
  EXPECT_EQ(j["wait"], "1m30s");
  EXPECT_EQ(j["ok"], true);
  const std::string time = j["time"];
  EXPECT_TRUE(time.size() == 24 || time.size() == 29) << time;
}

TEST(Logger, UrlPasswordsAreMaskedInEveryText) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"http://op:hunter2@corvane.example/t", "http://op:xxxxx@corvane.example/t"},
      {"wss://op:hunter2@h:8443", "wss://op:xxxxx@h:8443"},
      {"dial ws://a:p%40ss@h/x: refused; retry https://b:s3cret@k?q",
       "dial ws://a:xxxxx@h/x: refused; retry https://b:xxxxx@k?q"},
      {"\"https://u:p:q@h\"", "\"https://u:xxxxx@h\""},
      {"https://user@h/a:b@c", "https://user@h/a:b@c"},  // no password; '@' in the path
      {"https://h/?to=x://y", "https://h/?to=x://y"},
      {"no url at all: a:b@c", "no url at all: a:b@c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUrlPasswords(c.in), c.want) << c.in;

  Fixture f;
  const std::string url = "http://op:hunter2@corvane.example/tunnel";
  for (const Logger& log : {f.json.With({{"endpoint", url}}), f.text.With({{"endpoint", url}})}) {
    log.Audit().Info("signed in to Corvane at " + url,
                     {{"endpoint", url}, {"urls", std::vector<std::string>{url}}});
  }
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    EXPECT_THAT(line, HasSubstr("op:xxxxx@corvane.example"));
  }
}

TEST(Logger, LevelsAndTheFloor) {
  Fixture f;
  f.json.Debug("hidden");
  f.json.Info("a");
  f.json.Warn("b");
  f.json.Error("c");
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "INFO");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "WARN");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["level"], "ERROR");
}

TEST(Logger, JsonEscapesEverythingIntoOneLine) {
  Fixture f;
  f.json.Warn("line\nbreak \"quoted\"", {{"error", "a\r\n{\"level\":\"ERROR\"}\x01"},
                                         {"bad\tkey", std::string("\xff\xfe", 2)}});
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "line\nbreak \"quoted\"");
  EXPECT_EQ(j["error"], "a\r\n{\"level\":\"ERROR\"}\x01");
  EXPECT_EQ(j["bad\tkey"], "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Logger, TextLineQuotesOnlyWhereNeeded) {
  Fixture f;
  f.text.Info("rerudad starting",
              {{"mode", "evaluation"},
               {"config_file", ""},
               {"endpoint", "https://h/x?a=b"},
               {"note", "two words"},
               {"capabilities", std::vector<std::string>{"tunnel"}},
               {"allowed_destinations", std::vector<std::string>{"db:5432", "*.corp"}},
               {"wait", 1500ms},
               {"slot", 7}});
  const std::string line = f.sink->Text();
  const std::string after_time = line.substr(line.find(" level="));
  EXPECT_EQ(after_time,
            " level=INFO msg=\"rerudad starting\" mode=evaluation config_file=\"\" "
            "endpoint=\"https://h/x?a=b\" note=\"two words\" capabilities=[tunnel] "
            "allowed_destinations=\"[db:5432 *.corp]\" wait=1.5s slot=7\n");
  EXPECT_EQ(line.rfind("time=", 0), 0u);
}

TEST(Logger, TextValuesCannotForgeALine) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"x\nlevel=ERROR msg=forged", "\"x\\nlevel=ERROR msg=forged\""},
      {"a\rb", "\"a\\rb\""},
      {"esc\x1b[2J", "\"esc\\x1b[2J\""},
      {"tab\there", "\"tab\\there\""},
      {"nel\xc2\x85", "\"nel\\u0085\""},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {"plain-\xc3\xa9t\xc3\xa9", "plain-\xc3\xa9t\xc3\xa9"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.text.Warn("m", {{"v", c.value}});
    const std::string line = f.sink->Text();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_THAT(line, ::testing::EndsWith(" v=" + c.want + "\n")) << c.value;
  }
  Fixture f;
  f.text.Info("msg\nlevel=ERROR", {{"key with space", "v"}});
  EXPECT_THAT(f.sink->Text(), HasSubstr(" msg=\"msg\\nlevel=ERROR\" \"key with space\"=v\n"));
}

TEST(Logger, ChildrenAddTheirAttributesFirstAndShareTheSink) {
  Fixture f;
  const Logger audit = f.json.Audit();
  audit.Info("stream opened", {{"kind", "stream"}, {"route", "R:127.77.5.2:80:db:80"}});
  f.json.Info("plain");
  const auto lines = f.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto j = nlohmann::ordered_json::parse(lines[0]);
  auto it = j.begin();
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "logger");
  EXPECT_EQ(*it, "corvane_rerudad.audit");
  EXPECT_EQ(j["kind"], "stream");
  EXPECT_THAT(lines[1], Not(HasSubstr("logger")));
}

TEST(Logger, StampComesFromTheInjectedClock) {
  Fixture f;
  const auto start = f.clock.wall_now();
  f.json.Info("a");
  f.clock.advance(1500ms);
  f.json.Info("b");
  const auto lines = f.sink->Lines();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["time"], localTimeText(start));
  EXPECT_EQ(nlohmann::json::parse(lines[1])["time"], localTimeText(start + 1500ms));
}

TEST(Logger, ConcurrentWritersNeverInterleave) {
  corvane::ManualClock clock;
  auto sink = std::make_shared<MemorySink>();
  const Logger log(Format::kJson, sink, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_NO_THROW(nlohmann::json::parse(l)) << l;
}

}  // namespace
}  // namespace rerudad::logging
