#pragma once
// What the application is built from: its identity, the plugins' settings, the IPC admission
// table, the embedded pages and the default window icon. Built once at start and kept by the
// App for the life of the process; never changed afterwards.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/common/png_image.h"
#include "corvane/framework/capabilities.h"

namespace corvane::framework {

struct AppConfig {
  std::string product_name;  // "Corvane"
  std::string version;       // "2.0.1-7"
  std::string identifier;    // "ai.tarnwell.desktop"
  std::optional<std::string> copyright;
};

// One embedded page as the custom scheme serves it.
struct Asset {
  std::string bytes;
  std::string mime;  // "text/html", "application/javascript", "image/png" ...
};

// Looks an embedded page up by its path ("/index.html"); fails when there is none. Called from
// the backend's scheme handler on the main thread.
using AssetSource = std::function<Result<Asset>(std::string_view path)>;

struct Context {
  AppConfig config;
  // Plugin name → its settings ("deep-link": {"desktop": {"schemes": [...]}}, "updater": ...).
  nlohmann::json plugins = nlohmann::json::object();
  CapabilityTable capabilities;
  AssetSource assets;
  std::optional<RgbaImage> default_window_icon;
};

}  // namespace corvane::framework
