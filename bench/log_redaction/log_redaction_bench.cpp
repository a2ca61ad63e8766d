// Throughput of redact_log_text at 64 KiB, 256 KiB and 1 MiB, and how its time grows with the
// input size (every row should stay linear: time for 2x input at most 2.2x time):
//   - real logs, made at run time from this machine's files (the build's build.log and /var/log
//     files; LOG_REDACTION_BENCH_LOGS, a ':'-separated list, replaces the default list), or a
//     generated log shaped like them when none can be read. Each log gives two rows:
//     "real:" is the log's first bytes (the log repeated when it is shorter than the size), so
//     each size holds other lines, not only more of them; "mix:" is one fixed sample of the log
//     (16 slices of whole lines from evenly spread offsets, 64 KiB in all) repeated, so that
//     every size holds the same content and only the size changes;
//   - the generated ordinary backend log and the mixed adversarial line;
//   - single long lines of one repeated adversarial shape.
// `--per_pass[=KiB]` prints, instead of the benchmark rows, the time of every pass of the pipeline
// on each row at 256 KiB or the size given (best of several runs), to show where the time goes.
// `--linearity[=N]` prints, instead of the benchmark rows, each row's best time at 64 KiB to
// 1 MiB by doublings, timed in turn over N rounds (default 15), the ratio of each doubling, and
// the fewest minor page faults a call took at each size. A "real:" row's doubling also adds other
// lines, so for those it also times the bytes that follow each size's (the rest of the next
// size) alone, and gives the doubling against its two halves: time(2x) over the mean of
// time(first x) and time(next x), which is 2 when the call's time is the sum of its halves'
// whatever they hold. (With glibc's default, moving thresholds,
// calls on 1 MiB take hundreds of faults each, as freed buffers go back to the system between
// calls; GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456
// fixes the thresholds and shows the time without them.)
// `--plain` (before `--linearity`) makes its calls without a workspace, each with buffers of its
// own, as a caller that redacts one text does.
// `--rows=A,B` (before either) keeps only the rows whose names hold one of the given texts, so
// that one row can be profiled alone.
// Under callgrind, `--linearity` and `--per_pass` dump the counts of each timed call as a part of
// its own, named "row/KiB" or "row/KiB/pass/run", e.g.
//   valgrind --tool=callgrind --cache-sim=yes log_redaction_bench --rows=mix: --linearity=1
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define CORVANE_BENCH_CALLGRIND 1
#endif

#include "corpus.h"
#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/line_breaks.h"
#include "corvane/log_redaction/lines.h"
#include "corvane/log_redaction/path_withhold.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/log_redaction/replace.h"
#include "corvane/log_redaction/secret_assignments.h"
#include "corvane/log_redaction/secrets.h"
#include "corvane/log_redaction/url_continuations.h"
#include "corvane/log_redaction/url_passes.h"

