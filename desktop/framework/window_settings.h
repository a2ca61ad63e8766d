#pragma once
// How a window looks and starts: the settings a builder collects (WindowOptions) and the backend
// creates the window with (WindowSpec) alike, so that each adds only what is its own.

#include <optional>
#include <string>

#include "corvane/framework/types.h"

namespace corvane::framework {

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool focused = true;
  bool visible = true;
  std::optional<Rgba> background;
  std::optional<Theme> theme;  // nullopt: the system's
  bool drag_drop_handler = true;
};

}  // namespace corvane::framework
