/*
 * Builds the URLs and scripts with which the shell steers its window, and opens a dashboard
 * session. Opening one asks for a one-off code through the given request, checks the reply and
 * wraps the code and the wanted path into the session start address. When no usable code comes
 * back, the plain dashboard address is the fallback, so the caller gets a URL either way. Text
 * that enters a query is form-encoded, text that enters a script becomes a JSON literal, and a
 * separate helper masks query values for logging.
 */
#include "corvane/shell/core/dashboard_session.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace corvane::desktop {
namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// JSON quoting escapes quotes and backslashes, so the text cannot end the script's string early.
// The replace handler turns invalid UTF-8 into the replacement character, where the default would
// throw.
std::string json_literal(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The path, query and fragment of an absolute URL, as `next` needs them.
std::string path_query_fragment(std::string_view url) {
  const auto scheme_end = url.find("://");
  // The search starts behind "://", so the scheme's own slashes are not taken for the path.
  const auto path_start =
      scheme_end == std::string_view::npos ? 0 : url.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  std::string rest(url.substr(path_start));
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  return rest;
}

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte above 0x7F formats as two hex digits instead of a negative number: "é" in
  // UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string dashboard_url(std::uint16_t port, std::string_view path) {
  std::string base = fmt::format("http://127.0.0.1:{}{}", port, path);
  // "/chat" gains "?desktop=1", while "/chat?id=7" gains "&desktop=1".
  base += base.find('?') == std::string::npos ? "?" : "&";
  base += "desktop=1";
  return base;
}

std::optional<std::string> parse_session_code(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // fails the next check.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return std::nullopt;
  const auto code = data->find("code");
  if (code == data->end() || !code->is_string()) return std::nullopt;
  const std::string& text = code->get_ref<const std::string&>();
  // Bounds the code to 1 to 128 characters before the alphabet check.
  if (text.empty() || text.size() > 128) return std::nullopt;
  for (char c : text) {
    if (!is_code_char(c)) return std::nullopt;
  }
  return text;
}

std::string start_url(std::uint16_t port, std::string_view code, std::string_view next) {
  return fmt::format("http://127.0.0.1:{}/api/desktop/session/start?code={}&next={}", port,
                     form_encode(code), form_encode(next));
}

std::string open_dashboard_session(std::uint16_t port, std::string_view path,
                                   const SessionCodeRequest& request, const LogLine& log) {
  const std::string dashboard = dashboard_url(port, path);
  Result<SessionCodeReply> reply = request();
  if (!reply) {
    log(fmt::format("no dashboard session code ({})", reply.error().message));
    return dashboard;
  }
  if (reply->status != 200) {
    log(fmt::format("no dashboard session code (HTTP {})", reply->status));
    return dashboard;
  }
  const std::optional<std::string> code = parse_session_code(reply->body);
  // The code is optional by design here: a 200 reply without a usable one still leads to the
  // dashboard.
  if (!code) return dashboard;
  // `next` is cut from the finished dashboard URL, so it keeps the desktop mark but no host:
  // "/chat" is sent as "%2Fchat%3Fdesktop%3D1".
  return start_url(port, *code, path_query_fragment(dashboard));
}

std::string state_page_url(std::string_view start_page, std::string_view state,
                           const std::optional<std::string>& logs_folder) {
  std::string url = fmt::format("{}?state={}", start_page, form_encode(state));
  if (logs_folder) url += "&logs=" + form_encode(*logs_folder);
  return url;
}

std::string location_replace_script(std::string_view url) {
  return fmt::format("window.location.replace({});", json_literal(url));
}

std::string failed_hook_script(std::string_view text, std::string_view code) {
  // The `&&` makes the script do nothing on a page that does not define the hook.
  return fmt::format("window.corvaneFailed && window.corvaneFailed({}, {});", json_literal(text),
                     json_literal(code));
}

// Keeps parameter names but hides their values: "/p?code=abc&flag&x=#top" becomes
// "/p?code=***&flag&x=#***". A URL without a query comes back unchanged.
std::string url_for_log(std::string_view url) {
  const auto query_start = url.find('?');
  if (query_start == std::string_view::npos) return std::string(url);
  const auto fragment_start = url.find('#', query_start);
  const std::string_view query = url.substr(
      query_start + 1, fragment_start == std::string_view::npos ? std::string_view::npos
                                                                : fragment_start - query_start - 1);
  std::string out(url.substr(0, query_start + 1));
  std::size_t pos = 0;
  bool first = true;
  // `<=` allows one more pass for an empty last pair, so the closing "&" of "a=1&" survives as
  // "a=***&".
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out += pair;
    } else {
      out += pair.substr(0, eq);
      // An empty value keeps its bare "=", so the log still shows that nothing was passed.
      out += eq + 1 < pair.size() ? "=***" : "=";
    }
    pos = end + 1;
  }
  if (fragment_start != std::string_view::npos) out += "#***";
  return out;
}

}  // namespace corvane::desktop
