#include "corvane/config/app_context.h"

#include <exception>
#include <system_error>
#include <thread>

#include "corvane/common/png_image.h"
#include "corvane/config/capabilities.h"

namespace corvane::config {

nlohmann::json builtin_plugin_settings() {
  return {
      {"deep-link", {{"desktop", {{"schemes", {kDeepLinkScheme}}}}}},
      {"updater",
       {{"endpoints", {kUpdateFeed}},
        {"pubkey", kUpdatePublicKey},
        {"dangerousInsecureTransportProtocol", true},
        {"requireSignedVersion", true}}},
  };
}

Result<void> fill_capability_table(framework::CapabilityTable& table) {
  auto resolved = resolve_capabilities(builtin_capabilities());
  if (!resolved) return fail(resolved.error());
  for (const auto& [command, entries] : *resolved) {
    for (const auto& e : entries) {
      std::optional<std::string> remote;
      if (!e.local) remote = e.remote_url;
      if (auto r = table.allow(command, e.windows, {}, remote); !r) {
        return fail(r.error().with_context("capability for " + command));
      }
    }
  }
  return {};
}

Result<AppContext> build_app_context(const AssetStore& assets) {
  AppContext out;
  framework::Context& ctx = out.context;
  ctx.config.product_name = kProductName;
  ctx.config.version = kVersion;
  ctx.config.identifier = kIdentifier;
  out.builtin.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.icns", "icons/icon.png",    "icons/icon.ico"};
  ctx.plugins = builtin_plugin_settings();
  ctx.assets = [assets](std::string_view path) -> Result<framework::Asset> {
    const EmbeddedAsset* a = assets.find(path);
    if (!a) return fail("no embedded page " + std::string(path));
    auto bytes = assets.read(path);
    if (!bytes) return fail(bytes.error());
    return framework::Asset{std::move(*bytes), a->mime};
  };
  // The window icon is the application icon at the usual 32 px; without it start-up goes on.
  if (auto png = assets.read("/app-icon.png")) {
    if (auto img = decode_png(*png)) ctx.default_window_icon = downscale(*img, 32, 32);
  }
  auto version = SemVer::parse(kVersion);
  if (!version) return fail(version.error());
  out.builtin.package.version = *version;
  if (auto r = fill_capability_table(ctx.capabilities); !r) return fail(r.error());
  return out;
}

Result<AppContext> context_thread(const AssetStore& assets) {
  Result<AppContext> result = fail("the configuration was not built");
  try {
    std::thread t([&] { result = build_app_context(assets); });
    t.join();
  } catch (const std::system_error& e) {
    return fail(std::string("unable to create thread with 8MiB stack: ") + e.what());
  }
  return result;
}

}  // namespace corvane::config
