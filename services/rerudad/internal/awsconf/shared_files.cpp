/*
 * Turns INI text into maps of sections and merges one profile out of two such files. readProfile
 * works out both paths, loads the config file through readIni and parseIni, then lays the
 * credentials file over it, so the order of the two blocks decides which value wins when both set
 * a key. A read error in either file ends the lookup at once.
 */
#include "awsconf/shared_files.h"

#include "corvane/common/atomic_file.h"

namespace rerudad::awsconf {
namespace {

// Carriage returns count as blanks, so a file with CRLF line ends gives the same names and values
// as one with LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

corvane::Result<IniSections> readIni(const std::string& path) {
  auto text = corvane::files::read_file(path);
  if (!text) {
    if (text.error().missing) return IniSections{};
    return corvane::fail(text.error().message);
  }
  return parseIni(*text);
}

}  // namespace

IniSections parseIni(std::string_view text) {
  IniSections out;
  // Null until a complete header has been read, and keys met while it is null are dropped. The
  // pointer stays valid as sections are added, because std::map does not move its nodes.
  std::map<std::string, std::string>* section = nullptr;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Tested on the raw line, since trim removes the very blanks that mark a nested setting.
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        // A header without its closing bracket ends the section before it, so the keys below are
        // not credited to the wrong profile.
        section = nullptr;
        continue;
      }
      // For "[profile dev]" the bracket is at 12, so substr(1, 11) gives "profile dev". A repeated
      // header reopens the same map, and the later value of a key wins.
      section = &out[std::string(trim(line.substr(1, close - 1)))];
      continue;
    }
    if (indented || !section) continue;
    // Splits at the first '=' alone, so "k = a=b" stores "a=b" under "k".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    (*section)[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::string Profile::Get(std::string_view key) const {
  if (auto it = Values.find(key); it != Values.end()) return it->second;
  return {};
}

corvane::Result<Profile> readProfile(const Getenv& env, std::string_view name) {
  const std::string home = GetenvOr(env, "HOME");
  std::string credentials_path = GetenvOr(env, "AWS_SHARED_CREDENTIALS_FILE");
  std::string config_path = GetenvOr(env, "AWS_CONFIG_FILE");
  if (credentials_path.empty() && !home.empty()) credentials_path = home + "/.aws/credentials";
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";

  Profile profile;
  profile.Name = std::string(name.empty() ? std::string_view("default") : name);
  if (!config_path.empty()) {
    auto ini = readIni(config_path);
    if (!ini) return std::unexpected(ini.error());
    auto it = ini->find("profile " + profile.Name);
    // "[profile default]" is preferred to "[default]"; other names have no such fallback to a
    // header without the prefix.
    if (it == ini->end() && profile.Name == "default") it = ini->find("default");
    if (it != ini->end()) {
      profile.Found = true;
      for (const auto& [k, v] : it->second) profile.Values[k] = v;
    }
    // Copied out while the config file's sections are still in scope. A missing section leaves
    // SSOSession unset, which profileSSO reports later.
    if (std::string session = profile.Get("sso_session"); !session.empty()) {
      if (auto s = ini->find("sso-session " + session); s != ini->end()) {
        profile.SSOSession.emplace(s->second.begin(), s->second.end());
      }
    }
  }
  if (!credentials_path.empty()) {
    auto ini = readIni(credentials_path);
    if (!ini) return std::unexpected(ini.error());
    if (auto it = ini->find(profile.Name); it != ini->end()) {
      profile.Found = true;
      // Merges key by key, so a region set only in the config file survives next to keys taken
      // from the credentials file.
      for (const auto& [k, v] : it->second) profile.Values[k] = v;
    }
  }
  // A default profile that is in neither file comes back empty with Found false, not as an error.
  if (!profile.Found && profile.Name != "default") {
    return corvane::fail("failed to get shared config profile, " + profile.Name);
  }
  return profile;
}

}  // namespace rerudad::awsconf
