/*
 * Turns a grant entry into the dialog's title and message, serialises the same entry for the
 * request, and reads the backend's reply. describe_access_grant walks the entry in a fixed order
 * and stops at the first fault, answering with a constant text that quotes nothing from the entry.
 * Names and the folder limit go through clean_trimmed, which refuses unshowable text instead of
 * repairing it. Trimming affects just the shown text: grant_save_body sends the entry as it was
 * received.
 */
#include "corvane/shell/server_link/access_grant_text.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/shell/server_link/launch_answer.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kUnshowableWho =
    "The entry names someone in a way that cannot be shown as it is.";
constexpr std::string_view kNoWho = "The entry does not name who it is for.";
constexpr std::string_view kUnknownKind = "The entry names a kind this Corvane does not know.";
constexpr std::string_view kSeeAddress = "The entry's see and address must each be true or false.";
constexpr std::string_view kScopesList = "The entry's capabilities must be a list.";
constexpr std::string_view kUnknownScope =
    "The entry names a capability this Corvane does not know.";
constexpr std::string_view kUnshowableFolder = "The entry's folder limit cannot be shown as it is.";
constexpr std::string_view kUnshowableExpiry = "The entry's end date cannot be shown as it is.";

// The id is matched against the entry's scopes; the label is what the owner reads.
struct Capability {
  std::string_view id;
  std::string_view label;
};
// An id without a row here makes describe_access_grant fail, so a new capability needs one before
// it can be granted. The labels are read in mid-sentence, after "use".
constexpr Capability kCapabilities[] = {
    {"files", "Files"},
    {"commands", "Commands"},
    {"code", "Code"},
    {"computer_use", "Computer use"},
    {"browser", "the browser"},
    {"local_connections", "local connections"},
    {"local_tools", "local tools"},
    {"excel", "Excel"},
};

// Besides control characters, these are Unicode's bidirectional marks, embeddings, overrides and
// isolates, which can make text appear in another order than it is stored.
bool is_refused_code_point(char32_t c) {
  return is_control_code_point(c) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `s` trimmed of Unicode white space, when it is clean and at most `max_chars` characters long.
// An empty trimmed text answers an empty string (callers decide what that means).
std::optional<std::string> clean_trimmed(std::string_view s, std::size_t max_chars) {
  // Keeps the byte position and byte length beside each character, so trimming and the limit count
  // characters while the final cut is made in bytes.
  struct Cp {
    char32_t c;
    std::size_t at;
    std::size_t len;
  };
  std::vector<Cp> cps;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode_at(s, i);
    if (!d) return std::nullopt;
    cps.push_back({d->code_point, i, d->length});
    i += d->length;
  }
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && utf8::is_white_space(cps[first].c)) ++first;
  while (last > first && utf8::is_white_space(cps[last - 1].c)) --last;
  if (first == last) return std::string();
  // Counted after trimming and in code points, so surrounding spaces and multi-byte letters do not
  // use up the limit.
  if (last - first > max_chars) return std::nullopt;
  // Looks at the trimmed range alone: a line break at either end has already gone as white space,
  // while one in the middle refuses the text.
  for (std::size_t i = first; i < last; ++i) {
    if (is_refused_code_point(cps[i].c)) return std::nullopt;
  }
  // For "  José " the first kept character is at byte 2 and the last at byte 5 with length 2, so 5
  // + 2 - 2 = 5 bytes are kept.
  return std::string(s.substr(cps[first].at, cps[last - 1].at + cps[last - 1].len - cps[first].at));
}

bool has_refused_code_point(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode_at(s, i);
    if (!d || is_refused_code_point(d->code_point)) return true;
    i += d->length;
  }
  return false;
}

// An empty text is blank. Invalid UTF-8 is not, so who_text passes it on to displayable_text,
// which refuses it instead of treating it as absent.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode_at(s, i);
    if (!d || !utf8::is_white_space(d->code_point)) return false;
    i += d->length;
  }
  return true;
}

