#pragma once
// One key-value attribute of a log record. A value is a text, a whole number, a switch, a
// fractional number, a duration (written with unit letters, as in 1m30s), a list of texts, a list
// of lists of texts (such as [spec, reason] pairs) or null.
// Plain values; thread-safe to copy.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rerudad::logging {

using Value =
    std::variant<std::string, std::int64_t, std::uint64_t, bool, double, std::chrono::nanoseconds,
                 std::vector<std::string>, std::vector<std::vector<std::string>>, std::nullptr_t>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::vector<std::vector<std::string>> v)
      : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename Int,
            typename = std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>>
  Attr(std::string k, Int v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<Int>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

using Attrs = std::vector<Attr>;

}  // namespace rerudad::logging
