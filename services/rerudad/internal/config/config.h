#pragma once
// The connector's configuration: the checked RunConfig, how it is loaded from the environment
// layered over rerudad.env and the inherited descriptors, and the checks set-up reuses.

#include "config/default_dir.h"   // IWYU pragma: export
#include "config/endpoint.h"      // IWYU pragma: export
#include "config/env_file.h"      // IWYU pragma: export
#include "config/inherited_fd.h"  // IWYU pragma: export
#include "config/load.h"          // IWYU pragma: export
#include "config/lookup.h"        // IWYU pragma: export
#include "config/run_config.h"    // IWYU pragma: export
#include "config/tunnel_key.h"    // IWYU pragma: export
