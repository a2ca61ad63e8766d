#pragma once
// The headless backend's window and tray records, and what its native objects need of the
// runtime that keeps them (RecordKeeper), so that they depend on that alone.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/png_image.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/runtime.h"
#include "corvane/framework/script_result.h"

namespace corvane::framework::headless {

struct WindowRecord {
  std::string label;
  std::string url;
  std::string title;
  bool alive = true;
  bool visible = true;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool has_menu = false;
  bool drag_drop_handler = true;
  std::optional<Rgba> background;
  std::optional<Theme> theme;
  std::optional<std::string> opener;
  PhysicalSize inner_size;
  std::optional<PhysicalSize> min_size;
  PhysicalPosition position;  // outer top-left
  double zoom = 1.0;
  std::vector<std::string> navigations;  // every URL asked for, allowed or not
  std::vector<std::string> evals;        // every script, with or without a result
  std::vector<EventDelivery> events;     // delivered to listeners of the page
  std::vector<KeyPress> keys_to_page;    // key presses no accelerator consumed
  std::vector<StandardItem> edit_commands;
  int reloads = 0;
  int attention_requests = 0;
  std::optional<UserAttention> last_attention;
  int drag_starts = 0;
  std::string ipc_token;
};

struct TrayRecord {
  std::string id;
  bool alive = true;
  std::optional<RgbaImage> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<Menu> menu;
};

// One window's record and its host, shared by the runtime and the native window. `host` and
// `alive` are touched on the main thread; `record` under the records mutex.
struct WindowSlot {
  WindowHost* host = nullptr;
  bool alive = true;
  WindowRecord record;
};

class RecordKeeper {
 public:
  virtual ~RecordKeeper() = default;
  // Reports a change of the records to those waiting on them.
  virtual void touch() const = 0;
  virtual std::mutex& records_mutex() const = 0;
  virtual std::optional<Monitor> monitor_at(PhysicalPosition p) const = 0;  // mutex held
  virtual PhysicalSize chrome() const = 0;                                  // mutex held
  virtual std::optional<ScriptResult> eval_result(const std::string& js) const = 0;
  virtual bool auto_page_load() const = 0;
  // Queues Started then Finished for `slot`'s current URL.
  virtual void queue_page_load(const std::shared_ptr<WindowSlot>& slot, const std::string& url) = 0;
  virtual bool post(std::function<void()> task) = 0;
  virtual Result<void> inject_focus(const std::string& label, bool focused) = 0;
};

}  // namespace corvane::framework::headless
