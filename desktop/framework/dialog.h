#pragma once
// Dialog plugin: message boxes and file pickers, shown asynchronously on the main thread; the
// callback receives the answer on the main thread. Requests may be made from any thread; they
// fail once the loop is gone.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/hooks.h"
#include "corvane/framework/types.h"

namespace corvane::framework {

class Dialogs {
 public:
  explicit Dialogs(App app) : app_(std::move(app)) {}
  Result<void> message(MessageDialog dialog, MessageCallback callback) const;
  Result<void> pick_files(FileDialog dialog, FileCallback callback) const;
  // For a test launch's harness: the file dialog open now, and answering it as its user would
  // (paths, or nullopt for a cancel). Not from the main thread.
  std::optional<FileDialog> open_file_dialog() const;
  Result<void> answer_open_file_dialog(
      std::optional<std::vector<std::filesystem::path>> paths) const;

 private:
  App app_;
};

std::unique_ptr<Plugin> dialog_plugin();
// Fails when the plugin was not attached to the builder.
Result<Dialogs> dialogs(const App& app);

}  // namespace corvane::framework
