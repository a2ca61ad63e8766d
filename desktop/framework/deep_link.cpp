/*
 * Picks the links of the configured schemes out of the launch arguments and keeps them, with the
 * handlers for later links, in one shared state. Initializing the plugin fills that state and
 * hands it to the app's core; deep_link() then wraps the same state in a handle, so it fails until
 * the plugin has been initialized. Handles lock the state's mutex for each access.
 */
#include "corvane/framework/deep_link.h"

#include <algorithm>
#include <cctype>

#include "corvane/common/ascii.h"
#include "corvane/framework/app.h"
#include "corvane/framework/app_core.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework {
namespace {

// "deep-link" → "desktop" → "schemes": a list of names, or one name.
std::vector<std::string> configured_schemes(const nlohmann::json& plugins) {
  std::vector<std::string> out;
  if (!plugins.is_object() || !plugins.contains("deep-link")) return out;
  const auto& dl = plugins.at("deep-link");
  if (!dl.is_object() || !dl.contains("desktop") || !dl.at("desktop").is_object()) return out;
  const auto& desktop = dl.at("desktop");
  if (!desktop.contains("schemes")) return out;
  const auto& s = desktop.at("schemes");
  // Lower-cased here because is_link() lower-cases the argument's scheme and then compares
  // exactly. Entries that are not strings are skipped.
  if (s.is_string()) out.push_back(ascii_lower(s.get<std::string>()));
  if (s.is_array()) {
    for (const auto& v : s) {
      if (v.is_string()) out.push_back(ascii_lower(v.get<std::string>()));
    }
  }
  return out;
}

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }

  Result<void> initialize(const App& app) override {
    auto state = std::make_shared<detail::DeepLinkState>();
    state->schemes = configured_schemes(app.context().plugins);
    // A temporary handle on the same state, so launch arguments are tested by the same rule as
    // later ones; the schemes must be set before this.
    DeepLink dl(state);
    std::vector<std::string> start;
    for (const auto& arg : app.runtime().launch().args) {
      if (dl.is_link(arg)) start.push_back(arg);
    }
    // Left as nullopt when no argument was a link, so callers never see an empty list.
    if (!start.empty()) state->current = std::move(start);
    app.core()->set_deep_link(std::move(state));
    return {};
  }
};

}  // namespace

void DeepLink::on_open_url(OpenUrlHandler handler) const {
  std::lock_guard lock(s_->mu);
  s_->handlers.push_back(std::move(handler));
}

Result<std::optional<std::vector<std::string>>> DeepLink::get_current() const {
  std::lock_guard lock(s_->mu);
  return s_->current;
}

std::vector<std::string> DeepLink::schemes() const {
  std::lock_guard lock(s_->mu);
  return s_->schemes;
}

bool DeepLink::is_link(const std::string& arg) const {
  auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = ascii_lower(arg.substr(0, colon));
  std::lock_guard lock(s_->mu);
  return std::find(s_->schemes.begin(), s_->schemes.end(), scheme) != s_->schemes.end();
}

std::unique_ptr<Plugin> deep_link_plugin() { return std::make_unique<DeepLinkPlugin>(); }

Result<DeepLink> deep_link(const App& app) {
  auto s = app.core()->deep_link();
  if (!s) return fail("the deep-link plugin is not registered");
  return DeepLink(s);
}

}  // namespace corvane::framework
