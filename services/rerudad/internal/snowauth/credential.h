#pragma once
// The front-door credential that the tunnel's WebSocket upgrade carries when the service sits
// behind a platform's own sign-in. `Header()` gives the headers to add (or an error the tunnel
// treats as a failed dial); `Invalidate()` forgets a cached token after the front door refused
// the upgrade. Implementations are thread-safe.

#include <string>
#include <utility>
#include <vector>

#include "corvane/common/error.h"

namespace rerudad::snowauth {

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

class Credential {
 public:
  virtual ~Credential() = default;
  virtual corvane::Result<HeaderSet> Header() = 0;
  virtual void Invalidate() = 0;
};

// A credential that can say why a refused upgrade was refused.
class Explainer {
 public:
  virtual ~Explainer() = default;
  // A hint for the operator, or "" when the status says nothing specific.
  virtual std::string Explain(int http_status) const = 0;
};

// A self-hosted service: no header at all.
class None final : public Credential {
 public:
  corvane::Result<HeaderSet> Header() override { return HeaderSet{}; }
  void Invalidate() override {}
};

// A Snowflake programmatic access token, sent as it is.
class PAT final : public Credential {
 public:
  explicit PAT(std::string token) : token_(std::move(token)) {}
  corvane::Result<HeaderSet> Header() override {
    return HeaderSet{{"Authorization", "Snowflake Token=\"" + token_ + "\""}};
  }
  void Invalidate() override {}

 private:
  std::string token_;
};

}  // namespace rerudad::snowauth
