#pragma once
// The evaluation-only secret source: a JSON object of secret name to string value, read again
// on every call so edits show at once. Thread-safe; keeps nothing.

#include <string>

#include "secrets/source.h"

namespace rerudad::secrets {

class LocalFile final : public Source {
 public:
  explicit LocalFile(std::string path) : Path(std::move(path)) {}
  std::string Path;

  // Errors: the file-system error ("stat <path>: ...", "read <path>: ..."); "<path> must be a
  // JSON object of secret name to string value: ..."; "no secret named <name> in <path>".
  corvane::Result<std::string> Get(std::string_view name) override;
  std::string Kind() const override { return "local-file (evaluation only)"; }
};

}  // namespace rerudad::secrets