// Answers nullptr for a value that is not an object as well as for a missing key, so callers can
// look inside a member without checking its type first. The pointer refers into `object` and lasts
// no longer than it. A member that is JSON null still gives a pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A who member: absent when missing, not a text or blank; refused when present but unshowable.
std::expected<std::optional<std::string>, std::string> who_text(const json* who, const char* key) {
  const json* v = who ? member(*who, key) : nullptr;
  if (!v || !v->is_string() || is_blank(v->get_ref<const std::string&>())) {
    return std::optional<std::string>();
  }
  auto shown = displayable_text(*v);
  if (!shown) return std::unexpected(std::string(kUnshowableWho));
  return std::optional<std::string>(std::move(*shown));
}

std::optional<std::string_view> capability_label(const json& id) {
  if (!id.is_string()) return std::nullopt;
  for (const auto& c : kCapabilities) {
    if (id.get_ref<const std::string&>() == c.id) return c.label;
  }
  return std::nullopt;
}

// Whether the 10 bytes are whole characters; `expires_at` is valid UTF-8 as a JSON text.
bool ends_on_boundary(std::string_view s, std::size_t n) {
  // A UTF-8 continuation byte has the form 10xxxxxx, so the mask leaves 0x80. The size test comes
  // first to avoid reading past the end; n must not exceed s.size().
  return n == s.size() || (static_cast<unsigned char>(s[n]) & 0xC0) != 0x80;
}

}  // namespace

std::optional<std::string> displayable_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  auto t = clean_trimmed(value.get_ref<const std::string&>(), 120);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::expected<std::optional<std::string>, std::monostate> folder_limit_text(const json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(std::monostate{});
  auto t = clean_trimmed(value->get_ref<const std::string&>(), 500);
  if (!t) return std::unexpected(std::monostate{});
  // Blank after trimming means no limit, unlike the nullopt above, which means the text was
  // refused.
  if (t->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*t));
}

