#include "corvane/shell/diagnostics/diagnostics_services.h"

namespace corvane::desktop {

// The hash lands with diagnostics; until then the backend gets no machine hash.
std::optional<std::string> machine_hash() { return std::nullopt; }

// The install-id adoption and pending-report delivery land with diagnostics.
void adopt_backend_install_id(const std::filesystem::path&, const std::optional<std::string>&,
                              const std::optional<std::string>&) {}

// The report's build and delivery land with diagnostics.
void spawn_startup_report(StartupReport) {}

}  // namespace corvane::desktop
