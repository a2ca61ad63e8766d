#pragma once
// Internal: what the GTK windows and tray icons need of the runtime that makes them, so that
// they depend on this alone. Main thread only.

#include <webkit2/webkit2.h>

#include <filesystem>

#include "corvane/common/error.h"
#include "corvane/framework/gtk/gtk_options.h"
#include "corvane/framework/runtime.h"

namespace corvane::framework::gtk {

class GtkNativeWindow;
class GtkNativeTray;

class NativeParent {
 public:
  virtual ~NativeParent() = default;
  virtual AppHost* host() const = 0;
  virtual const GtkRuntimeOptions& options() const = 0;
  virtual WebKitWebContext* web_context() = 0;
  // A script context of the runtime's own, in which IPC answers are built.
  virtual JSCContext* reply_context() = 0;
  virtual void add_window(GtkNativeWindow* w) = 0;
  virtual void remove_window(GtkNativeWindow* w) = 0;
  virtual void add_tray(GtkNativeTray* t) = 0;
  virtual void remove_tray(GtkNativeTray* t) = 0;
  // A directory of this process for the tray icons' PNG files.
  virtual Result<std::filesystem::path> icon_dir() = 0;
};

}  // namespace corvane::framework::gtk
