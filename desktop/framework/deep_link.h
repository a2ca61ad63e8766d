#pragma once
// Deep-link plugin: the links of the configured schemes (Context plugins "deep-link" →
// "desktop" → "schemes") that the program was started with, and a handler for links that
// arrive while it runs (a second launch's arguments, or the backend's own channel). Handlers
// run on the main thread. Handles may be used from any thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"

namespace corvane::framework {

namespace detail {
struct DeepLinkState;
}

using OpenUrlHandler = std::function<void(const std::vector<std::string>& urls)>;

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

}  // namespace corvane::framework
