#pragma once
// A secret store the control API reads from. `Get` gives the secret text of a requested name or
// an error whose text is the whole message (an invalid name wraps ErrInvalidSecretName, see
// naming.h); `Kind` names the store for answers and audit records. `Get` may be called
// concurrently. Nothing here logs.

#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::secrets {

class Source {
 public:
  virtual ~Source() = default;
  virtual corvane::Result<std::string> Get(std::string_view name) = 0;
  virtual std::string Kind() const = 0;
};

}  // namespace rerudad::secrets
