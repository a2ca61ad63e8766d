/*
 * Reads typed arguments out of an IPC call's JSON and words the errors when they do not fit. Each
 * reader goes through lookup, directly or by way of required, which settles bytes payloads and
 * absent keys. The typed readers then test the JSON type before they call get, so a mismatch
 * becomes an error Result and not a json exception. Reading stops at the first error, and results
 * hold copies that do not point into the call.
 */
#include "corvane/shell/window/ipc_args.h"

#include <fmt/format.h>

namespace corvane::desktop {
namespace {

using nlohmann::json;

// What the JSON reader calls the value it found.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    // dump() supplies the quotes and escapes, so the text abc is reported as string "abc".
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Left for the library's remaining kinds, binary and discarded values.
    default:
      return "value";
  }
}

// The integer 5 where a flag is wanted reads "invalid type: integer `5`, expected a boolean".
std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

// nullopt: the key is absent (missing, or null when `null_is_absent`).
Result<std::optional<json>> lookup(const framework::Call& call, std::string_view key,
                                   bool null_is_absent) {
  // A bytes payload has no keys to look in. It is an error even for optional arguments and does
  // not count as absence.
  if (call.bytes) {
    return fail(invalid_args(
        key, call.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  // Arguments that are not an object hold no keys, so each key counts as absent: an error through
  // required, an empty optional in the optional readers.
  if (!call.args.is_object()) return std::optional<json>();
  auto it = call.args.find(std::string(key));
  if (it == call.args.end() || (null_is_absent && it->is_null())) return std::optional<json>();
  return std::optional<json>(*it);
}

// An explicit null is not absence here: it is returned as a value, which read_json_arg passes on
// and the typed readers refuse with "invalid type: null". Only a key that is not there gives the
// "missing required key" error.
Result<json> required(const framework::Call& call, std::string_view key) {
  auto v = lookup(call, key, false);
  if (!v) return fail(v.error());
  if (!*v) {
    return fail(invalid_args(key, call.command,
                             fmt::format("command {} missing required key {}", call.command, key)));
  }
  // The first * opens the Result, the second the optional; both were tested above.
  return **v;
}

std::unexpected<Error> wrong(const framework::Call& call, std::string_view key, const json& v,
                             std::string_view expected) {
  return fail(invalid_args(key, call.command, type_error(v, expected)));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<json> read_json_arg(const framework::Call& call, std::string_view key) {
  return required(call, key);
}

Result<bool> read_bool_arg(const framework::Call& call, std::string_view key) {
  auto v = required(call, key);
  if (!v) return fail(v.error());
  if (!v->is_boolean()) return wrong(call, key, *v, "a boolean");
  return v->get<bool>();
}

Result<std::optional<bool>> read_optional_bool_arg(const framework::Call& call,
                                                   std::string_view key) {
  // Two levels to test: the outer Result fails for a bytes payload, the inner optional is empty
  // for a missing or null key. Only after both may the value be looked at.
  auto v = lookup(call, key, true);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<bool>();
  if (!(*v)->is_boolean()) return wrong(call, key, **v, "a boolean");
  return std::optional<bool>((*v)->get<bool>());
}

Result<double> read_number_arg(const framework::Call& call, std::string_view key) {
  auto v = required(call, key);
  if (!v) return fail(v.error());
  // is_number also accepts integers, so 3 is read as 3.0.
  if (!v->is_number()) return wrong(call, key, *v, "f64");
  return v->get<double>();
}

Result<std::string> read_string_arg(const framework::Call& call, std::string_view key) {
  auto v = required(call, key);
  if (!v) return fail(v.error());
  if (!v->is_string()) return wrong(call, key, *v, "a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> read_optional_string_arg(const framework::Call& call,
                                                            std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return wrong(call, key, **v, "a string");
  return std::optional<std::string>((*v)->get<std::string>());
}

// Accepts an object by field name or an array by position. Both go through read_field, where index
// 0 is sending, 1 is modal_open and 2 is idle_seconds. Fields not given stay as DashboardActivity
// constructs them.
Result<DashboardActivity> read_activity_arg(const framework::Call& call, std::string_view key) {
  auto v = required(call, key);
  if (!v) return fail(v.error());
  DashboardActivity activity;
  auto read_field = [&](const json& field, int index) -> Result<void> {
    if (index < 2) {
      if (!field.is_boolean()) return wrong(call, key, field, "a boolean");
      (index == 0 ? activity.sending : activity.modal_open) = field.get<bool>();
      return {};
    }
    // The JSON parser stores non-negative integers as unsigned. The signed branch below covers
    // values built from a signed integer and lets negatives fall through to the error, as does a
    // float such as 2.0.
    if (field.is_number_unsigned()) {
      activity.idle_seconds = field.get<std::uint64_t>();
      return {};
    }
    if (field.is_number_integer() && field.get<std::int64_t>() >= 0) {
      activity.idle_seconds = static_cast<std::uint64_t>(field.get<std::int64_t>());
      return {};
    }
    return wrong(call, key, field, "u64");
  };
  if (v->is_object()) {
    static constexpr std::string_view kFields[] = {"sending", "modalOpen", "idleSeconds"};
    // Walks the known names and not the object, so unknown keys are ignored and the first wrong
    // field in kFields order is the one reported.
    for (int i = 0; i < 3; ++i) {
      auto it = v->find(std::string(kFields[i]));
      if (it == v->end()) continue;
      if (auto r = read_field(*it, i); !r) return fail(r.error());
    }
    return activity;
  }
  if (v->is_array()) {
    // Only longer arrays are refused: [true] sets sending alone, and [] sets nothing.
    if (v->size() > 3) {
      return fail(invalid_args(
          key, call.command,
          fmt::format("invalid length {}, expected struct DashboardActivity with 3 elements",
                      v->size())));
    }
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (auto r = read_field((*v)[i], static_cast<int>(i)); !r) return fail(r.error());
    }
    return activity;
  }
  return wrong(call, key, *v, "struct DashboardActivity");
}

Result<std::optional<std::vector<VoiceTrayAgent>>> read_agents_arg(const framework::Call& call,
                                                                   std::string_view key) {
  auto v = lookup(call, key, true);
  if (!v) return fail(v.error());
  // Absence and an empty list stay distinct: null or a missing key gives nullopt, [] gives an
  // empty vector.
  if (!*v) return std::optional<std::vector<VoiceTrayAgent>>();
  if (!(*v)->is_array()) return wrong(call, key, **v, "a sequence");
  std::vector<VoiceTrayAgent> agents;
  for (const json& element : **v) {
    VoiceTrayAgent agent;
    if (element.is_object()) {
      // agents.size() is this element's index, since each earlier element was either pushed or
      // ended the read. For key "agents" and the third element the prefix is "/agents/2/", so the
      // repeated key "/agents/2/name" leaves the field "name".
      const std::string at = fmt::format("/{}/{}/", key, agents.size());
      for (const std::string& repeated : call.repeated_keys) {
        if (!repeated.starts_with(at)) continue;
        const std::string field = repeated.substr(at.size());
        // Repeats are taken from the call because a parsed json object keeps one value per key.
        // Other names, and deeper paths such as "name/x", do not match and are let through.
        if (field == "botId" || field == "name") {
          return fail(invalid_args(key, call.command, fmt::format("duplicate field `{}`", field)));
        }
      }
      // botId is the record's first field: its absence is reported first.
      for (auto [field, target] : {std::pair<const char*, std::string*>{"botId", &agent.bot_id},
                                   std::pair<const char*, std::string*>{"name", &agent.name}}) {
        auto it = element.find(field);
        if (it == element.end()) {
          return fail(invalid_args(key, call.command, fmt::format("missing field `{}`", field)));
        }
        if (!it->is_string()) return wrong(call, key, *it, "a string");
        *target = it->get<std::string>();
      }
    } else if (element.is_array() && element.size() == 2 && element[0].is_string() &&
               element[1].is_string()) {
      // The positional form is exactly two strings, botId then name. Any other array is reported
      // as a whole below, without naming the bad entry.
      agent.bot_id = element[0].get<std::string>();
      agent.name = element[1].get<std::string>();
    } else {
      return wrong(call, key, element, "struct VoiceTrayAgent");
    }
    // Pushed only once complete; the index in the duplicate check above depends on one push per
    // element.
    agents.push_back(std::move(agent));
  }
  return std::optional<std::vector<VoiceTrayAgent>>(std::move(agents));
}

}  // namespace corvane::desktop
