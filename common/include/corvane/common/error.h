#pragma once
// Failures as values. An Error carries a readable message and, when a caller must tell it apart
// from others, a kind: a code set where the failure starts and kept through every context added
// on the way up ("backend spawn failed: " + inner). Code decides by the kind, never by the text.
// No exceptions cross a module boundary.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

struct Error {
  std::string message;
  // Empty for an error no caller needs to recognise.
  std::string kind;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, std::string k) : message(std::move(m)), kind(std::move(k)) {}

  // Returns a copy whose message is "context: message", of the same kind.
  [[nodiscard]] Error with_context(std::string_view context) const {
    return Error(std::string(context) + ": " + message, kind);
  }
  // Returns a copy with `m` as its message, of the same kind.
  [[nodiscard]] Error with_message(std::string m) const { return Error(std::move(m), kind); }
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("no port chosen");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvane
