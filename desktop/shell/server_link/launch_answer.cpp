/*
 * Sorts the backend's launch answer into four outcomes and turns failures and backend text into
 * short, loggable forms. In parse_rerudad_launch a failed request or a status other than 200 is
 * unreachable, a malformed answer is refused, and a false `run` is not wanted; a launch is
 * returned once its fields have passed the small checkers above it, which repair nothing.
 * transport_failure_kind supplies the word used in failure texts, here and for grants, and
 * log_safe_text works on its own.
 */
#include "corvane/shell/server_link/launch_answer.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/utf8.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

bool all_digits(std::string_view s) {
  // Empty has to fail here: this is what refuses a missing octet or port, as in "127..0.1:9000".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number without sign or leading zero (a lone "0" is allowed), at most `max`.
std::optional<std::uint32_t> plain_decimal(std::string_view s, std::uint32_t max,
                                           std::size_t max_digits) {
  // The digit limit is tested before the conversion so that `v` cannot overflow: five digits reach
  // 99999 at most, and "70000" is then refused by a `max` of 65535. A caller must keep max_digits
  // at 9 or below.
  if (!all_digits(s) || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  if (v > max) return std::nullopt;
  return v;
}

bool endpoint_ok(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  if (!url.starts_with(kPrefix)) return false;
  const std::string_view rest = url.substr(kPrefix.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (std::size_t i = 0; i < url.size();) {
    auto d = utf8::decode_at(url, i);
    if (!d || utf8::is_white_space(d->code_point) || is_control_code_point(d->code_point)) {
      return false;
    }
    i += d->length;
  }
  return true;
}

bool parse_control_address(std::string_view text, RerudadLaunch& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view ip = text.substr(0, colon);
  const auto port = plain_decimal(text.substr(colon + 1), 65535, 5);
  if (!port || *port == 0) return false;
  for (int i = 0; i < 4; ++i) {
    const auto dot = ip.find('.');
    // The first three octets need a dot after them and the fourth must have none. "127.0.0" fails
    // at i = 2 and "127.0.0.1.5" at i = 3.
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    const auto octet = plain_decimal(ip.substr(0, dot), 255, 3);
    if (!octet) return false;
    // Written before the rest is checked, so a false return can leave `out` partly filled; the
    // caller then drops it.
    out.control_ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*octet);
    ip = i < 3 ? ip.substr(dot + 1) : std::string_view();
  }
  // The whole 127.x.x.x block is loopback, so the other three octets are free.
  if (out.control_ip[0] != 127) return false;
  out.control_port = static_cast<std::uint16_t>(*port);
  return true;
}

// Accepts the unpadded URL-safe Base64 alphabet; "=" padding is refused.
bool url_safe_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ErrnoKind {
  int errnum;
  std::string_view kind;
};
// Uses the errno names because their numbers differ between platforms. An errno without a row
// becomes "Other".
constexpr ErrnoKind kErrnoKinds[] = {
    {ECONNREFUSED, "ConnectionRefused"},
    {ETIMEDOUT, "TimedOut"},
    {EAGAIN, "TimedOut"},  // a read time-out
    {ECONNRESET, "ConnectionReset"},
    {ECONNABORTED, "ConnectionAborted"},
    {EPIPE, "BrokenPipe"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {EADDRINUSE, "AddrInUse"},
    {ENETUNREACH, "NetworkUnreachable"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ENOTCONN, "NotConnected"},
    {EINTR, "Interrupted"},
};

}  // namespace

std::string control_address_text(const RerudadLaunch& launch) {
  const auto& ip = launch.control_ip;
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], launch.control_port);
}

