/*
 * Covers the choice of the backend's port, from parsing and storage to the texts shown when no
 * port can be had. The choice takes a pinned port from the environment first, then the saved port
 * if it lies in the range and is free, then the first free port from 47080 to 47083. The main
 * table runs this with a fake environment, a fake bind test and a real data directory, so the
 * saved file can be inspected afterwards. One separate test uses real sockets to check the bind
 * test itself.
 */
#include "corvane/shell/core/port_choice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "corvane/platform/loopback.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

struct TempDir : corvane::testing::TempDir {
  TempDir() : corvane::testing::TempDir("corvane-port") {}
};

// Unlike an empty string, nullopt means the file could not be opened, which lets the table tell
// "no file" from "empty file".
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PortChoice, PortRange) {
  for (std::uint32_t p : {47080u, 47081u, 47082u, 47083u}) EXPECT_TRUE(in_backend_port_range(p));
  // The last value is 112616, which becomes 47080 when cut to 16 bits. The range check must
  // therefore see the full 32-bit number before any narrowing.
  for (std::uint32_t p : {47079u, 47084u, 47090u, 0u, 8080u, 47080u + 65536u})
    EXPECT_FALSE(in_backend_port_range(p)) << p;
}

TEST(PortChoice, PinnedPortParsing) {
  // One leading plus and leading zeros are accepted, but blanks are not trimmed. 65535 is the
  // largest value that fits; 65536 gives no port instead of wrapping to 0. Zero parses, and so
  // does 47090 outside the backend range, because the range is not this parser's concern.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"47081", 47081}, {"+47090", 47090}, {"0", 0},    {"65535", 65535},    {"65536", {}},
      {"", {}},         {"+", {}},         {"abc", {}}, {" 47081", {}},      {"47081 ", {}},
      {"-1", {}},       {"4708l", {}},     {"++1", {}}, {"00047081", 47081},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_pinned_port(text), want) << text;
}

TEST(PortChoice, SavedPortFileForms) {
  TempDir tmp;
  // The port must be a JSON integer from 0 to 65535 inside an object, so 47081.0 and "47081" both
  // count as no saved port. A fault elsewhere in the file, such as a missing brace or a byte that
  // is not UTF-8 in another member, discards the port too. Port 8080 is still returned: the range
  // is applied later, when choosing.
  const std::pair<std::optional<std::string>, std::optional<std::uint16_t>> cases[] = {
      {std::nullopt, {}},  // no file
      {R"({"port":47081})", 47081},
      {R"({ "port" : 8080, "other": [1,2] })", 8080},
      {R"({"port":0})", 0},
      {R"({"port":65535})", 65535},
      {R"({"port":65536})", {}},
      {R"({"port":47081.0})", {}},
      {R"({"port":"47081"})", {}},
      {R"({"port":-1})", {}},
      {R"({"port":null})", {}},
      {R"({"other":1})", {}},
      {R"([47081])", {}},
      {R"(47081)", {}},
      {R"({"port":47081)", {}},
      {"", {}},
      {"{\"port\":47081,\"x\":\"\xff\"}", {}},
  };
  for (const auto& [content, want] : cases) {
    // Clears the previous case's file so that the first case really has none; removing a file that
    // is absent is not an error.
    fs::remove(tmp.path() / "desktop-port.json");
    if (content) std::ofstream(tmp.path() / "desktop-port.json") << *content;
    EXPECT_EQ(read_saved_port(tmp.path()), want) << content.value_or("<missing>");
  }
}

TEST(PortChoice, WritePortFileIsCompact) {
  TempDir tmp;
  // The old content is longer than the new, so a write that failed to truncate would leave a
  // visible tail.
  std::ofstream(tmp.path() / "desktop-port.json") << R"({"port":47083,"padding":"longer text"})";
  write_port_file(tmp.path(), 47081);
  EXPECT_EQ(read_text(tmp.path() / "desktop-port.json"), R"({"port":47081})");
  write_port_file(tmp.path() / "missing-folder", 47081);  // ignored, no crash
}

