/*
 * Passes dialog requests to the runtime on the main thread. Showing a dialog is posted and returns
 * at once, while the two harness calls wait for the main thread's result. Initializing the plugin
 * sets the flag that dialogs() checks before it hands out a handle.
 */
#include "corvane/framework/dialog.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework {
namespace {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  Result<void> initialize(const App& app) override {
    app.core()->dialogs_registered = true;
    return {};
  }
};

}  // namespace

Result<void> Dialogs::message(MessageDialog dialog, MessageCallback callback) const {
  // The posted closure owns copies of the app handle, dialog and callback, since it may run after
  // this object is gone; mutable lets it move the callback out.
  App app = app_;
  return app_.post_main([app, d = std::move(dialog), cb = std::move(callback)]() mutable {
    app.runtime().show_message(d, std::move(cb));
  });
}

Result<void> Dialogs::pick_files(FileDialog dialog, FileCallback callback) const {
  App app = app_;
  return app_.post_main([app, d = std::move(dialog), cb = std::move(callback)]() mutable {
    app.runtime().pick_files(d, std::move(cb));
  });
}

std::optional<FileDialog> Dialogs::open_file_dialog() const {
  std::optional<FileDialog> out;
  App app = app_;
  if (!app_.run_main_sync([&] { out = app.runtime().open_file_dialog(); })) return std::nullopt;
  return out;
}

Result<void> Dialogs::answer_open_file_dialog(
    std::optional<std::vector<std::filesystem::path>> paths) const {
  std::optional<Result<void>> out;
  App app = app_;
  auto r = app_.run_main_sync([&] { out = app.runtime().answer_open_file_dialog(paths); });
  // Checked before reading `out`, which stays empty when the closure did not run.
  if (!r) return fail(r.error());
  return *out;
}

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

Result<Dialogs> dialogs(const App& app) {
  if (!app.core()->dialogs_registered) return fail("the dialog plugin is not registered");
  return Dialogs(app);
}

}  // namespace corvane::framework
