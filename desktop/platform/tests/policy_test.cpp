/*
 * Checks how a policy value is looked up in a machine file and a user file, and where those files
 * are by default. Most outcomes sit in one table, which writes both files afresh for each case and
 * compares the result as text. The rule behind it is that a machine entry decides even when it is
 * bad: the user file counts only where the machine file or the name in it is missing.
 */
#include "corvane/platform/policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace corvane::platform {
namespace {

class PolicyTest : public ::testing::Test {
 protected:
  // Writes the machine and user files; a null text leaves that file out.
  PolicyFiles files(const char* machine, const char* user) {
    // The two files get separate directories, so either can be missing altogether; a directory is
    // created only along with its file.
    PolicyFiles f{dir_.path() / "etc" / "desktop-policy.json",
                  dir_.path() / "config" / "desktop-policy.json"};
    for (auto [text, path] : {std::pair{machine, f.machine}, {user, f.user}}) {
      if (text == nullptr) continue;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << text;
    }
    return f;
  }
  testing::TempDir dir_;
};

// Puts the kind and the value into one string, so that a number 1 and a string "1" cannot compare
// equal. The last line assumes a number, as the other kinds have returned by then.
std::string show(const PolicyValue& v) {
  if (std::holds_alternative<PolicyAbsent>(v)) return "absent";
  if (std::holds_alternative<PolicyUnreadable>(v)) return "unreadable";
  if (auto* s = std::get_if<std::string>(&v)) return "string:" + *s;
  return "number:" + std::to_string(std::get<std::uint32_t>(v));
}

TEST_F(PolicyTest, MachineOverUserAndEveryKindOfOutcome) {
  const std::string long_text(kPolicyStringLimit + 1, 'x');
  const std::string long_json = "{\"OrgServerUrl\": \"" + long_text + "\"}";
  // Dropping one character from the limit + 1 text leaves exactly the limit, the longest string
  // accepted.
  const std::string max_json = "{\"OrgServerUrl\": \"" + long_text.substr(1) + "\"}";
  struct Case {
    const char* name;
    // The cases hold bare pointers, so `long_json` and `max_json` must outlive the table.
    const char* machine;
    const char* user;
    const char* value;
    PolicyType type;
    std::string want;
  };
  const Case cases[] = {
      {"machine wins", R"({"RequireServer": 0})", R"({"RequireServer": 1})", "RequireServer",
       PolicyType::Number, "number:0"},
      {"user fills a gap", R"({"Other": 1})", R"({"RequireServer": 1})", "RequireServer",
       PolicyType::Number, "number:1"},
      {"no machine file", nullptr, R"({"OrgServerUrl": "https://u"})", "OrgServerUrl",
       PolicyType::String, "string:https://u"},
      {"no files", nullptr, nullptr, "OrgServerUrl", PolicyType::String, "absent"},
      {"wrong type in machine hides user", R"({"OrgServerUrl": 7})",
       R"({"OrgServerUrl": "https://u"})", "OrgServerUrl", PolicyType::String, "unreadable"},
      {"number stored as string", R"({"RequireServer": "1"})", nullptr, "RequireServer",
       PolicyType::Number, "unreadable"},
      {"negative number", R"({"RequireServer": -1})", nullptr, "RequireServer", PolicyType::Number,
       "unreadable"},
      {"beyond a DWORD", R"({"RequireServer": 4294967296})", nullptr, "RequireServer",
       PolicyType::Number, "unreadable"},
      {"largest DWORD", R"({"RequireServer": 4294967295})", nullptr, "RequireServer",
       PolicyType::Number, "number:4294967295"},
      {"malformed machine file", "{not json", R"({"RequireServer": 0})", "RequireServer",
       PolicyType::Number, "unreadable"},
      {"name given twice", R"({"RequireServer": 0, "RequireServer": 1})", nullptr, "RequireServer",
       PolicyType::Number, "unreadable"},
      {"same name in a nested object is fine", R"({"a": {"RequireServer": 1}, "RequireServer": 0})",
       nullptr, "RequireServer", PolicyType::Number, "number:0"},
      {"not an object", "[1]", nullptr, "RequireServer", PolicyType::Number, "unreadable"},
      {"string too long", long_json.c_str(), nullptr, "OrgServerUrl", PolicyType::String,
       "unreadable"},
      {"string at the limit", max_json.c_str(), nullptr, "OrgServerUrl", PolicyType::String,
       "string:" + long_text.substr(1)},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path() / "etc");
    std::filesystem::remove_all(dir_.path() / "config");
    EXPECT_EQ(show(read_policy_value(files(c.machine, c.user), c.value, c.type)), c.want) << c.name;
  }
}

// Something that exists but cannot be read as a file must not pass for "absent", which would look
// like no policy being set.
TEST_F(PolicyTest, ADirectoryInPlaceOfTheFileIsUnreadable) {
  std::filesystem::create_directories(dir_.path() / "desktop-policy.json");
  EXPECT_EQ(show(read_policy_file_value(dir_.path() / "desktop-policy.json", "RequireServer",
                                        PolicyType::Number)),
            "unreadable");
}

TEST(DefaultPolicyFilesTest, MachineUnderEtcAndUserUnderConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
  // The variable has to be set before this call. The checks below are EXPECTs, so a mismatch still
  // reaches the `unsetenv` and later tests do not inherit the setting.
  const auto f = default_policy_files();
  EXPECT_EQ(f.machine, "/etc/corvane/desktop-policy.json");
  EXPECT_EQ(f.user, "/home/u/.cfg/corvane/desktop-policy.json");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvane::platform
