#include "corvane/log_redaction/path_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "case_table.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

// An empty expectation means the path stays.
TEST(RewriteWithheldPath, GoldenCases) {
  const Case cases[] = {
      {"/usr/lib/python3/dist-packages/yaml/x.py", "", "system path"},
      {"/proc/12/status", "", "proc"},
      {"site-packages/pkg/mod.py", "", "library"},
      {R"(C:\Users\bob\AppData\Local\Python\Lib\site-packages\pkg\x.py)", "", "home library"},
      {"/mnt/env/lib/python3.11/pkg/x.py", "/mnt/[path withheld]", "library under a data root"},
      {"/var/lib/app/state.db", "", "state file"},
      {"/opt/bot_storage/cache.sqlite", "", "state file under bot_storage"},
      {"/mnt/share/app.log", "/mnt/[path withheld]", "log under mnt"},
      {"/mnt/share/.git/index.lock", "", "git lock"},
      {"config/app_config.yaml", "", "project file"},
      {"tests/conftest.py:", "", "project file trimmed"},
      {"src/config/app_config.yaml", "[path withheld]", "relative with extension"},
      {"application/json", "", "media type"},
      {"~/notes/plan.txt", "", "home shorthand"},
      {"format/ext=csv", "", "extension field"},
      {"/mnt/[path withheld]", "", "already withheld"},
      {"reports/q3.xlsx", "[path withheld]", "relative file"},
      {"reports/q3", "", "relative folder"},
      {"uploads/q3", "uploads/[path withheld]", "data root"},
      {"/tmp/build/out.txt", "", "absolute outside data roots"},
      {"/mnt", "", "nothing after the root"},
      {"/home", "", "nothing after home"},
      {"/mnt/", "/mnt/[path withheld]", "empty piece"},
      {"/mnt/uploads", "", "only data roots"},
      {"/Volumes/<catalog>", "", "placeholder"},
      {"/Volumes/{catalog}/raw/events.json", "", "placeholder and slugs"},
      {"/Volumes/{catalog}/Raw/events.json", "/Volumes/[path withheld]", "not a slug"},
      {"/srv/bot_storage/documents/q3/plan.docx", "/srv/bot_storage/documents/[path withheld]",
       "kept layout"},
      {"/srv/bot_storage/documents", "", "layout with nothing after"},
      {"/srv/bot_storage/other/x.bin", "/srv/bot_storage/[path withheld]", "other folder"},
      {"/srv/bot_storage/storage/thread_search/run_7/a.json",
       "/srv/bot_storage/storage/thread_search/[path withheld]", "two kept components"},
      {"/srv/bot_storage/storage/sales_index/part-0.parquet",
       "/srv/bot_storage/storage/sales_index/[path withheld]", "collection folder"},
      {"/data/bot_git/.corvane_runtime/python_envs/base/bin/python3",
       "/data/bot_git/.corvane_runtime/python_envs/[path withheld]", "runtime layout"},
      {"/Workspace/Repos/blueprints/x.yaml", "/Workspace/[path withheld]", "first root decides"},
      {R"(C:\Users\bob\Documents\Q3 plan.docx)", R"(C:\Users\bob\[path withheld])", "home"},
      {"/home/bob/notes.txt", "/home/bob/[path withheld]", "home file"},
      {"/home/bob", "", "home folder"},
      {"/home/bob/", "", "home folder slash"},
      {"/home/bob/.bashrc", "", "dot file"},
      {"/Users/bob/Library/Application Support/Corvane/bot_storage/documents/a.pdf",
       "/Users/bob/Library/Application Support/Corvane/bot_storage/documents/[path withheld]",
       "application support"},
      {"/Users/bob/Library/Application Support/Corvane/cache/x.bin", "", "no data root after"},
      {R"(D:\mnt\raw\x.csv)", R"(D:\mnt\[path withheld])", "drive"},
      {"/mnt//raw/x.csv", "/mnt/[path withheld]", "doubled separator"},
  };
  for (const auto& c : cases) {
    auto r = rewrite_withheld_path(c.input);
    EXPECT_EQ(r.value_or(""), c.expected) << c.why << ": " << c.input;
  }
}

// The memo gives the rules' own answers, for a path asked before and for one asked first, past
// its length limit and for paths that fall in a slot another path holds.
TEST(PathRuleMemo, AnswersAsTheRules) {
  std::vector<std::string> paths = {"/srv/app/bot_storage/documents/cfg.yaml",
                                    "/usr/lib/python3.11/asyncio/runners.py",
                                    "bot_storage/documents/x.py",
                                    "a/b",
                                    "~/notes/a.txt",
                                    "/home/al/x/[path withheld]",
                                    "/mnt/data/" + std::string(300, 'a') + "/f.csv"};
  for (int i = 0; i < 4200; ++i) paths.push_back("/mnt/d" + std::to_string(i) + "/x");
  PathRuleMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : paths) {
      ASSERT_EQ(memo.rewrite(p), rewrite_withheld_path(p)) << p << " round " << round;
      ASSERT_EQ(memo.keeps(p), keep_path_as_is(p)) << p << " round " << round;
    }
  }
}

TEST(PathRules, Helpers) {
  EXPECT_TRUE(is_data_root_or_placeholder("mnt,"));
  EXPECT_TRUE(is_data_root_or_placeholder("{bucket}"));
  EXPECT_FALSE(is_data_root_or_placeholder("data"));
  EXPECT_EQ(keep_through_components("/a/bot_storage//x/y/z", 13, 2),
            "/a/bot_storage//x/y/[path withheld]");
}