TEST(PortChoice, ChoiceTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> saved_file;
    // Ports the fake bind test reports as taken; the others count as free.
    std::set<std::uint16_t> busy;
    PortChoice want;
    std::vector<std::string> want_log;
    std::optional<std::string> want_file;  // nullopt: no file afterwards
    // Set this only together with saved_file, because the modification time is read before the
    // call and reading it throws when there is no file.
    bool file_untouched = false;
  };
  // With 47082 saved and busy, the search starts again at the bottom of the range, picks 47080,
  // logs the move and saves the new port. A saved 8080 is passed over without a log line. A pinned
  // port leaves the saved file alone, even when it is busy or out of range, and a pinned value
  // that does not parse falls back to the normal search. If the four ports are busy, the refusal
  // also leaves the file as it was.
  const Case cases[] = {
      {"saved busy, first free chosen",
       {},
       R"({"port":47082})",
       {47082},
       47080,
       {"saved port 47082 is busy; chose 47080"},
       R"({"port":47080})"},
      {"saved free kept, file untouched",
       {},
       R"({ "port": 47082, "note": "x" })",
       {},
       47082,
       {},
       R"({ "port": 47082, "note": "x" })",
       true},
      {"saved outside the range is not tried",
       {},
       R"({"port":8080})",
       {},
       47080,
       {},
       R"({"port":47080})"},
      {"no file, skips busy ports",
       {},
       std::nullopt,
       {47080, 47081},
       47082,
       {},
       R"({"port":47082})"},
      {"saved fractional counts as none",
       {},
       R"({"port":47081.0})",
       {},
       47080,
       {},
       R"({"port":47080})"},
      {"saved busy, tried again in its turn",
       {},
       R"({"port":47081})",
       {47080, 47081},
       47082,
       {"saved port 47081 is busy; chose 47082"},
       R"({"port":47082})"},
      {"all busy",
       {},
       R"({"port":47081})",
       {47080, 47081, 47082, 47083},
       std::unexpected(LaunchRefusal::PortsBusy),
       {},
       R"({"port":47081})",
       true},
      {"pinned outside the range",
       {{"CORVANE_DESKTOP_PORT", "47090"}},
       R"({"port":47081})",
       {47090},
       47090,
       {"test launch pinned to port 47090, where sign-in cannot work"},
       R"({"port":47081})",
       true},
      {"pinned inside the range is used even when busy",
       {{"CORVANE_DESKTOP_PORT", "47081"}},
       std::nullopt,
       {47081},
       47081,
       {},
       std::nullopt},
      {"pinned value that does not parse",
       {{"CORVANE_DESKTOP_PORT", "abc"}},
       std::nullopt,
       {},
       47080,
       {},
       R"({"port":47080})"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp.path() / "desktop-port.json";
    if (c.saved_file) std::ofstream(file) << *c.saved_file;
    const auto before = c.file_untouched ? fs::last_write_time(file) : fs::file_time_type{};
    std::vector<std::string> log;
    // Records the ports that the choice asks about, so the case below can prove that no question
    // was asked.
    std::vector<std::uint16_t> tested;
    PortChoiceInput input;
    // The callbacks hold references to this iteration's locals, so the input must not be used
    // beyond it.
    input.env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    input.data_dir = tmp.path();
    input.is_free = [&](std::uint16_t p) {
      tested.push_back(p);
      return !c.busy.contains(p);
    };
    input.log = [&](std::string_view line) { log.emplace_back(line); };

    EXPECT_EQ(choose_backend_port(input), c.want) << c.name;
    EXPECT_EQ(log, c.want_log) << c.name;
    EXPECT_EQ(read_text(file), c.want_file) << c.name;
    // Comparing the text alone would miss a rewrite with identical content; the modification time
    // is there to show it.
    if (c.file_untouched) EXPECT_EQ(fs::last_write_time(file), before) << c.name;
    // These conditions single out the case of a pinned port inside the range that is busy.
    if (c.env.contains("CORVANE_DESKTOP_PORT") && c.want == PortChoice(47081) && c.busy.size() == 1)
      EXPECT_TRUE(tested.empty()) << "a pinned port is never bind-tested";
  }
}

TEST(PortChoice, BindTestSeesAHeldPort) {
  // Port 0 lets the system pick an unused port, which avoids clashes with other programs; the
  // number it picked is read back from the socket.
  auto held = platform::listen_loopback(0, {.backlog = 1});
  ASSERT_TRUE(held) << held.error().message;
  const std::uint16_t port = platform::local_port(held->get()).value();
  EXPECT_FALSE(port_is_free(port));
  // Closing the listener frees the port. The two checks after it differ in purpose: the second
  // fails if the first one left its own socket bound.
  held->reset();
  EXPECT_TRUE(port_is_free(port));
  EXPECT_TRUE(port_is_free(port)) << "the test must not hold the port";
}

TEST(PortChoice, TextForms) {
  EXPECT_EQ(port_choice_text(PortChoice(47081)), "Ok(47081)");
  EXPECT_EQ(port_choice_text(std::unexpected(LaunchRefusal::AnotherCopy)), "Err(AnotherCopy)");
  EXPECT_EQ(port_choice_text(std::unexpected(LaunchRefusal::PortsBusy)), "Err(PortsBusy)");
  EXPECT_EQ(port_conflict_text({PortConflictDecision::Kind::MoveTo, 47082}), "MoveTo(47082)");
  EXPECT_EQ(port_conflict_text({PortConflictDecision::Kind::PortsBusy}), "PortsBusy");
  EXPECT_EQ(port_conflict_text({PortConflictDecision::Kind::GiveUp}), "GiveUp");

  const fs::path dir = "/home/u/.local/share/Corvane";
  // Each refusal has a stable code and a message for the user. Both name the logs folder below the
  // data directory, but a refusal of kind Other has nothing more specific to add.
  const std::tuple<LaunchRefusal, std::string, std::string> refusals[] = {
      {LaunchRefusal::AnotherCopy, "another_copy",
       "Another Corvane is running from /home/u/.local/share/Corvane. Logs: "
       "/home/u/.local/share/Corvane/logs"},
      {LaunchRefusal::PortsBusy, "ports_busy",
       "Ports 47080-47083 are all in use. Logs: /home/u/.local/share/Corvane/logs"},
      {LaunchRefusal::Other, "start_failed", "Logs: /home/u/.local/share/Corvane/logs"},
  };
  for (const auto& [refusal, code, text] : refusals) {
    EXPECT_EQ(launch_refusal_code(refusal), code);
    EXPECT_EQ(report_other_copy(refusal, dir), text);
  }
  EXPECT_EQ(launch_refusal_name(LaunchRefusal::Other), "Other");
}

}  // namespace
}  // namespace corvane::desktop
