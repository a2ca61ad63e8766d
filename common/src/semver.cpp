/*
 * Parses, prints and orders semantic versions. Parsing cuts from the right, build first and
 * pre-release second, until the three core numbers remain. The comparison relies on numeric
 * pre-release identifiers having no leading zeros, a rule that parse enforces but a hand-filled
 * SemVer must keep itself.
 */
#include "corvane/common/semver.h"

#include <charconv>

namespace corvane {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return fail(std::string(what) + " is not a number");
  if (s.size() > 1 && s[0] == '0') return fail(std::string(what) + " has a leading zero");
  std::uint64_t v = 0;
  // The checks above leave only digits, so overflow of 64 bits is the one failure still possible
  // here, hence the message.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return fail(std::string(what) + " is too large");
  return v;
}

// `numeric_rules` is set for pre-release and not for build, so 1.0.0-01 is refused while 1.0.0+01
// is accepted.
Result<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!identifier_chars(part)) return fail("empty or invalid identifier");
    if (numeric_rules && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return fail("numeric identifier has a leading zero");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += '.';
    s += v[i];
  }
  return s;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&](std::string why) {
    return fail("invalid version " + std::string(text) + ": " + why);
  };
  std::string_view core = text;
  SemVer v;
  // The plus must be cut before the dash because build identifiers may contain dashes.
  // "1.2.3-rc.1+b-5" first gives build "b-5", then pre-release "rc" and "1", then core "1.2.3"; in
  // "1.2.3+b-5" the dash is never taken for a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto b = identifiers(core.substr(plus + 1), false);
    if (!b) return bad("build " + b.error().message);
    v.build = *b;
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto p = identifiers(core.substr(dash + 1), true);
    if (!p) return bad("pre-release " + p.error().message);
    v.pre = *p;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  // A missing first dot carries over as npos, so the test below covers zero dots and one dot
  // together, and its second half rejects a third dot.
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return bad("expected MAJOR.MINOR.PATCH");
  }
  auto ma = number(core.substr(0, d1), "major");
  auto mi = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  auto pa = number(core.substr(d2 + 1), "patch");
  if (!ma) return bad(ma.error().message);
  if (!mi) return bad(mi.error().message);
  if (!pa) return bad(pa.error().message);
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string SemVer::pre_release() const { return join(pre); }

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + join(pre);
  if (!build.empty()) s += "+" + join(build);
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Without leading zeros, the longer digit string is the larger number, and equal lengths
      // compare correctly as text. So "9" < "10", and there is no conversion that could overflow.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() <=> b.pre[i].size();
      if (auto c = a.pre[i] <=> b.pre[i]; c != 0) return c;
    } else if (an != bn) {
      // Numeric identifiers rank below alphanumeric ones: 1.0.0-1 < 1.0.0-alpha.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.pre[i] <=> b.pre[i]; c != 0) {
      return c;
    }
  }
  // With the shared identifiers equal, the longer list ranks higher: alpha < alpha.1. Build
  // metadata takes no part, so 1.0.0+a and 1.0.0+b compare as equal here.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace corvane
