#pragma once
// The MCP files that every backend start writes into the data directory: `mcp-port` (the
// backend's port in decimal, no line end) and `mcp-key` (a new key of 32 random bytes in
// URL-safe base64 without padding, no line end, mode 0600). The backend is told the key file's
// path, never the key. Failures never stop a launch; they are logged to the desktop log.
//
// Thread-safety: runs on the thread that starts the backend; no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::desktop {

// Why an existing `mcp-key` cannot stand in for a key that could not be written; nullopt when
// it is usable: a regular file (not a directory or symbolic link) of at most 4,096 bytes whose
// UTF-8 text, trimmed of white space, is at least 32 URL-safe base64 characters.
// Reasons: "none yet", "not a regular file", "too large", "no usable key".
std::optional<std::string> existing_key_problem(const std::filesystem::path& key_file);

// Writes both files and logs "MCP port: ..." on failure and "MCP key: ..." always. Answers the
// key file's path when a new key was written or a usable one was kept, nothing otherwise.
std::optional<std::filesystem::path> ensure_mcp_files(const std::filesystem::path& data_dir,
                                                      std::uint16_t backend_port);

}  // namespace corvane::desktop
