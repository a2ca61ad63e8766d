/*
 * Parses accelerator text into a modifier bit set and a canonical key, compares it with key
 * presses and prints it again. parse_accelerator splits the text at "+", maps the leading parts
 * through modifier_of and the last through canonical_key. matches runs the pressed key through
 * canonical_key too, so both sides use one spelling, and an empty string marks an unknown key
 * throughout.
 */
#include "corvane/framework/accelerator.h"

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace corvane::framework {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, hence the cast for chars above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::uint8_t modifier_of(const std::string& up) {
  if (up == "CTRL" || up == "CONTROL" || up == "CMDORCTRL" || up == "COMMANDORCONTROL" ||
      up == "CMDORCONTROL" || up == "COMMANDORCTRL") {
    return kControl;
  }
  if (up == "SHIFT") return kShift;
  if (up == "ALT" || up == "OPTION") return kAlt;
  if (up == "CMD" || up == "COMMAND" || up == "SUPER" || up == "META") return kSuper;
  return kNoModifier;
}

}  // namespace

std::string canonical_key(std::string_view name) {
  std::string t = trim(name);
  if (t.size() == 1) {
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return t;
    static constexpr std::string_view kPunct = "`-=[]\\;',./";
    if (kPunct.find(t[0]) != std::string_view::npos) return t;
    // Spelled out because "+" is the separator: "Ctrl+Plus" stays unambiguous when printed and
    // parsed again.
    if (t == "+") return "Plus";
    return "";
  }
  std::string up = upper(t);
  if (up.size() >= 2 && up[0] == 'F') {
    bool digits = true;
    for (std::size_t i = 1; i < up.size(); ++i) digits = digits && std::isdigit(up[i]);
    // At most two digits reach stoi, so it cannot overflow. "f05" becomes "F5"; "F25" is out of
    // range, falls through to the names and ends as unknown.
    if (digits && up.size() <= 3) {
      int n = std::stoi(up.substr(1));
      if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kNamed = {{
      {"PLUS", "Plus"},      {"TAB", "Tab"},
      {"ENTER", "Enter"},    {"RETURN", "Enter"},
      {"ESCAPE", "Escape"},  {"ESC", "Escape"},
      {"SPACE", "Space"},    {"BACKSPACE", "Backspace"},
      {"DELETE", "Delete"},  {"INSERT", "Insert"},
      {"HOME", "Home"},      {"END", "End"},
      {"PAGEUP", "PageUp"},  {"PAGEDOWN", "PageDown"},
      {"UP", "Up"},          {"DOWN", "Down"},
      {"LEFT", "Left"},      {"RIGHT", "Right"},
      {"ARROWUP", "Up"},     {"ARROWDOWN", "Down"},
      {"ARROWLEFT", "Left"}, {"ARROWRIGHT", "Right"},
  }};
  for (const auto& [n, canon] : kNamed) {
    if (up == n) return std::string(canon);
  }
  return "";
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("invalid accelerator " + std::string(text) + ": " + std::string(why));
  };
  if (trim(text).empty()) return bad("empty");
  // The key may itself be "+" ("Ctrl++"), so split on every "+" but the last character.
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && i + 1 < text.size()) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  // Pushed even when empty, so back() below is valid. "Ctrl++" gives "Ctrl" and "+", while "Ctrl+"
  // stays a single part and fails later as an unknown key.
  parts.push_back(cur);
  Accelerator out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::uint8_t m = modifier_of(upper(trim(parts[i])));
    if (m == kNoModifier) return bad("unknown modifier " + trim(parts[i]));
    // Aliases share a bit, so "CmdOrCtrl+Ctrl+T" counts as a repeat.
    if (out.modifiers & m) return bad("repeated modifier " + trim(parts[i]));
    out.modifiers |= m;
  }
  std::string last = trim(parts.back());
  // Catches "Ctrl+Shift", whose last part is a modifier; without this it would be reported as an
  // unknown key.
  if (modifier_of(upper(last)) != kNoModifier) return bad("no key");
  out.key = canonical_key(last);
  if (out.key.empty()) return bad("unknown key " + last);
  return out;
}

bool Accelerator::matches(const KeyPress& press) const {
  return press.modifiers == modifiers && canonical_key(press.key) == key;
}

std::string Accelerator::to_string() const {
  std::string out;
  // The fixed order of these tests makes equal accelerators print alike: "shift+ctrl+t" comes out
  // as "Ctrl+Shift+T".
  if (modifiers & kControl) out += "Ctrl+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

}  // namespace corvane::framework
