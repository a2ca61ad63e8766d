#pragma once
// The one place that chooses the framework backend the program runs on. Until the GTK backend
// lands the program runs headless: windows are records and nothing is drawn.

#include <memory>

#include "framework/runtime.h"

namespace corvane::desktop {

struct UiBackend {
  std::shared_ptr<framework::Runtime> runtime;
  // No window is drawn: where the dashboard is goes to the terminal as well.
  bool headless = true;
};

UiBackend make_ui_backend();

}  // namespace corvane::desktop