RerudadLaunchAnswer parse_rerudad_launch(const Result<BackendAnswer>& answer) {
  if (!answer) {
    return LaunchUnreachable{
        fmt::format("backend unreachable ({})", transport_failure_kind(answer.error()))};
  }
  if (answer->status != 200) {
    return LaunchUnreachable{fmt::format("backend answered HTTP {}", answer->status)};
  }
  const json body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return LaunchRefused{"the answer is not JSON"};
  // For a body that is not an object, end() is just a filler; the next test checks is_object()
  // first, so it is never dereferenced.
  const auto success = body.is_object() ? body.find("success") : body.end();
  if (!body.is_object() || success == body.end() || *success != json(true)) {
    return LaunchRefused{"the answer is not a success"};
  }
  const auto data_it = body.find("data");
  if (data_it == body.end() || !data_it->is_object()) return LaunchRefused{"run is missing"};
  const json& data = *data_it;
  const auto run = data.find("run");
  if (run == data.end() || !run->is_boolean()) return LaunchRefused{"run is missing"};
  // Returns before the other fields are read, so an answer with `run` false may leave them out.
  if (!run->get<bool>()) return LaunchNotWanted{};

  // Gives nullopt both for a missing field and for one that is not a string, so each caller has
  // one fault to report.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  RerudadLaunch launch;
  auto fingerprint = text("fingerprint");
  if (!fingerprint || fingerprint->empty()) return LaunchRefused{"fingerprint is missing"};
  launch.fingerprint = std::move(*fingerprint);
  auto endpoint = text("endpoint");
  if (!endpoint || !endpoint_ok(*endpoint)) {
    return LaunchRefused{"endpoint is not an https:// URL"};
  }
  launch.endpoint = std::move(*endpoint);
  const auto slot = data.find("slot");
  // Only an unsigned JSON integer: 3.0, -1 and "3" are all refused.
  if (slot == data.end() || !slot->is_number_unsigned() || slot->get<std::uint64_t>() < 1 ||
      slot->get<std::uint64_t>() > 250) {
    return LaunchRefused{"slot is not a number from 1 to 250"};
  }
  // The range was checked on the 64-bit value; narrowing first would have turned 257 into 1.
  launch.slot = static_cast<std::uint8_t>(slot->get<std::uint64_t>());
  const auto control = text("control_address");
  if (!control || !parse_control_address(*control, launch)) {
    return LaunchRefused{"control_address is not an IPv4 loopback ip:port"};
  }
  auto key = text("tunnel_key");
  if (!key || !url_safe_key(*key)) return LaunchRefused{"tunnel_key is empty or not URL-safe"};
  launch.tunnel_key = std::move(*key);
  return launch;
}

// Works from the message's wording, so changing those texts in the HTTP client changes the kind
// reported here. The phrases are tried before the errno.
std::string transport_failure_kind(const Error& error) {
  const std::string& m = error.message;
  // The client's own texts for an answer cut short by its overall deadline, an oversized or
  // non-UTF-8 answer, and a request it refused to send.
  if (m.find("did not finish answering") != std::string::npos) return "TimedOut";
  if (m.find("larger than") != std::string::npos || m.find("valid UTF-8") != std::string::npos) {
    return "InvalidData";
  }
  if (m.find("refused an unsafe") != std::string::npos ||
      m.find("refused a launch secret") != std::string::npos ||
      m.find("time-out of zero") != std::string::npos) {
    return "InvalidInput";
  }
  const auto at = m.rfind("(os error ");
  if (at != std::string::npos) {
    // atoi stops at the closing bracket, so "(os error 111)" gives 111, which is ECONNREFUSED on
    // Linux.
    const int errnum = std::atoi(m.c_str() + at + std::strlen("(os error "));
    for (const auto& k : kErrnoKinds) {
      if (k.errnum == errnum) return std::string(k.kind);
    }
  }
  return "Other";
}

std::string log_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode_at(text, i);
    // Escapes one byte and tries again at the next, so a bad byte does not swallow the valid text
    // after it.
    if (!d) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // Doubled so that a backslash already in the text cannot be taken for one of the escapes
    // written below.
    if (d->code_point == U'\\') {
      out += "\\\\";
    } else if (d->code_point < 0x80 && is_control_code_point(d->code_point)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d->code_point));
    } else if (is_control_code_point(d->code_point)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d->code_point));
    } else {
      out.append(text.substr(i, d->length));
    }
    i += d->length;
  }
  return out;
}

}  // namespace corvane::desktop
