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
#include "corvane/framework/app_builder.h"

namespace corvane::framework {

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageAnswer { Ok, Cancel, Yes, No };

struct MessageDialog {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string text;
  MessageButtons buttons = MessageButtons::Ok;
  // With OkCancel: the buttons' own words in place of "OK" and "Cancel" (e.g. "Allow" and
  // "Don't Allow"); the answers stay Ok and Cancel.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  // Shown on its own rather than over the active window.
  bool parentless = false;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct FileDialog {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directories = false;  // pick folders instead of files
};

using MessageCallback = std::function<void(MessageAnswer)>;
// nullopt: the user cancelled.
using FileCallback = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

class Dialogs {
 public:
  explicit Dialogs(App app) : app_(std::move(app)) {}
  Result<void> message(MessageDialog dialog, MessageCallback callback) const;
  Result<void> pick_files(FileDialog dialog, FileCallback callback) const;

 private:
  App app_;
};

std::unique_ptr<Plugin> dialog_plugin();

}  // namespace corvane::framework
