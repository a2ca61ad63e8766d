#pragma once
// The machine hash: lower-case hex SHA-256 of a fixed 19-byte label followed by the machine id
// (the Linux form of the machine GUID, /etc/machine-id), handed to the backend so that it can
// tell computers apart without learning their id. Thread-safe.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::desktop {

// Names the product and the version of this scheme; changing it changes every computer's hash.
inline constexpr std::string_view kMachineHashLabel = "corvane-machine-v1:";
static_assert(kMachineHashLabel.size() == 19);

// The machine id in `path`: 32 hex digits, trimmed; nothing when the file is missing, empty,
// malformed or all zeros.
std::optional<std::string> read_machine_guid(const std::filesystem::path& path);

// 64 lower-case hex characters.
std::string machine_hash(std::string_view guid);

// A cell filled once by its first reader, even when several threads read it first together;
// the others wait and then read what it stored (a hash or nothing, for good).
class MachineHashCell {
 public:
  std::optional<std::string> get(const std::function<std::optional<std::string>()>& read_guid);

 private:
  std::once_flag once_;
  std::optional<std::string> hash_;
};

}  // namespace corvane::desktop