std::expected<GrantDescription, std::string> describe_access_grant(const json& entry,
                                                                   const std::string& org_name) {
  const json* who = member(entry, "who");
  auto label = who_text(who, "label");
  if (!label) return std::unexpected(label.error());
  auto subject = who_text(who, "subject");
  if (!subject) return std::unexpected(subject.error());
  // An organisation name that cannot be shown, such as one over 120 characters, does not stop the
  // grant; the general wording replaces it.
  const std::string org = displayable_text(json(org_name)).value_or("your organisation");

  const json* kind = who ? member(*who, "kind") : nullptr;
  const std::string kind_text = kind && kind->is_string() ? kind->get<std::string>() : "";
  // The label is preferred and the subject is the fallback. Both may be absent, so each kind that
  // needs a name checks for that before using it.
  const std::optional<std::string> name = *label ? *label : *subject;
  std::string who_shown;
  if (kind_text == "everyone") {
    who_shown = "everyone on " + org;
  } else if (kind_text == "user") {
    if (!*label && !*subject) return std::unexpected(std::string(kNoWho));
    // Different names are shown together, so the owner sees the subject behind a label: label
    // "Ann" with subject "u-17" gives "Ann (u-17)". Equal ones are shown once.
    if (*label && *subject && **label != **subject) {
      who_shown = **label + " (" + **subject + ")";
    } else {
      who_shown = *name;
    }
  } else if (kind_text == "agent" || kind_text == "role") {
    if (!name) return std::unexpected(std::string(kNoWho));
    who_shown = kind_text == "agent" ? "the agent " + *name : "everyone in the " + *name + " role";
  } else {
    return std::unexpected(std::string(kUnknownKind));
  }

  const json* see = member(entry, "see");
  const json* address = member(entry, "address");
  // A missing flag is a fault, not a false, so the dialog never guesses a permission.
  if (!see || !see->is_boolean() || !address || !address->is_boolean()) {
    return std::unexpected(std::string(kSeeAddress));
  }
  const json* scopes = member(entry, "scopes");
  if (!scopes || !scopes->is_array()) return std::unexpected(std::string(kScopesList));

  std::vector<std::string> bullets;
  if (see->get<bool>()) bullets.push_back("\u2022 see your local agents on " + org);
  if (address->get<bool>()) bullets.push_back("\u2022 start your local agents' turns in rooms");
  // Scopes keep the entry's order: ["files", "excel"] gives "Files, Excel" in a single bullet. An
  // empty list gives no bullet, and one unknown id refuses the whole entry.
  std::string labels;
  for (const json& id : *scopes) {
    auto l = capability_label(id);
    if (!l) return std::unexpected(std::string(kUnknownScope));
    if (!labels.empty()) labels += ", ";
    labels += *l;
  }
  if (!labels.empty())
    bullets.push_back("\u2022 use " + labels + " on this computer, under its own rules");
  const json* auto_run = member(entry, "auto_run");
  // A missing auto_run, or one that is not an object, ends up as nullptr here and so means no
  // folder limit.
  auto folder = folder_limit_text(auto_run ? member(*auto_run, "folder") : nullptr);
  if (!folder) return std::unexpected(std::string(kUnshowableFolder));
  if (*folder) {
    bullets.push_back("\u2022 workbook changes limited to " + **folder + " and the folders in it");
  }
  // Reached with no bullet when both flags are false, the scopes are empty and there is no folder
  // limit; the dialog still needs a line under its heading.
  if (bullets.empty()) bullets.push_back("\u2022 nothing yet (you can add permissions later)");

  std::string expiry = "With no end date.";
  if (const json* e = member(entry, "expires_at"); e && e->is_string()) {
    const std::string& s = e->get_ref<const std::string&>();
    if (s.size() >= 10 && ends_on_boundary(s, 10)) {
      // Shown to the owner as it is, so it must be as clean as every other shown text.
      if (has_refused_code_point(std::string_view(s).substr(0, 10))) {
        return std::unexpected(std::string(kUnshowableExpiry));
      }
      expiry = "Until " + s.substr(0, 10) + ".";
    }
  }

  std::string joined;
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += bullets[i];
  }
  return GrantDescription{"Let " + who_shown + " use this computer?",
                          who_shown + " will be able to:\n" + joined + "\n\n" + expiry +
                              " You can pause or take it back at any time in Settings."};
}

std::string grant_save_body(const json& entry, const std::string& org_name) {
  // nlohmann's default object is a std::map, so dump() writes keys in ascending byte order at
  // every depth; a copy keeps the entry as received otherwise.
  json body = json::object();
  body["entry"] = entry;
  body["org_name"] = org_name;
  // Compact output that leaves non-ASCII characters as UTF-8. The strict handler throws on invalid
  // UTF-8 instead of replacing or dropping bytes.
  return body.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::expected<json, std::string> parse_grant_save_answer(const Result<BackendAnswer>& answer) {
  if (!answer) {
    return std::unexpected(
        fmt::format("Corvane could not be reached ({}).", transport_failure_kind(answer.error())));
  }
  // With exceptions off, a body that is not JSON comes back as discarded. Turning it into null
  // lets the object tests below fail normally and lead to the HTTP status text.
  json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  if (answer->status == 200 && body.is_object()) {
    const json* success = member(body, "success");
    const json* data = member(body, "data");
    // Compared with a JSON true, so 1 or "true" does not count as success. A 200 answer that fails
    // this test goes on to the error texts below.
    if (success && *success == json(true) && data && data->is_object()) return *data;
  }
  if (body.is_object() && !body.empty()) {
    const json* text = nullptr;
    // A string "message" wins over "error". The choice is made before the blank test, so a blank
    // message leads to the HTTP status text even if "error" has one.
    if (const json* m = member(body, "message"); m && m->is_string()) {
      text = m;
    } else if (const json* e = member(body, "error"); e && e->is_string()) {
      text = e;
    }
    if (text && !is_blank(text->get_ref<const std::string&>())) {
      return std::unexpected(text->get<std::string>());
    }
  }
  return std::unexpected(fmt::format("The grant was not saved (HTTP {}).", answer->status));
}

}  // namespace corvane::desktop
