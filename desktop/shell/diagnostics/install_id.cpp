/*
 * Reads, creates and replaces the install id file. Both ways of writing it, making a new id and
 * adopting the backend's, check or build a valid id first and then store it under the same mutex.
 */
#include "corvane/shell/diagnostics/install_id.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "corvane/common/atomic_file.h"
#include "corvane/common/utf8.h"
#include "corvane/platform/os_random.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "desktop-install-id";

std::mutex& install_id_mu() {
  static std::mutex mu;
  return mu;
}

// The result is a view into `text` and must not outlive it; text of nothing but blanks gives an
// empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The caller holds install_id_mu.
void store_locked(const fs::path& data_dir, std::string_view id) {
  // A failure leaves the old file whole; the caller goes on with its id.
  (void)files::write_file_atomically(data_dir / kFileName, id, 0600, ".partial");
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool is_valid_install_id(std::string_view text) {
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::size_t piece = 0;
  std::size_t length = 0;
  // `piece` counts the hyphens so far and `length` the digits since the last one; each hyphen
  // closes a piece, whose length must match.
  for (char c : text) {
    if (c == '-') {
      // A fifth hyphen is refused here, which also keeps `piece` within the table.
      if (piece >= 4 || length != kLengths[piece]) return false;
      ++piece;
      length = 0;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    ++length;
  }
  // No hyphen follows the last piece, so its length is checked here. Empty text fails because
  // `piece` is still 0.
  return piece == 4 && length == kLengths[4];
}

std::string format_install_id(std::array<std::uint8_t, 16> bytes) {
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xff becomes 0x4f and 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string current_install_id(const fs::path& data_dir) {
  // Held from the read to the store; otherwise two threads could both find no id and return
  // different new ones.
  std::lock_guard lock(install_id_mu());
  if (auto text = files::read_file(data_dir / kFileName); text && utf8::is_valid(*text)) {
    const std::string_view id = trim(*text);
    if (is_valid_install_id(id)) return std::string(id);
  }
  std::array<std::uint8_t, 16> bytes{};
  // An id from a failed generator would be the same on every computer: use it for this report
  // but never store it.
  if (!platform::os_random_bytes(bytes)) return format_install_id(bytes);
  std::string id = format_install_id(bytes);
  store_locked(data_dir, id);
  return id;
}

bool adopt_install_id_from_status(const fs::path& data_dir,
                                  const std::optional<std::string>& status_body) {
  if (!status_body) return false;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so fails the next check.
  const auto body = nlohmann::json::parse(*status_body, nullptr, false);
  if (!body.is_object()) return false;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return false;
  const auto id = data->find("install_id");
  if (id == data->end() || !id->is_string()) return false;
  const std::string& text = id->get_ref<const std::string&>();
  if (!is_valid_install_id(text)) return false;
  std::lock_guard lock(install_id_mu());
  store_locked(data_dir, text);
  // Tells that the body held a valid id, not that the write succeeded.
  return true;
}

}  // namespace corvane::desktop
