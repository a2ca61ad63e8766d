#pragma once
// The machine's identity, the Linux form of the registry's MachineGuid: /etc/machine-id, 32
// lower-case hexadecimal characters. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::platform {

// The id with surrounding white space removed; nullopt when the file cannot be read or does
// not hold 32 hexadecimal characters.
std::optional<std::string> read_machine_id(const std::filesystem::path& path = "/etc/machine-id");

}  // namespace corvane::platform
