#include "corvane/framework/app_core.h"

namespace corvane::framework::detail {

// Out of line, where the plugins it owns are complete.
AppCore::~AppCore() = default;

}  // namespace corvane::framework::detail
