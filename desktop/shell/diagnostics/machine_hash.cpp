/*
 * Turns the machine id file into a labelled hash and keeps the first result.
 */
#include "corvane/shell/diagnostics/machine_hash.h"

#include <algorithm>

#include "corvane/common/crypto.h"
#include "corvane/platform/machine_id.h"
#include "corvane/shell/diagnostics/install_id.h"

namespace corvane::desktop {

std::optional<std::string> read_machine_guid(const std::filesystem::path& path) {
  auto id = platform::read_machine_id(path);
  // all_of is true for an empty range, so an empty id is refused too.
  if (!id || std::all_of(id->begin(), id->end(), [](char c) { return c == '0'; })) {
    return std::nullopt;
  }
  return id;
}

std::string machine_hash(std::string_view guid) {
  std::string input(kMachineHashLabel);
  input.append(guid);
  return to_hex(crypto::sha256(input));
}

std::optional<std::string> MachineHashCell::get(
    const std::function<std::optional<std::string>()>& read_guid) {
  // A nullopt also uses up the flag; only an exception from read_guid lets a later call try again.
  std::call_once(once_, [&] {
    if (auto guid = read_guid()) hash_ = machine_hash(*guid);
  });
  return hash_;
}

}  // namespace corvane::desktop
