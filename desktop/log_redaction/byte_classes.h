#pragma once
// ASCII byte classes the scanners test on every byte, as tables (one load instead of a chain of
// range tests). Bytes 0x80 and above belong to none of them.

#include <array>
#include <string_view>

namespace corvane::log_redaction {

namespace byte_class_detail {
constexpr std::array<bool, 256> table(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr auto kKey = table("_.-");
inline constexpr auto kToken = table("_-");
inline constexpr auto kVendorRun = table("_.=-");
}  // namespace byte_class_detail

/// [A-Za-z0-9_.-]: a bare assignment key.
inline bool is_key_byte(char c) { return byte_class_detail::kKey[static_cast<unsigned char>(c)]; }
/// [A-Za-z0-9_-]: a long token.
inline bool is_token_byte(char c) {
  return byte_class_detail::kToken[static_cast<unsigned char>(c)];
}
/// [A-Za-z0-9_.=-]: a run that may hold a vendor token.
inline bool is_vendor_run_byte(char c) {
  return byte_class_detail::kVendorRun[static_cast<unsigned char>(c)];
}

}  // namespace corvane::log_redaction
