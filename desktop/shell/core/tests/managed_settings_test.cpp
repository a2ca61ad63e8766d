/*
 * Pins down how administrator policy becomes the server settings of the shell. One table covers
 * the cleaning of a server origin; another writes machine and user policy files, merges them
 * through managed_settings and compares the result with two separate message streams. The merge
 * works setting by setting, so the origin can come from one file and the connection requirement
 * from the other. The last test fixes the summary line built from the merged result.
 */
#include "corvane/shell/core/managed_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// The base class supplies the directory and its path; this type just fixes the name prefix.
struct TempDir : corvane::testing::TempDir {
  TempDir() : corvane::testing::TempDir("corvane-policy") {}
};

TEST(ManagedSettings, NormalizeServerOrigin) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  https://corvane.example.com/  ", "https://corvane.example.com"},
      {"https://corvane.example.com", "https://corvane.example.com"},
      {"HTTPS://Corvane.Example.COM", "https://corvane.example.com"},
      {"https://corvane.example.com:8443/", "https://corvane.example.com:8443"},
      {"https://corvane.example.com:443/", "https://corvane.example.com"},
      {"http://localhost", "http://localhost"},
      {"http://localhost:8000/", "http://localhost:8000"},
      {"http://127.0.0.1:47081", "http://127.0.0.1:47081"},
      {"http://[::1]:5000/", "http://[::1]:5000"},
      {"http://localhost:80/", "http://localhost"},
      {"https://10.0.0.5/", "https://10.0.0.5"},
      {"http://corvane.example.com/", std::nullopt},
      {"http://127.0.0.2/", std::nullopt},
      {"http://localhost.example.com/", std::nullopt},
      {"https://corvane.example.com/app", std::nullopt},
      {"https://corvane.example.com/?x=1", std::nullopt},
      {"https://corvane.example.com/#top", std::nullopt},
      {"https://user@corvane.example.com/", std::nullopt},
      {"https://user:pw@corvane.example.com/", std::nullopt},
      {"https://:pw@corvane.example.com/", std::nullopt},
      {"ftp://corvane.example.com/", std::nullopt},
      {"wss://corvane.example.com/", std::nullopt},
      {"corvane.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://corvane.example.com:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(normalize_server_origin(input), want) << input;
}

TEST(ManagedSettings, PolicyPrecedenceAndReporting) {
  struct Case {
    const char* name;
    std::optional<std::string> machine, user;  // file contents; nullopt: no file
    ManagedSettings want;
    // The two lists keep ordinary log lines apart from error lines, so a message sent to the wrong
    // callback fails the case.
    std::vector<std::string> want_log, want_err;
  };
  const std::string ignored =
      "managed setting OrgServerUrl ignored: not an https:// origin (or http:// to this computer)";
  const std::string unreadable =
      "managed settings: the machine policy OrgServerUrl could not be read; not applied";
  // A machine value that is present but unreadable still blocks the user's value: the origin 7
  // yields no server at all, not the user's. RequireServer leans towards true when in doubt: the
  // number 0 means not required, but the text "0" and a malformed machine file both mean required.
  // An absent machine value, by contrast, lets the user's value through.
  const Case cases[] = {
      {"no policy", std::nullopt, std::nullopt, {}, {}, {}},
      {"machine origin trimmed",
       R"({"OrgServerUrl": " https://corvane.example.com/ "})",
       std::nullopt,
       {"https://corvane.example.com", false},
       {},
       {}},
      {"user origin when the machine has none",
       R"({"RequireServer": 0})",
       R"({"OrgServerUrl": "https://user.example.com"})",
       {"https://user.example.com", false},
       {},
       {}},
      {"machine origin wins",
       R"({"OrgServerUrl": "https://machine.example.com"})",
       R"({"OrgServerUrl": "https://user.example.com", "RequireServer": 1})",
       {"https://machine.example.com", true},
       {},
       {}},
      {"machine RequireServer 0 wins over user 1",
       R"({"RequireServer": 0})",
       R"({"RequireServer": 1})",
       {std::nullopt, false},
       {},
       {}},
      {"RequireServer stored as text counts as required",
       R"({"RequireServer": "0"})",
       std::nullopt,
       {std::nullopt, true},
       {},
       {}},
      {"rejected origin is logged",
       R"({"OrgServerUrl": "http://corvane.example.com"})",
       std::nullopt,
       {std::nullopt, false},
       {ignored},
       {}},
      {"machine origin of the wrong type hides the user's",
       R"({"OrgServerUrl": 7})",
       R"({"OrgServerUrl": "https://user.example.com"})",
       {std::nullopt, false},
       {},
       {unreadable}},
      {"malformed machine file: both unreadable",
       "{not json",
       R"({"OrgServerUrl": "https://user.example.com", "RequireServer": 0})",
       {std::nullopt, true},
       {},
       {unreadable}},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's policy files from being read by the next.
    TempDir tmp;
    platform::PolicyFiles files{tmp.path() / "machine.json", tmp.path() / "user.json"};
    // The temporary stream closes at the end of the statement, so the contents are on file before
    // managed_settings reads them. Without a value no file is made, which is the "no policy"
    // situation.
    if (c.machine) std::ofstream(files.machine) << *c.machine;
    if (c.user) std::ofstream(files.user) << *c.user;
    std::vector<std::string> log, err;
    // The first callback receives ordinary lines and the last one errors; both copy the text
    // because the view need not outlive the call.
    const auto got = managed_settings([&](std::string_view l) { log.emplace_back(l); }, files,
                                      [&](std::string_view l) { err.emplace_back(l); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(log, c.want_log) << c.name;
    EXPECT_EQ(err, c.want_err) << c.name;
  }
}

TEST(ManagedSettings, AppliedLine) {
  // Default settings, with neither a server nor a requirement, produce no line; either one alone
  // is enough to produce it.
  EXPECT_EQ(managed_settings_applied_line({}), std::nullopt);
  EXPECT_EQ(managed_settings_applied_line({"https://c.example.com", false}),
            "managed settings applied: server https://c.example.com, connection not required");
  EXPECT_EQ(managed_settings_applied_line({std::nullopt, true}),
            "managed settings applied: server none, connection required");
}

}  // namespace
}  // namespace corvane::desktop
