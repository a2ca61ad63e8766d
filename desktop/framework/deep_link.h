#pragma once
// Deep-link plugin: the links of the configured schemes (Context plugins "deep-link" →
// "desktop" → "schemes") that the program was started with, and a handler for links that
// arrive while it runs (a second launch's arguments, or the backend's own channel). Handlers
// run on the main thread. Handles may be used from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/hooks.h"

namespace corvane::framework {

using OpenUrlHandler = std::function<void(const std::vector<std::string>& urls)>;

namespace detail {
// Kept by the app's core, which hands later links to the handlers.
struct DeepLinkState {
  std::mutex mu;
  std::vector<std::string> schemes;
  std::optional<std::vector<std::string>> current;
  std::vector<OpenUrlHandler> handlers;
};

}  // namespace detail

class DeepLink {
 public:
  explicit DeepLink(std::shared_ptr<detail::DeepLinkState> s) : s_(std::move(s)) {}
  // Adds a handler for links opened while the program runs.
  void on_open_url(OpenUrlHandler handler) const;
  // The start links, in argument order; nullopt when there were none.
  Result<std::optional<std::vector<std::string>>> get_current() const;
  // The configured schemes.
  std::vector<std::string> schemes() const;
  // Whether `arg` is a link of one of the schemes ("corvane-desktop://connect?...").
  bool is_link(const std::string& arg) const;

 private:
  std::shared_ptr<detail::DeepLinkState> s_;
};

std::unique_ptr<Plugin> deep_link_plugin();
// Fails when the plugin was not attached to the builder.
Result<DeepLink> deep_link(const App& app);

}  // namespace corvane::framework
