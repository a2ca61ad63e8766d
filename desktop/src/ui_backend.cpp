#include "ui_backend.h"

#include "framework/headless/headless_runtime.h"

namespace corvane::desktop {

UiBackend make_ui_backend() {
  auto runtime = std::make_shared<framework::headless::HeadlessRuntime>();
  // The headless records never load pages by themselves in a real run's sense; keep the
  // default so page-load lines still tell where the main window went.
  return UiBackend{runtime, true};
}

}  // namespace corvane::desktop