namespace {

namespace lr = corvane::log_redaction;

// The benchmark rows' sizes, and the linearity report's (one doubling at a time).
constexpr size_t kSizes[] = {64 << 10, 256 << 10, 1 << 20};
constexpr size_t kLinearitySizes[] = {64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20};

// Callgrind's counts of what runs between the two calls form one part named `name`; outside
// callgrind both do nothing.
void count_begin() {
#ifdef CORVANE_BENCH_CALLGRIND
  CALLGRIND_ZERO_STATS;
#endif
}
void count_end([[maybe_unused]] const std::string& name) {
#ifdef CORVANE_BENCH_CALLGRIND
  CALLGRIND_DUMP_STATS_AT(name.c_str());
#endif
}

// Replaces invalid UTF-8 by U+FFFD, as the excerpt reader does before redaction.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// `seed` repeated (whole lines) and cut to `bytes`, ending on a character boundary.
std::string sized(const std::string& seed, size_t bytes) {
  std::string out;
  out.reserve(bytes + seed.size());
  while (out.size() < bytes) out += seed;
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

// 16 slices of whole lines, about 4 KiB each, from evenly spread offsets of `text` (all of `text`
// when it is no longer than that), ending in a line feed so that repeats join on whole lines.
std::string spread_sample(const std::string& text) {
  constexpr size_t kSlices = 16, kSlice = 4 << 10;
  std::string out;
  if (text.size() <= kSlices * kSlice) {
    out = text;
  } else {
    auto line_end = [&](size_t from) {
      size_t nl = text.find('\n', from);
      return nl == std::string::npos ? text.size() : nl + 1;
    };
    for (size_t s = 0; s < kSlices; ++s) {
      size_t from = s == 0 ? 0 : line_end(s * (text.size() / kSlices) - 1);
      size_t end = from;
      while (end < text.size()) {
        size_t next = line_end(end);
        if (next - from > kSlice && end > from) break;
        end = next;
      }
      out.append(text, from, end - from);
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// A log shaped like package-manager and build logs, for machines without readable logs.
std::string generated_system_log() {
  std::string out;
  for (int i = 0; i < 400; ++i) {
    std::string n = std::to_string(i);
    out += "2026-12-26 16:09:" + std::to_string(10 + i % 50) + " status half-configured libfoo" +
           n + ":amd64 1." + n + "-2+deb12u1\n";
    out += "Setting up libfoo" + n + ":amd64 (1." + n + "-2+deb12u1) ...\n";
    out += "Unpacking python3-bar" + n + " (3.11." + n + "-1) over (3.11.0-1) ...\n";
    out += "Commandline: apt-get install -y --no-install-recommends libre2-dev" + n + "\n";
    out += "[" + n + "/812] Building CXX object desktop/log_redaction/CMakeFiles/x.dir/p" + n +
           ".cpp.o\n";
    out += "/usr/bin/c++ -DFOO=1 -I/work/src/include -O2 -g -std=gnu++23 -MD -MT a" + n +
           ".o -c /work/src/desktop/p" + n + ".cpp\n";
    out +=
        "update-alternatives 2026-12-26 16:10:01: link group c++ updated to point to "
        "/usr/bin/g++\n";
  }
  return out;
}

struct Row {
  std::string name;
  std::function<std::string(size_t)> make;
};

std::vector<Row> real_log_rows() {
  std::vector<std::string> paths;
  if (const char* env = std::getenv("LOG_REDACTION_BENCH_LOGS")) {
    std::stringstream list(env);
    for (std::string p; std::getline(list, p, ':');) {
      if (!p.empty()) paths.push_back(p);
    }
  } else {
    paths = {"build/default/build.log", "build.log",
             "/var/log/dpkg.log",       "/var/log/apt/history.log",
             "/var/log/apt/term.log",   "/var/log/alternatives.log"};
  }
  std::vector<Row> rows;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = to_valid_utf8(buf.str());
    if (text.size() < 1024) continue;
    std::string base = p.substr(p.find_last_of('/') + 1);
    rows.push_back({"real:" + base, [text](size_t n) { return sized(text, n); }});
    rows.push_back(
        {"mix:" + base, [sample = spread_sample(text)](size_t n) { return sized(sample, n); }});
  }
  if (rows.empty()) {
    std::string text = generated_system_log();
    rows.push_back({"real:generated", [text](size_t n) { return sized(text, n); }});
  }
  return rows;
}

std::vector<Row> adversarial_rows() {
  auto repeat = [](std::string unit) { return [unit](size_t n) { return sized(unit, n); }; };
  return {
      {"line:a/b", repeat("a/b ")},
      {"line:~/a", repeat("~/a ")},
      {"line:pwd=a", repeat("pwd=a ")},
      {"line:a=chain", repeat("a=")},
      {"line:x@y.z", repeat("x@y.z ")},
      {"line:long_url",
       [](size_t n) {
         std::string s = "GET https://h.example.com/";
         while (s.size() < n) s += "seg/";
         return sized(s, n);
       }},
      {"line:long_urls", repeat("https://h.example.com/a/b?x=1&y=2 ")},
      {"line:control", repeat("a\x01/b\x1b[1m\xc2\x85 ")},
      {"line:mixed", [](size_t n) { return lr::testing::adversarial_line(n); }},
  };
}

// The `--rows` texts; empty keeps every row.
std::vector<std::string>& row_filter() {
  static std::vector<std::string> texts;
  return texts;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows = real_log_rows();
  rows.push_back({"ordinary", [](size_t n) { return lr::testing::ordinary_log(n); }});
  for (auto& r : adversarial_rows()) rows.push_back(std::move(r));
  const auto& keep = row_filter();
  if (keep.empty()) return rows;
  std::erase_if(rows, [&](const Row& r) {
    return std::none_of(keep.begin(), keep.end(),
                        [&](const std::string& k) { return r.name.find(k) != std::string::npos; });
  });
  return rows;
}

// The calls go through one workspace, as the shell's report path makes them.
void run(benchmark::State& state, const std::string& text) {
  // The first call compiles the patterns; keep that out of the figures.
  benchmark::DoNotOptimize(lr::redact_log_text("warm up"));
  lr::RedactionWorkspace workspace;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lr::redact_log_text(text, workspace));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// The pipeline as a list of named passes, each on the result of the one before, with the
// conditions of the driver (the final path pass repeats passes 5 and 6 only when one of passes
// 5 to 10 changed the text; `changed` tells). The assignment calls share the pipeline's memo.
using Pass =
    std::pair<const char*, std::function<std::string(const std::string&, lr::AssignmentMemo*)>>;
std::vector<Pass> passes(const bool& changed) {
  return {
      {"1 escape",
       [](const std::string& t, lr::AssignmentMemo*) {
         return t.find("\\u") != std::string::npos ? lr::decode_json_escapes(t) : t;
       }},
      {"2 colour",
       [](const std::string& t, lr::AssignmentMemo*) {
         return t.find('\x1b') != std::string::npos ? lr::replace_all_with(lr::sgr_pattern(), t, "")
                                                    : t;
       }},
      {"3 break",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::replace_line_breaks(t); }},
      {"4 control",
       [](const std::string& t, lr::AssignmentMemo*) {
         return lr::may_hold_control(t) ? lr::withhold_control_sequences(t) : t;
       }},
      {"5 headers",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::redact_credential_headers(t); }},
      {"6 assignments",
       [](const std::string& t, lr::AssignmentMemo* memo) {
         return lr::redact_secret_assignments(t, true, memo);
       }},
      {"7 url paths",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::withhold_url_paths(t); }},
      {"8 hostless paths",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::withhold_hostless_paths(t); }},
      {"9 continuations",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::withhold_url_continuations(t); }},
      {"10 hostless urls",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::withhold_hostless_urls(t); }},
      {"11a headers",
       [&changed](const std::string& t, lr::AssignmentMemo*) {
         return changed && lr::find_byte_of(t, "/\\") != std::string::npos
                    ? lr::redact_credential_headers(t)
                    : t;
       }},
      {"11b assignments",
       [&changed](const std::string& t, lr::AssignmentMemo* memo) {
         return changed && lr::find_byte_of(t, "/\\") != std::string::npos
                    ? lr::redact_secret_assignments(t, true, memo)
                    : t;
       }},
      {"11c paths",
       [](const std::string& t, lr::AssignmentMemo*) { return lr::withhold_paths(t).value_or(t); }},
      {"12 secrets", [](const std::string& t,
                        lr::AssignmentMemo* memo) { return lr::redact_secrets(t, false, memo); }},
  };
}

