#pragma once
// The shell's built-in application configuration and the application context built from it at
// start: identity, plugin settings (deep-link scheme; updater feed, public key and switches),
// package information, the bundle icon list, the IPC admission table resolved from the
// capabilities, the embedded pages and the default window icon. Nothing is read at run time;
// the context never changes once built.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/common/semver.h"
#include "corvane/config/asset_store.h"
#include "corvane/framework/context.h"

namespace corvane::config {

inline constexpr const char* kProductName = "Corvane";
// A test build may name another version (the updater tests' "new" shell).
#ifdef CORVANE_CONFIG_VERSION
inline constexpr const char* kVersion = CORVANE_CONFIG_VERSION;
#else
inline constexpr const char* kVersion = "2.0.1-7";
#endif
inline constexpr const char* kIdentifier = "ai.tarnwell.desktop";
inline constexpr const char* kPackageName = "corvane-desktop";
inline constexpr const char* kDescription = "Corvane desktop shell (spike)";
inline constexpr const char* kDeepLinkScheme = "corvane-desktop";
inline constexpr const char* kUpdateFeed =
    "https://downloads.tarnwell.ai/corvane-desktop/stable/latest.json";
// The release signing key's minisign public key file, base64 of its two lines. A test build
// (CMake option CORVANE_UPDATE_PUBKEY_FILE) embeds the tests' own key in its place.
#ifdef CORVANE_UPDATE_PUBKEY_B64
inline constexpr const char* kUpdatePublicKey = CORVANE_UPDATE_PUBKEY_B64;
#else
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTAzQUFGMUM4QzI1NkQ2MgpSV1JpYlNXTUhL"
    "ODZVUHJvMzFoQUo4emJOYk91SVFQZ3JnMDJ6NUwva1IyV0VZR2xaaHFBMUFITAo=";
#endif

struct PackageInfo {
  std::string name = kProductName;
  SemVer version;
  std::string authors;
  std::string description = kDescription;
  std::string package_name = kPackageName;
};

// The built values that the framework's Context has no place for.
struct BuiltinConfig {
  PackageInfo package;
  std::vector<std::string> bundle_icons;
  std::string frontend_dir = "../ui";
};

// The plugin map: exactly "deep-link" and "updater".
nlohmann::json builtin_plugin_settings();

// Fills the framework's admission table from the capabilities. Fails when a pattern or a
// permission does not resolve.
Result<void> fill_capability_table(framework::CapabilityTable& table);

struct AppContext {
  framework::Context context;
  BuiltinConfig builtin;
};

// Builds everything, in the order identity, settings, icons list, plugins, assets, window icon,
// package information, permissions and capabilities. Fails when a built-in value does not parse.
Result<AppContext> build_app_context(const AssetStore& assets);

// Runs build_app_context on a thread of its own and waits for it. Fails with "unable to create
// thread with 8MiB stack: {error}" when the thread cannot be made, or with the build's failure.
Result<AppContext> context_thread(const AssetStore& assets);

}  // namespace corvane::config
