/*
 * Sends one report body through libcurl and turns the result into a status or an error text. A
 * call passes the shared one-time set-up, then fills its own handle and header list and blocks in
 * curl_easy_perform. An HTTP error status is an ordinary answer here; an error text means that the
 * set-up or the transfer failed.
 */
#include "corvane/shell/diagnostics/report_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvane::desktop {
namespace {

void init_curl_once() {
  static std::once_flag once;
  // First posts may come from several threads at once; call_once makes the others wait until the
  // global set-up is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is not used.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure the old list is still whole, so `list` keeps it for the destructor to free.
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

PostOptions post_options_from_env(const platform::EnvLookup& env) {
  PostOptions options;
  // A variable that is set but empty counts as unset.
  if (auto file = env("SSL_CERT_FILE"); file && !file->empty()) options.ca_file = *file;
  return options;
}

std::expected<std::uint16_t, std::string> post_startup_report(const std::string& url,
                                                              const std::string& body,
                                                              const std::string& install_id,
                                                              const PostOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot make the HTTPS client");
  HeaderList headers;
  if (!headers.add("X-Corvane-Install-Id: " + install_id) ||
      !headers.add("Content-Type: application/json") ||
      // No wait for a "100 Continue" the service may never send.
      !headers.add("Expect:")) {
    return std::unexpected("cannot make the HTTPS client");
  }
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A 302 thus comes back as the answer's status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  // Without this libcurl may use signals for time-outs, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // The temporary string may die here, since libcurl copies string options; CURLOPT_POSTFIELDS is
  // the exception.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kReportUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Not copied: `body` must stay alive and unchanged until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Without a callback libcurl would write the body to standard output; returning less than the
  // full size would abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The buffer stays empty when libcurl has no details, and the code's general text is used.
    return std::unexpected(error[0] ? std::string(error) : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<std::uint16_t>(status);
}

}  // namespace corvane::desktop
