/*
 * Runs HTTP GET requests with libcurl in two ways: http_get gathers the whole body in memory up to
 * a limit, while http_stream passes the answer's head and then its chunks to handlers. Both take a
 * prepared handle from start_get, add their own options and block the calling thread until the
 * transfer ends. The curl callbacks share a stack object with the caller and end a transfer by
 * returning fewer bytes than they were given. They note the reason in that object, which is why it
 * is checked before curl's own result code.
 */
#include "corvane/framework/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::framework {
namespace {

struct Sink {
  std::string body;
  std::size_t max = 0;
  bool over = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // Checked before appending, so the body never grows past `max`, and a body of exactly `max`
  // bytes is accepted. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3
  // ends the transfer.
  if (sink->body.size() + len > sink->max) {
    sink->over = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// A request's handle with what every GET sets: the URL, the headers, no signals, http(s)
// only, and TLS checked unless turned off.
struct Easy {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, curl_easy_cleanup};
  // curl keeps only a pointer to this list, so it has to live as long as the transfer; the struct
  // ties it to the handle.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
  CURL* get() const { return curl.get(); }
};

Result<Easy> start_get(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       bool verify_tls) {
  ensure_curl_initialised();
  Easy easy;
  easy.curl.reset(curl_easy_init());
  if (!easy.curl) return fail("could not start an HTTP request");
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // curl_slist_append copies the text, so the temporary string may die at the end of the
    // statement.
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  easy.headers.reset(list);
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers.get());
  // Without this curl may use signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
  // curl's value for a full host name check is 2, not 1.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
  // Moving the struct out moves only the two owning pointers, so the list address given to curl
  // stays valid.
  return easy;
}

}  // namespace

// curl's global setup must be done before handles are used; call_once makes threads that arrive
// together wait until the first has finished it.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An HTTP error status is not a failure here: a 404 comes back as a successful result with status
// 404, and callers must look at the status themselves.
Result<HttpAnswer> http_get(const HttpGet& request) {
  auto easy = start_get(request.url, request.headers, request.verify_tls);
  if (!easy) return fail(easy.error());
  Sink sink;
  sink.max = request.max_bytes;
  CURL* c = easy->get();
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // The first URL may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-desktop-updater");
  CURLcode rc = curl_easy_perform(c);
  // Comes before the check of `rc`, because the stop made by write_body would otherwise be
  // reported as a general write error.
  if (sink.over) return fail(fmt::format("answer larger than {} bytes", request.max_bytes));
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  HttpAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

// `lower_name` must already be in lower case, as stream_header stores names that way. With
// repeated headers the first one wins, and the pointer is valid only while the head is unchanged.
const std::string* ResponseHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

namespace {

struct Stream {
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  ResponseHead head;
  bool head_given = false;
  bool stopped = false;  // on_head asked to end without the body
  std::optional<Error> failure;

  // Called before the first chunk or at the end: hands the final answer's head over once.
  bool give_head() {
    // Later calls repeat the first verdict without calling on_head again, so this can be asked
    // before each chunk.
    if (head_given) return !stopped && !failure;
    head_given = true;
    // Three outcomes: an error fails the request, false ends it early as a success, and true lets
    // the body through.
    auto go_on = (*on_head)(head);
    if (!go_on) {
      failure = go_on.error();
      return false;
    }
    stopped = !*go_on;
    return !stopped;
  }
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// curl calls this once per header line, with the line ending still attached.
size_t stream_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Stream*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): its head replaces the last one.
    st->head = ResponseHead{};
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto rest = line.substr(first + 1);
      auto second = rest.find(' ');
      // For "HTTP/1.1 404 Not Found", `rest` starts at "404", the second space is at index 3, the
      // status becomes 404 and the reason "Not Found". If there is no second space, atol stops at
      // the line ending and the reason stays empty.
      st->head.status = std::atol(std::string(rest.substr(0, second)).c_str());
      if (second != std::string_view::npos) st->head.reason = trim(rest.substr(second + 1));
    }
    return size * n;
  }
  // Splits at the first colon, so a value may contain more of them. "Content-Length: 42" is stored
  // as "content-length" and "42"; the blank line that closes a head has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    st->head.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t stream_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Stream*>(user);
  // The head goes out with the first body bytes, not when its lines arrive, because until then a
  // redirect could still replace it. curl does not pass on the bodies of redirects it follows.
  if (!st->give_head()) return 0;
  if (size * n == 0) return 0;
  if (auto r = (*st->on_chunk)(std::string_view(data, size * n)); !r) {
    st->failure = r.error();
    return 0;
  }
  return size * n;
}

}  // namespace

Result<void> http_stream(const StreamGet& request, const HeadHandler& on_head,
                         const ChunkHandler& on_chunk) {
  auto easy = start_get(request.url, request.headers, request.verify_tls);
  if (!easy) return fail(easy.error());
  Stream st;
  st.on_head = &on_head;
  st.on_chunk = &on_chunk;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = easy->get();
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Together with the next option this acts as a read timeout: the transfer is dropped when it
  // stays below 1 byte per second for that long.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl wants whole seconds here: a count of 2500 becomes 2, and 400 would become 0, which turns
  // the check off, so it is raised to 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(request.read_timeout.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Redirects to plain http are followed only for a test launch's feed on this machine.
  const bool http_ok = request.insecure_loopback_ok;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, http_ok ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (!request.user_agent.empty()) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // A handler's own error says more than the write error curl reports after the abort, so it goes
  // first. A stop asked for by on_head also leaves an error in `rc`, yet counts as success.
  if (st.failure) return fail(*st.failure);
  if (st.stopped) return {};
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (detail[0] != '\0') text += fmt::format(": {}", detail);
    return fail(text);
  }
  // An answer without a body never reaches stream_body, so on_head gets its head here. If the head
  // was already given, this changes nothing.
  if (!st.give_head()) {
    if (st.failure) return fail(*st.failure);
  }
  return {};
}

}  // namespace corvane::framework
