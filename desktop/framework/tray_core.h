#pragma once
// Internal: the state behind a TrayIcon handle, kept by the app's core.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/framework/menu.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::detail {

class AppCore;

struct TrayCore {
  std::string id;
  std::weak_ptr<AppCore> app;
  std::mutex mu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<Menu> menu;
  std::unique_ptr<NativeTray> native;  // main thread only
};

}  // namespace corvane::framework::detail
