/*
 * Turns reports into JSON text and back. Both writers build on report_json, so the body that is
 * sent and the report inside the pending file have the same form. Reading starts in parse_pending,
 * which looks for repeated keys during the parse and hands the inner object to parse_report. Types
 * and ranges are checked ahead of the conversions, because nlohmann's get throws on a wrong type
 * and a narrowing conversion would change the number silently.
 */
#include "corvane/shell/diagnostics/report_record.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json report_json(const Report& r) {
  // ordered_json keeps the order of insertion, where plain json sorts its keys; the order of these
  // assignments is therefore the order in the text.
  ordered_json j;
  j["app_version"] = r.app_version;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["reason"] = startup_failure_reason_name(r.reason);
  j["exit_status"] = r.exit_status ? ordered_json(*r.exit_status) : ordered_json(nullptr);
  // A non-finite number would be written as null and make the stored report unreadable.
  j["elapsed_s"] = std::isfinite(r.elapsed_s) ? r.elapsed_s : 0.0;
  j["occurred_at"] = r.occurred_at;
  j["backend_log"] = r.backend_log;
  j["desktop_log"] = r.desktop_log;
  return j;
}

std::string dump(const ordered_json& j) {
  // An indent of -1 writes a single line. The default error handler would throw on invalid UTF-8;
  // this one puts U+FFFD in its place.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<StartupFailureReason> reason_from_name(std::string_view name) {
  // Searching by the writer's own names keeps both directions in step. A new reason must be added
  // to this list too, or stored reports that carry it become unreadable.
  for (auto r : {StartupFailureReason::ExitedDuringStartup, StartupFailureReason::StartupDeadline,
                 StartupFailureReason::SpawnFailed}) {
    if (startup_failure_reason_name(r) == name) return r;
  }
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool read_string(const json& object, const char* key, std::string& out) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<Report> parse_report(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Report r;
  std::string reason;
  if (!read_string(j, "app_version", r.app_version) || !read_string(j, "os", r.os) ||
      !read_string(j, "arch", r.arch) || !read_string(j, "reason", reason) ||
      !read_string(j, "backend_log", r.backend_log) ||
      !read_string(j, "desktop_log", r.desktop_log)) {
    return std::nullopt;
  }
  auto parsed_reason = reason_from_name(reason);
  if (!parsed_reason) return std::nullopt;
  r.reason = *parsed_reason;
  // The one key that may be absent: missing and null both give no exit status, while another type
  // makes the report unreadable.
  if (const json* v = member(j, "exit_status"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    r.exit_status = v->get<std::string>();
  }
  const json* elapsed = member(j, "elapsed_s");
  // Integers pass as well, so 3 is read as 3.0.
  if (!elapsed || !elapsed->is_number()) return std::nullopt;
  r.elapsed_s = elapsed->get<double>();
  const json* occurred = member(j, "occurred_at");
  if (!occurred || !occurred->is_number_integer()) return std::nullopt;
  // The parser holds numbers without a minus sign as unsigned. 9223372036854775807 still fits, but
  // one more would turn negative in the conversion below.
  if (occurred->is_number_unsigned() &&
      occurred->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  r.occurred_at = occurred->get<std::int64_t>();
  return r;
}

}  // namespace

std::string_view startup_failure_reason_name(StartupFailureReason reason) {
  switch (reason) {
    case StartupFailureReason::ExitedDuringStartup:
      return "exited_during_startup";
    case StartupFailureReason::StartupDeadline:
      return "startup_deadline";
    case StartupFailureReason::SpawnFailed:
      return "spawn_failed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "exited_during_startup";
}

std::string serialize_report(const Report& report) { return dump(report_json(report)); }

std::string serialize_pending(const Pending& pending) {
  ordered_json j;
  j["attempts"] = pending.attempts;
  j["report"] = report_json(pending.report);
  return dump(j);
}

std::optional<Pending> parse_pending(std::string_view text) {
  // A repeated key anywhere makes the file unreadable; the parser itself keeps the last one.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  // `keys` is a stack with one set for each object still open, so a key counts as repeated within
  // its own object only: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default:
        break;
    }
    // Returning false would drop the value from the result; the callback just watches.
    return true;
  };
  const json j = json::parse(text.begin(), text.end(), watch, false);
  if (repeated || j.is_discarded() || !j.is_object()) return std::nullopt;
  const json* attempts = member(j, "attempts");
  if (!attempts || !attempts->is_number_integer()) return std::nullopt;
  // 4294967295 is accepted and 4294967296 refused. A number with a minus sign is held as signed,
  // so -1 is caught by the second branch. The cast at the end then loses nothing.
  if (attempts->is_number_unsigned()
          ? attempts->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()
          : attempts->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  const json* report = member(j, "report");
  if (!report) return std::nullopt;
  auto parsed = parse_report(*report);
  if (!parsed) return std::nullopt;
  return Pending{static_cast<std::uint32_t>(attempts->get<std::uint64_t>()), std::move(*parsed)};
}

}  // namespace corvane::desktop
