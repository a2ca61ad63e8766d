/*
 * Turns the backend's HTTP answers about Computer Use into either the reply's `data` object or one
 * sentence for the page. Both requests go through the function held in the link, with the link's
 * secret and the same two time-outs, so whoever builds the link decides what answers. The save
 * passes on the backend's own error text, while the settings check uses fixed sentences and tests
 * the fields itself. Nothing is kept between calls.
 */
#include "corvane/shell/computer_use/computer_use_backend.h"

#include <array>

#include "corvane/common/utf8.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

constexpr Clock::Duration kConnectTimeout = std::chrono::seconds(2);
constexpr Clock::Duration kReadTimeout = std::chrono::seconds(20);

// A listed state only lets the settings check go on: `missing_driver` passes just as `enabled`
// does, so a caller that cares about the difference must read `state` in the returned data.
constexpr std::array<std::string_view, 7> kReadyStates = {"enabled",
                                                          "granted",
                                                          "disconnected",
                                                          "missing_driver",
                                                          "identity_mismatch",
                                                          "partial_permission",
                                                          "permission_required"};

}  // namespace

BackendLink default_backend_link(std::optional<std::string> secret) {
  BackendLink link;
  // Captures nothing: this `secret` is the parameter that each call fills from `link.secret`, not
  // the outer argument, which is moved into the link below.
  link.request = [](std::uint16_t port, std::string_view method, std::string_view path,
                    const std::optional<std::string>& secret,
                    const std::optional<std::string>& body, Clock::Duration connect,
                    Clock::Duration read) {
    return backend_http_request(port, method, path, secret, body, connect, read);
  };
  link.secret = std::move(secret);
  return link;
}

Result<json> save_computer_use_settings(const BackendLink& link, std::uint16_t port,
                                        std::string_view method, std::string_view path,
                                        const std::string& body) {
  auto answer = link.request(port, method, path, link.secret, body, kConnectTimeout, kReadTimeout);
  if (!answer) return fail("Cannot reach Corvane to save Computer Use settings. Try again.");
  // With exceptions switched off, a malformed body gives a discarded value; it is no object, so
  // the save ends in the last sentence.
  const json value = json::parse(answer->body, nullptr, false);
  // Status 200 alone is not success: a body of {"data":[]} falls through to the error text and
  // then to the fixed sentence.
  if (answer->status == 200 && value.is_object()) {
    auto data = value.find("data");
    if (data != value.end() && data->is_object()) return *data;
  }
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_string()) {
      const std::string text = error->get<std::string>();
      if (!utf8::trim_white_space(text).empty()) return fail(text);
    }
  }
  return fail("Computer Use settings were not saved. Try again.");
}

Result<json> fetch_computer_use_settings(const BackendLink& link, std::uint16_t port) {
  auto answer = link.request(port, "GET", "/api/desktop/computer-use?inspect_runtime=false",
                             link.secret, std::nullopt, kConnectTimeout, kReadTimeout);
  if (!answer) return fail("Cannot check Computer Use settings. Try again.");
  const json value = json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) return fail("Cannot read Computer Use settings.");
  auto refused = [] { return fail("Turn on Computer Use and choose approved apps first."); };
  if (answer->status != 200 || !value.is_object()) return refused();
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return refused();
  auto enabled = data->find("enabled");
  // The type test must come before get<bool>(), which throws on a value of another type, such as
  // the string "true".
  if (enabled == data->end() || !enabled->is_boolean() || !enabled->get<bool>()) return refused();
  auto state = data->find("state");
  if (state == data->end() || !state->is_string()) return refused();
  const std::string s = state->get<std::string>();
  if (std::find(kReadyStates.begin(), kReadyStates.end(), s) == kReadyStates.end()) {
    return refused();
  }
  auto apps = data->find("apps");
  // An empty list or 17 apps are refused, 16 pass.
  if (apps == data->end() || !apps->is_array() || apps->empty() || apps->size() > 16) {
    return refused();
  }
  return *data;
}

}  // namespace corvane::desktop
