/*
 * Checks and prepares a process launch that is tied to the connector's job, then hands it to
 * spawn. The path and arguments are checked first, and the environment is put into a fixed order
 * before the request is filled. A separate helper reads the system root from the environment, with
 * a fixed fallback.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

#include "platform/job.h"
#include "platform/spawn_in_job.h"

namespace corvane::platform {
namespace {

// C strings end at the first NUL, so a path or argument holding one would be cut short on its way
// to the system.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The root locale keeps the result the same whatever the user's language; Turkish rules, for one,
// would map "i" to a dotted capital.
std::string upper(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, where a character takes more bytes than it needs: C0 80 decodes to
    // 0, below the two-byte minimum of 0x80. The next test also refuses surrogates, such as ED A0
    // 80 for U+D800.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::vector<EnvEntry> sorted_environment(std::vector<EnvEntry> env) {
  std::vector<std::pair<std::string, EnvEntry>> keyed;
  keyed.reserve(env.size());
  // std::move is only a cast here, so the name is still intact when upper reads it, whichever
  // argument is evaluated first.
  for (auto& e : env) keyed.emplace_back(upper(e.name), std::move(e));
  // Names that differ only in case get equal keys, and the stable sort keeps them in the order
  // given; none is dropped.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EnvEntry> out;
  out.reserve(keyed.size());
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

Result<SpawnedProcess> spawn_process_in_job(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<EnvEntry>& env,
                                            const StdStreams& stdio,
                                            const std::vector<InheritedFd>& extra_fds) {
  auto job = connector_job();
  // Without a job the launch is refused, rather than starting a process that nothing would end.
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
  request.job = std::move(job);
  return spawn(request);
}

std::string system_root_or_default() {
  const char* v = std::getenv("SystemRoot");
  // An unset variable or one that is not valid UTF-8 gives the fallback; one that is set but empty
  // is returned as it is.
  if (v != nullptr && valid_utf8(v)) return v;
  return "C:\\Windows";
}

}  // namespace corvane::platform