// Minor page faults of the process so far: a call whose buffers the allocator maps afresh pays
// one for every page it first touches.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <class F>
double best_seconds(F&& f, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

int per_pass_report(size_t size) {
  benchmark::DoNotOptimize(lr::redact_log_text("warm up"));
  for (const auto& row : all_rows()) {
    std::string text = row.make(size);
    std::printf("%s, %zu bytes\n", row.name.c_str(), text.size());
    double total = 0;
    std::string cur = text;
    bool changed = false;
    int index = 0;
    lr::AssignmentMemo memo;
    for (const auto& [name, fn] : passes(changed)) {
      std::string next;
      // Each run starts from the memo as the pass found it, copied before the clock starts.
      std::vector<lr::AssignmentMemo> memos(3, memo);
      size_t run = 0;
      std::string part = row.name + "/" + std::to_string(size >> 10) + "/" + name + "/";
      std::vector<std::string> parts = {part + "0", part + "1", part + "2"};
      double s = best_seconds(
          [&] {
            count_begin();
            next = fn(cur, &memos[run]);
            count_end(parts[run++]);
          },
          3);
      memo = memos[0];
      ++index;
      if (index >= 5 && index <= 10 && next != cur) changed = true;
      total += s;
      std::printf("  %-18s %9.3f ms %9.1f MB/s%s\n", name, s * 1e3, cur.size() / s / 1e6,
                  next == cur ? "  (unchanged)" : "");
      cur = std::move(next);
    }
    if (cur != lr::redact_log_text(text)) std::printf("  passes disagree with redact_log_text\n");
    std::printf("  %-18s %9.3f ms %9.1f MB/s\n", "total", total * 1e3, text.size() / total / 1e6);
  }
  return 0;
}

// Each row's sizes timed in turn, round after round, best of `rounds` each: on a shared machine
// whose speed drifts, sizes timed minutes apart give ratios that say more about the drift than
// about the code. Prints the times and time(2x) / time(x) for each doubling, marking a row with
// a ratio over 2.2. The "real:" rows come apart: their sizes differ in content too, so each of
// them also times the bytes its next size adds, in the same rounds, and is marked by its
// doublings against their halves. Each row's calls share one workspace (as the report path's
// do), or none with `plain`.
int linearity_report(int rounds, bool plain) {
  benchmark::DoNotOptimize(lr::redact_log_text("warm up"));
  constexpr size_t kCount = std::size(kLinearitySizes);
  auto print_head = [] {
    std::printf("%-22s", "row");
    for (size_t size : kLinearitySizes) std::printf(" %6zu KiB", size >> 10);
    for (size_t i = 1; i < kCount; ++i) {
      std::printf(" %7s", (std::to_string(kLinearitySizes[i - 1] >> 10) + "->" +
                           std::to_string(kLinearitySizes[i] >> 10))
                              .c_str());
    }
    std::printf("\n");
  };
  std::vector<Row> rows = all_rows();
  std::stable_partition(rows.begin(), rows.end(),
                        [](const Row& r) { return !r.name.starts_with("real:"); });
  print_head();
  bool prefix_head = false;
  for (const auto& row : rows) {
    if (row.name.starts_with("real:") && !prefix_head) {
      std::printf(
          "\nThe log's first bytes at each size (other lines at each size, so the first ratios mix\n"
          "content with size; the second line times what each next size adds, and the ratios\n"
          "there set each doubling against its two halves; the mix: row of the same log holds\n"
          "one content at every size):\n");
      print_head();
      prefix_head = true;
    }
    // For a "real:" row, texts[kCount + i] is what the prefix of size i + 1 adds to that of i.
    const bool prefix = row.name.starts_with("real:");
    std::vector<std::string> texts;
    for (size_t size : kLinearitySizes) texts.push_back(row.make(size));
    if (prefix) {
      for (size_t i = 0; i + 1 < kCount; ++i) texts.push_back(texts[i + 1].substr(texts[i].size()));
    }
    auto part_name = [&](size_t k) {
      return k < kCount ? row.name + "/" + std::to_string(kLinearitySizes[k] >> 10)
                        : row.name + "+next/" + std::to_string(kLinearitySizes[k - kCount] >> 10);
    };
    // A row's first call may compile patterns and build matcher states that no earlier row
    // needed: a one-off cost, not one of size, so it is kept out of the rounds.
    benchmark::DoNotOptimize(lr::redact_log_text(texts[0]));
    lr::RedactionWorkspace workspace;
    auto redact = [&](const std::string& text) {
      if (plain) {
        benchmark::DoNotOptimize(lr::redact_log_text(text));
      } else {
        benchmark::DoNotOptimize(lr::redact_log_text(text, workspace));
      }
    };
    const size_t count = texts.size();
    std::vector<double> best(count, 1e9);
    std::vector<long> faults(count, -1);
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < count; ++i) {
        // Alternate the order so that no text always runs first in a round.
        size_t k = r % 2 == 0 ? i : count - 1 - i;
        long before = minor_faults();
        count_begin();
        best[k] = std::min(best[k], best_seconds([&] { redact(texts[k]); }, 1));
        count_end(part_name(k));
        long took = minor_faults() - before;
        faults[k] = faults[k] < 0 ? took : std::min(faults[k], took);
      }
    }
    std::printf("%-22s", row.name.c_str());
    for (size_t i = 0; i < kCount; ++i) std::printf(" %7.2f ms", best[i] * 1e3);
    bool over = false;
    for (size_t i = 1; i < kCount; ++i) {
      double ratio = best[i] / best[i - 1];
      if (!prefix) over = over || ratio > 2.2;
      std::printf(" %7.2f", ratio);
    }
    std::printf("%s\n", over ? "  over 2.2" : "");
    if (prefix) {
      std::printf("%-22s", "  the next bytes alone");
      for (size_t i = 0; i + 1 < kCount; ++i) std::printf(" %7.2f ms", best[kCount + i] * 1e3);
      std::printf(" %10s", "");
      for (size_t i = 1; i < kCount; ++i) {
        double ratio = best[i] / ((best[i - 1] + best[kCount + i - 1]) / 2);
        over = over || ratio > 2.2;
        std::printf(" %7.2f", ratio);
      }
      std::printf("  against its halves%s\n", over ? "  over 2.2" : "");
    }
    std::printf("%-22s", "  page faults a call");
    for (size_t i = 0; i < kCount; ++i) std::printf(" %10ld", faults[i]);
    std::printf("\n");
  }
  return 0;
}