// Components that reach each branch of the rules (data roots, installed-code markers, state
// files, kept layouts, the home rule, placeholders).
const std::vector<std::string>& rule_parts() {
  static const std::vector<std::string> parts = {
      "mnt",     "home", "bob",     "bot_storage",     "storage", "x_index",   "lib",
      "python3", ".git", "x.db",    "site-packages",   "{id}",    "usr",       "~",
      "",        "a b,", "ext=.py", "[path withheld]", "repos",   "blueprints"};
  return parts;
}

// What the two rules give for a path on its own, for every path of a line that holds a separator.
struct Expected {
  bool path = false;
  bool keeps = false;
  bool gives_nothing = false;
};

std::vector<Expected> expected_for(const std::string& line) {
  const size_t n = line.size();
  std::vector<Expected> want((n + 1) * (n + 1));
  for (size_t start = 0; start < n; ++start) {
    for (size_t end = start + 1; end <= n; ++end) {
      std::string_view path = std::string_view(line).substr(start, end - start);
      if (path.find_first_of("/\\") == std::string_view::npos) continue;
      want[start * (n + 1) + end] = {true, keep_path_as_is(path), !rewrite_withheld_path(path)};
    }
  }
  return want;
}

// Every path of a line, asked of the line's rules and compared with the rules on the path alone.
// The line rules look for separators from where their last question left off; the answers must
// not depend on the order of the questions, so every line is asked forwards and backwards.
template <typename Rules>
void check_line_with(const std::string& line, const std::vector<Expected>& want) {
  const size_t n = line.size();
  Rules rules(line), backwards(line);
  auto check = [&](Rules& r, size_t start, size_t end) {
    const Expected& w = want[start * (n + 1) + end];
    if (!w.path) return;
    ASSERT_EQ(r.keeps(start, end), w.keeps) << line.substr(start, end - start);
    ASSERT_EQ(r.gives_nothing(start, end), w.gives_nothing) << line.substr(start, end - start);
  };
  for (size_t start = 0; start < n; ++start) {
    for (size_t end = start + 1; end <= n; ++end) check(rules, start, end);
  }
  for (size_t start = n; start-- > 0;) {
    for (size_t end = n; end > start; --end) check(backwards, start, end);
  }
}

// Both offset widths: the 32-bit form every ordinary line takes and the 64-bit one. The rules on
// the path alone are asked once per path.
void check_line(const std::string& line) {
  const std::vector<Expected> want = expected_for(line);
  check_line_with<LinePathRules>(line, want);
  check_line_with<WideLinePathRules>(line, want);
}

// The line rules must give, for every path of a line, what the two rules give for that path on
// its own: every line of three components, then longer random lines.
TEST(LinePathRules, AgreeWithTheRulesOnEveryPathOfEveryLineOfThreeComponents) {
  const std::vector<std::string>& parts = rule_parts();
  for (const auto& a : parts) {
    for (const auto& b : parts) {
      for (const auto& c : parts) {
        check_line(a + "/" + b + "\\" + c + "/x");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(LinePathRules, AgreeWithTheRulesOnEveryPathOfLongerRandomLines) {
  const std::vector<std::string>& parts = rule_parts();
  std::mt19937 rng(17);
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> count(4, 12);
  std::uniform_int_distribution<int> sep(0, 5);
  for (int n = 0; n < 200; ++n) {
    std::string line = sep(rng) == 0 ? "/" : "";
    for (int k = count(rng); k > 0; --k) {
      line += parts[pick(rng)];
      int s = sep(rng);
      line += s < 3 ? "/" : s == 3 ? "\\" : s == 4 ? "//" : " ";
    }
    line += "Library/Application Support/Corvane/" + parts[pick(rng)];
    check_line(line);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The line rules keep what they learn of the components in blocks of 64. On lines of hundreds of
// components where the ones that are counted or searched for are rare, a question's count or
// search crosses many blocks, some empty; paths from every start to the line's end and to two
// random ends must agree with the rules on the path alone.
TEST(LinePathRules, AgreeAcrossBlocksOfComponents) {
  const std::vector<std::string>& parts = rule_parts();
  std::mt19937 rng(23);
  std::uniform_int_distribution<size_t> pick(0, parts.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int n = 0; n < 12; ++n) {
    std::string line = n % 2 == 0 ? "/" : "";
    const int rare = n < 6 ? 1 : 5;  // percent of components that are not plain names
    for (int k = 60 + 70 * n; k > 0; --k) {
      line += percent(rng) < rare ? parts[pick(rng)] : std::string(k % 3 == 0 ? "ab" : "a");
      line += percent(rng) < 90 ? "/" : "\\";
    }
    line += "bob/Library/Application Support/Corvane/x";
    auto check_with = [&]<typename Rules>(Rules rules) {
      std::uniform_int_distribution<size_t> any_end(1, line.size());
      for (size_t start = 0; start < line.size(); ++start) {
        for (size_t end : {line.size(), any_end(rng), any_end(rng)}) {
          if (end <= start) continue;
          std::string_view path = std::string_view(line).substr(start, end - start);
          if (path.find_first_of("/\\") == std::string_view::npos) continue;
          ASSERT_EQ(rules.keeps(start, end), keep_path_as_is(path)) << start << " " << end;
          ASSERT_EQ(rules.gives_nothing(start, end), !rewrite_withheld_path(path))
              << start << " " << end;
        }
      }
    };
    check_with(LinePathRules(line));
    check_with(WideLinePathRules(line));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace corvane::log_redaction
