#pragma once
// Failures as values. An Error carries a readable message; callers add context as it travels up
// ("backend spawn failed: " + inner). No exceptions cross a module boundary.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}

  // Returns a copy whose message is "context: message".
  [[nodiscard]] Error with_context(std::string_view context) const {
    return Error(std::string(context) + ": " + message);
  }
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("no port chosen");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvane
