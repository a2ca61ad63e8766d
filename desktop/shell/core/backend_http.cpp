/*
 * Carries one request to the backend over a fresh loopback connection and turns the answer into
 * typed values. backend_http_request builds the request text, then connects, sends and reads until
 * the peer closes, passing one Deadline through these three steps so that they share a single time
 * budget. The bytes read must be valid UTF-8 before parse_backend_answer splits them into status
 * and body. parse_desktop_status and parse_activity_count then read JSON bodies; they do no
 * network work themselves.
 */
#include "corvane/shell/core/backend_http.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/url.h"
#include "corvane/common/utf8.h"
#include "corvane/platform/loopback.h"
#include "corvane/platform/os_error.h"
#include "corvane/platform/unique_fd.h"
#include "corvane/shell/core/port_choice.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and pass for a control character.
bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Fixes the end time once, so time spent connecting is taken from what sending and reading have
// left. It holds the clock by reference, so the clock must outlive it. left() turns negative once
// the end has gone by.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::Duration overall) : clock_(clock), end_(clock.now() + overall) {}
  Clock::Duration left() const { return end_ - clock_.now(); }
  bool passed() const { return left() <= Clock::Duration::zero(); }

 private:
  Clock& clock_;
  Clock::TimePoint end_;
};

Error overall_deadline_error(Clock::Duration overall) {
  return Error(fmt::format("the backend did not finish answering within {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(overall).count()));
}

Result<platform::UniqueFd> connect_loopback(std::uint16_t port, Clock::Duration timeout,
                                            const Deadline& deadline, Clock::Duration overall) {
  auto fd = platform::connect_loopback(port, std::min(timeout, deadline.left()));
  if (fd) return std::move(*fd);
  // With 30 s overall and a 2 s connect time-out, a connect that times out after 2 s reports the
  // system's error; the overall message is used only when the whole budget is spent.
  if (fd.error().timed_out && deadline.passed()) return fail(overall_deadline_error(overall));
  return fail(fd.error().error);
}

Result<void> send_all(int fd, std::string_view bytes, const Deadline& deadline,
                      Clock::Duration overall) {
  // One send may take only part of the bytes, so the part taken is cut off the front and the loop
  // goes on with the rest. An empty optional means the socket takes nothing right now, and only
  // then does the loop wait.
  while (!bytes.empty()) {
    auto sent = platform::send_now(fd, bytes);
    if (!sent) return fail(sent.error());
    if (*sent) {
      bytes.remove_prefix(**sent);
      continue;
    }
    auto ready = platform::wait_writable(fd, deadline.left());
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(overall_deadline_error(overall));
  }
  return {};
}

Result<std::string> read_until_close(int fd, Clock::Duration read_timeout, const Deadline& deadline,
                                     const BackendHttpLimits& limits) {
  std::string answer;
  char buf[16384];
  for (;;) {
    auto received = platform::receive_now(fd, buf);
    if (!received) return fail(received.error());
    if (*received) {
      const std::size_t n = **received;
      // Zero bytes means the peer closed the connection, which is the normal end of an answer and
      // the only way this function succeeds.
      if (n == 0) return answer;
      // Checked before appending, so the stored answer never exceeds the limit. An answer of
      // exactly max_answer bytes is accepted; one byte more fails.
      if (answer.size() + n > limits.max_answer)
        return fail(fmt::format("the backend's answer is larger than {} bytes", limits.max_answer));
      answer.append(buf, n);
      continue;
    }
    const auto left = deadline.left();
    // read_timeout starts afresh at each wait, so it limits the silence between two pieces of the
    // answer, while the deadline limits the total.
    auto ready = platform::wait_readable(fd, std::min(read_timeout, left));
    if (!ready) return fail(ready.error());
    if (!*ready) {
      // left was taken before the wait, so comparing it tells which limit ended it. With a 5 s
      // read time-out and 3 s left the overall deadline did; with 20 s left it was the read
      // time-out.
      if (read_timeout >= left) return fail(overall_deadline_error(limits.overall));
      // The same error a socket receive time-out gives.
      return fail(platform::os_error(EAGAIN));
    }
  }
}

// Testing the range after each digit also keeps the sum from overflowing: the value is at most
// 65535 before a step, so it is at most 655359 after it. "70000" is refused at its last digit.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The second piece of `text` split at Unicode white space.
std::optional<std::string_view> second_piece(std::string_view text) {
  std::size_t pos = 0;
  int piece = 0;
  while (pos < text.size()) {
    // Skip white space, then take a run of anything else.
    while (pos < text.size()) {
      const auto d = utf8::decode_at(text, pos);
      if (!d || !utf8::is_white_space(d->code_point)) break;
      pos += d->length;
    }
    if (pos >= text.size()) break;
    const std::size_t start = pos;
    while (pos < text.size()) {
      // A byte that does not decode counts as part of the piece and is stepped over singly, so the
      // loop advances on malformed text as well.
      const auto d = utf8::decode_at(text, pos);
      if (d && utf8::is_white_space(d->code_point)) break;
      pos += d ? d->length : 1;
    }
    if (++piece == 2) return text.substr(start, pos - start);
  }
  return std::nullopt;
}

// The JSON library stores a parsed integer without a minus sign as unsigned, so this one test
// makes -1, 2.5 and "3" count as 0, just like a missing member.
std::uint64_t non_negative_integer(const json& data, const char* name) {
  const auto it = data.find(name);
  if (it == data.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

Result<std::string> build_backend_request(std::uint16_t port, std::string_view method,
                                          std::string_view path,
                                          const std::optional<std::string>& launch_secret,
                                          const std::optional<std::string>& body) {
  // These travel inside the request head; a CR or LF in them would let one value add headers
  // or a second request.
  if (method.empty() || has_control_char(method) || method.find(' ') != std::string_view::npos)
    return fail("refused an unsafe HTTP method " + std::string(method.substr(0, 32)));
  if (!path.starts_with('/') || has_control_char(path) || path.find(' ') != std::string_view::npos)
    return fail("refused an unsafe request path");
  if (launch_secret && has_control_char(*launch_secret))
    return fail("refused a launch secret holding a control character");

  // HTTP/1.0 with Connection: close lets the end of the connection mark the end of the answer,
  // which read_until_close relies on.
  std::string request = fmt::format("{} {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n", method, path, port);
  if (launch_secret) request += fmt::format("{}: {}\r\n", kDesktopKeyHeader, *launch_secret);
  if (body) {
    request +=
        fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  } else if (method != "GET") {
    // A bodiless request other than GET states its zero length, so the server need not wait for a
    // body.
    request += "Content-Length: 0\r\n";
  }
  request += "Connection: close\r\n\r\n";
  if (body) request += *body;
  return request;
}

BackendAnswer parse_backend_answer(std::string_view answer) {
  BackendAnswer out;
  // For "HTTP/1.0 200 OK" the second piece is "200". The first piece is not examined, and a second
  // piece that is no 16-bit number gives status 0.
  if (auto piece = second_piece(answer)) out.status = parse_u16(*piece).value_or(0);
  if (const auto end = answer.find("\r\n\r\n"); end != std::string_view::npos)
    out.body = std::string(answer.substr(end + 4));
  return out;
}

Result<BackendAnswer> backend_http_request(std::uint16_t port, std::string_view method,
                                           std::string_view path,
                                           const std::optional<std::string>& launch_secret,
                                           const std::optional<std::string>& body,
                                           Clock::Duration connect_timeout,
                                           Clock::Duration read_timeout,
                                           const BackendHttpLimits& limits) {
  if (connect_timeout <= Clock::Duration::zero() || read_timeout <= Clock::Duration::zero())
    return fail("a time-out of zero for a backend request");
  // Built before connecting, so a refused method, path or secret opens no connection.
  auto request = build_backend_request(port, method, path, launch_secret, body);
  if (!request) return fail(request.error());

  Clock& clock = limits.clock ? *limits.clock : system_clock();
  const Deadline deadline(clock, limits.overall);
  auto fd = connect_loopback(port, connect_timeout, deadline, limits.overall);
  if (!fd) return fail(fd.error());
  if (auto sent = send_all(fd->get(), *request, deadline, limits.overall); !sent)
    return fail(sent.error());
  auto answer = read_until_close(fd->get(), read_timeout, deadline, limits);
  if (!answer) return fail(answer.error());
  // The check covers the whole answer, headers included, and one invalid byte fails the request
  // even if the status line was readable.
  if (!utf8::is_valid(*answer)) return fail("stream did not contain valid UTF-8");
  return parse_backend_answer(*answer);
}

std::optional<DesktopStatus> parse_desktop_status(std::string_view body) {
  // Without exceptions, malformed text yields a discarded value, which is not an object and so
  // ends in nullopt on the next line.
  const auto doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return std::nullopt;
  const auto signed_in = data->find("signed_in");
  // A missing or non-boolean signed_in gives no status at all, so a caller can tell an unreadable
  // answer from a user who is signed out.
  if (signed_in == data->end() || !signed_in->is_boolean()) return std::nullopt;
  DesktopStatus status;
  status.signed_in = signed_in->get<bool>();
  if (const auto expires = data->find("token_expires_at");
      expires != data->end() && expires->is_string())
    status.token_expires_at = expires->get<std::string>();
  return status;
}

std::expected<std::uint32_t, std::string> parse_activity_count(
    const Result<BackendAnswer>& answer) {
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status == 404) return 0u;
  if (answer->status != 200)
    return std::unexpected(fmt::format("the activity endpoint answered {}", answer->status));
  json doc;
  try {
    doc = json::parse(answer->body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Well-formed JSON of an unexpected shape counts as no activity, whereas text that is not JSON
  // was already returned as an error above.
  if (!doc.is_object()) return 0u;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return 0u;
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const char* name : {"active_turns", "active_flow_runs", "active_background_commands"}) {
    const std::uint64_t v = non_negative_integer(*data, name);
    // Adds without wrapping: when v exceeds the room left below the maximum, the sum stays at the
    // maximum. Counts of 2, 1 and 0 give 3. The cast below then caps the result at 32 bits.
    sum = v > kMax64 - sum ? kMax64 : sum + v;
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

bool is_backend_origin(std::string_view url, std::uint16_t port) {
  if (url == "about:blank") return true;
  const auto parsed = url::parse_url(url);
  if (!parsed || parsed->scheme != "http") return false;
  if (parsed->host != "127.0.0.1" && parsed->host != "localhost") return false;
  return parsed->port == port;
}

}  // namespace corvane::desktop