void register_rows() {
  for (const auto& row : all_rows()) {
    for (size_t size : kSizes) {
      auto text = std::make_shared<std::string>(row.make(size));
      benchmark::RegisterBenchmark((row.name + "/" + std::to_string(size >> 10) + "KiB").c_str(),
                                   [text](benchmark::State& s) { run(s, *text); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) {
      plain = true;
      continue;
    }
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      std::stringstream list(argv[i] + 7);
      for (std::string t; std::getline(list, t, ',');) {
        if (!t.empty()) row_filter().push_back(t);
      }
      continue;
    }
    if (std::strncmp(argv[i], "--per_pass", 10) == 0) {
      long kib = argv[i][10] == '=' ? std::atol(argv[i] + 11) : 256;
      return per_pass_report(static_cast<size_t>(kib > 0 ? kib : 256) << 10);
    }
    if (std::strncmp(argv[i], "--linearity", 11) == 0) {
      int rounds = argv[i][11] == '=' ? std::atoi(argv[i] + 12) : 15;
      return linearity_report(rounds > 0 ? rounds : 15, plain);
    }
  }
  // `--rows` and `--plain` are ours, not the benchmark library's.
  argc = static_cast<int>(std::remove_if(argv + 1, argv + argc,
                                         [](const char* a) {
                                           return std::strncmp(a, "--rows=", 7) == 0 ||
                                                  std::strcmp(a, "--plain") == 0;
                                         }) -
                          argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_rows();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
