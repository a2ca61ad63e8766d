/*
 * Refuses a start that lacks a job, has a NUL in the program path or an argument, or has a double
 * quote in the program path, and passes anything else on to `spawn()` with its environment sorted.
 * These checks come before the request is built, so nothing has been started when one of them
 * fails. The system root lookup stands apart and only reads the environment.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

#include "corvane/common/utf8.h"
#include "corvane/platform/job.h"
#include "corvane/platform/spawn_in_job.h"

namespace corvane::platform {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string upper(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

std::vector<EnvEntry> sorted_environment(std::vector<EnvEntry> env) {
  std::vector<std::pair<std::string, EnvEntry>> keyed;
  keyed.reserve(env.size());
  // `std::move` is only a cast here, so `upper` has read the name before the pair's constructor
  // empties the entry.
  for (auto& e : env) keyed.emplace_back(upper(e.name), std::move(e));
  // Names b, A, a get the keys B, A, A and come out as A, a, b.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EnvEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

Result<SpawnedProcess> spawn_process_in_job(const std::shared_ptr<Job>& job,
                                            const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<EnvEntry>& env,
                                            const StdStreams& stdio,
                                            const std::vector<InheritedFd>& extra_fds) {
  if (!job) return fail("no kill-on-close job for the Rerudad");
  if (has_nul(program.native())) return fail("a NUL inside a path or argument");
  for (const auto& a : args) {
    if (has_nul(a)) return fail("a NUL inside a path or argument");
  }
  // The Windows command line cannot carry such a path; refusing it here keeps one contract.
  if (program.native().find('"') != std::string::npos) {
    return fail("an argument that needs quoting");
  }
  SpawnRequest request;
  request.program = program;
  request.args = args;
  request.env = sorted_environment(env);
  request.stdio = stdio;
  request.extra_fds = extra_fds;
  request.job = job;
  return spawn(request);
}

std::string system_root_or_default() {
  const char* v = std::getenv("SystemRoot");
  if (v != nullptr && utf8::is_valid(v)) return v;
  return "C:\\Windows";
}

}  // namespace corvane::platform
