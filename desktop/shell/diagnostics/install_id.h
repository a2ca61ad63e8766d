#pragma once
// The install id: a random version-4 UUID text (36 characters, lower-case hex in groups of 8, 4,
// 4, 4 and 12) kept in `desktop-install-id` in the data directory, under which start-up failure
// reports are sent. When the backend reports an id of its own, the shell adopts it.
//
// The file is only ever replaced whole (temporary file and rename) under one process-wide lock,
// so a crash never leaves a torn id and two threads never make two ids. No operation here fails
// or logs: an unwritable file leaves the report with an id that is not stored. Thread-safe.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::desktop {

// Lower-case hex, two digits per byte, in order ("" for no bytes).
std::string to_hex(std::span<const std::uint8_t> bytes);

// Exactly five hyphen-separated pieces of 8, 4, 4, 4 and 12 characters of 0-9 and a-f. No
// trimming; upper case is invalid.
bool is_valid_install_id(std::string_view text);

// The text form of `bytes` with the version-4 and RFC 4122 variant bits set.
std::string format_install_id(std::array<std::uint8_t, 16> bytes);

// The id the file holds (trimmed) when it is valid, the file left as it is; otherwise a new
// random id, stored (a failed store is ignored) and answered all the same.
std::string current_install_id(const std::filesystem::path& data_dir);

// Stores the backend's id from a status answer's body ({"data": {"install_id": "..."}}) when it
// is a valid id; any other body, or none, stores nothing. Answers whether the body held one.
bool adopt_install_id_from_status(const std::filesystem::path& data_dir,
                                  const std::optional<std::string>& status_body);

}  // namespace corvane::desktop
