/*
 * Turns backend answers into the tray's status and the pause result, and cleans the texts shown
 * there. The two parsers treat faults differently: `parse_server_use_status` falls back to empty
 * or default values, while `parse_pause_answer` names the first fault so that its caller can log
 * it. Nothing here keeps state between calls.
 */
#include "corvane/shell/server_link/server_use.h"

#include <fmt/format.h>

#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/shell/server_link/launch_answer.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// `at` and `len` count bytes in the source text, so a range of characters can be cut from it
// without encoding again.
struct Decoded {
  char32_t c;
  std::size_t at;
  std::size_t len;
};

// The text's code points with their byte positions; JSON texts are valid UTF-8.
std::vector<Decoded> code_points(std::string_view s) {
  std::vector<Decoded> out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode_at(s, i);
    // One undecodable sequence discards the whole list, which makes `display_label` refuse the
    // text.
    if (!d) return {};
    out.push_back({d->code_point, i, d->length});
    i += d->length;
  }
  return out;
}

// These invisible marks change the direction in which text is laid out, so a label holding one
// could read differently from its characters.
bool is_direction_mark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The json parse of an answer that counts (200 and success true); nullopt otherwise.
std::optional<json> successful_body(const Result<BackendAnswer>& answer) {
  if (!answer || answer->status != 200) return std::nullopt;
  // Parsing without exceptions yields a discarded value on bad input, which the object test then
  // rejects.
  json body = json::parse(answer->body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto success = body.find("success");
  // Only the JSON boolean matches; 1 or "true" does not.
  if (success == body.end() || *success != json(true)) return std::nullopt;
  return body;
}

}  // namespace

std::optional<std::string> display_label(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  auto cps = code_points(s);
  std::size_t first = 0;
  std::size_t last = cps.size();
  while (first < last && utf8::is_white_space(cps[first].c)) ++first;
  while (last > first && utf8::is_white_space(cps[last - 1].c)) --last;
  if (first == last) return std::nullopt;
  for (std::size_t i = first; i < last; ++i) {
    if (is_control_code_point(cps[i].c) || is_direction_mark(cps[i].c)) return std::nullopt;
  }
  // Takes a half-open range of characters and needs `to` greater than `from`, because it reads the
  // entry at `to - 1`.
  auto slice = [&](std::size_t from, std::size_t to) {
    return s.substr(cps[from].at, cps[to - 1].at + cps[to - 1].len - cps[from].at);
  };
  if (last - first <= 80) return slice(first, last);
  // A trimmed text of 81 characters keeps 79 and gains the ellipsis, making 80. Since the
  // character at `first` is not white space, at least one always remains.
  std::size_t cut = first + 79;
  while (cut > first && utf8::is_white_space(cps[cut - 1].c)) --cut;
  return slice(first, cut) + "\u2026";
}

ServerUseStatus parse_server_use_status(const Result<BackendAnswer>& answer) {
  const auto body = successful_body(answer);
  if (!body) return {};
  ServerUseStatus status;
  const auto data = body->find("data");
  if (data == body->end() || !data->is_object()) return status;
  // Each field stands alone: a missing or unusable one keeps its default without affecting the
  // others.
  if (auto it = data->find("org_name"); it != data->end()) status.org_name = display_label(*it);
  if (auto it = data->find("in_use"); it != data->end()) status.in_use = display_label(*it);
  if (auto it = data->find("paused"); it != data->end() && it->is_boolean()) {
    status.paused = it->get<bool>();
  }
  return status;
}

std::string pause_request_body(bool paused) {
  return paused ? R"({"paused":true})" : R"({"paused":false})";
}

std::expected<bool, std::string> parse_pause_answer(const Result<BackendAnswer>& answer) {
  if (!answer) {
    return std::unexpected(
        fmt::format("backend unreachable ({})", transport_failure_kind(answer.error())));
  }
  if (answer->status != 200) {
    return std::unexpected(fmt::format("backend answered HTTP {}", answer->status));
  }
  const json body = json::parse(answer->body, nullptr, false);
  // Kept apart from the next test so that broken JSON and valid JSON of the wrong shape, such as
  // [], give different messages.
  if (body.is_discarded()) return std::unexpected(std::string("the answer is not JSON"));
  const auto success = body.is_object() ? body.find("success") : body.end();
  if (!body.is_object() || success == body.end() || *success != json(true)) {
    return std::unexpected(std::string("the answer is not a success"));
  }
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) {
    return std::unexpected(std::string("paused is missing"));
  }
  const auto paused = data->find("paused");
  // A value of another type is reported like a missing one, so a null is never read as "not
  // paused".
  if (paused == data->end() || !paused->is_boolean()) {
    return std::unexpected(std::string("paused is missing"));
  }
  return paused->get<bool>();
}

}  // namespace corvane::desktop
