#pragma once
// `Load` turns the settings into one checked RunConfig, or refuses them with the first failing
// check's message (which names the variable, what it must be and what it held). Values are
// trimmed before use; the inherited descriptors are read through `read_descriptor`, once each.
// Thread-safe as long as the injected functions are.

#include <string>

#include "config/credentials.h"
#include "config/env_file.h"
#include "config/inherited_fd.h"
#include "config/lookup.h"
#include "config/run_config.h"
#include "corvane/common/error.h"

namespace rerudad::config {

inline constexpr std::string_view kDefaultStateDir = "/var/lib/corvane-rerudad";
inline constexpr std::string_view kDefaultControlAddress = "127.0.0.1:9000";

struct LoadInputs {
  Lookup lookup;                     // required
  FileReader read_file;              // default: ReadWholeFile
  bool evaluation = false;           // --evaluation
  std::string default_dir;           // may be empty
  DescriptorReader read_descriptor;  // default: ReadInheritedDescriptor on the real clock
  CredentialFactory credentials;     // default: defaultCredentialFactory()
};

corvane::Result<RunConfig> Load(const LoadInputs& inputs);

// RERUDAD_SLOT's rule (a decimal integer from 1 to 250), for Load and for set-up.
corvane::Result<int> ParseSlot(std::string_view text);

}  // namespace rerudad::config
