/*
 * Downloads one file over HTTP into a partial file beside the target and picks up where an earlier
 * attempt stopped. download_with_retries repeats download_update_file until it succeeds, is
 * stopped or reaches a limit; the bytes kept on disk carry the progress from one attempt to the
 * next. A side record holds the URL and the server's validator, and without a matching record a
 * new download overwrites the partial bytes. Within an attempt on_head chooses between resuming,
 * restarting and failing before on_chunk writes any data. The target path itself is never written
 * here.
 */
#include "corvane/shell/updater/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/atomic_file.h"

namespace corvane::desktop {
namespace fs = std::filesystem;
namespace {

bool is_printable(std::string_view s) {
  for (unsigned char c : s) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error disk_error(int err) {
  return Error(fmt::format("disk: {}", std::error_code(err, std::generic_category()).message()));
}

// The header as the log shows it: None, or Some("value").
std::string debug_header(const std::string* value) {
  if (!value || !is_printable(*value)) return "None";
  return fmt::format("Some(\"{}\")", *value);
}

// The validator of the side record when it allows resuming `url`.
std::optional<std::string> resume_validator(const fs::path& record, std::string_view url) {
  std::ifstream in(record, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The record is two lines, URL and validator, as side_record_text writes them. A missing first
  // line end means that it is incomplete.
  auto first_end = text.find('\n');
  if (first_end == std::string::npos) return std::nullopt;
  std::string_view first(text.data(), first_end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first != url) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(first_end + 1);
  auto second_end = rest.find('\n');
  std::string_view second = rest.substr(0, second_end);
  if (second_end != std::string_view::npos && second.ends_with('\r')) second.remove_suffix(1);
  // An empty second line is what a response without a validator leaves behind; nothing could then
  // prove that the server's file is unchanged, so the download starts over.
  if (second.empty()) return std::nullopt;
  return std::string(second);
}

// The partial file, closed on every way out.
class PartialFile {
 public:
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const fs::path& p, bool append) {
    // Append mode keeps the earlier bytes for a resume, and truncation drops them for a fresh
    // start. Call open once per object, since a second call would overwrite fd_ and leak the first
    // descriptor.
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd_ < 0) return fail(disk_error(errno));
    return {};
  }
  Result<void> write(std::string_view data) {
    // write may take only part of the data, so the loop goes on with the rest; after EINTR the
    // same call is repeated.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(disk_error(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> sync_and_close() {
    if (::fsync(fd_) != 0) return fail(disk_error(errno));
    int fd = fd_;
    // Cleared before close, so that the destructor does not close the same number again, even when
    // close reports an error; by then the number may belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail(disk_error(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::pair<fs::path, fs::path> download_side_paths(const fs::path& target) {
  return {fs::path(target.string() + ".download"), fs::path(target.string() + ".download-source")};
}

void remove_partial_download(const fs::path& target) {
  auto [partial, record] = download_side_paths(target);
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(record, ec);
}

std::string side_record_text(std::string_view url, std::string_view validator) {
  return fmt::format("{}\n{}\n", url, validator);
}

std::optional<std::string> response_validator(const framework::ResponseHead& head) {
  // A weak ETag, marked W/, does not promise identical bytes and so cannot guard a byte range;
  // Last-Modified is the next choice.
  if (const std::string* etag = head.header("etag");
      etag && is_printable(*etag) && !etag->starts_with("W/")) {
    return *etag;
  }
  if (const std::string* modified = head.header("last-modified");
      modified && is_printable(*modified)) {
    return *modified;
  }
  return std::nullopt;
}

// "bytes 500-999/1000" gives start 500 and total 1000, and a total of "*" stays empty. The end of
// the range is not read.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = value.substr(0, slash);
  std::string_view total = value.substr(slash + 1);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parse_unsigned(range.substr(0, dash));
  if (!start) return std::nullopt;
  ContentRange out{*start, std::nullopt};
  if (total != "*") {
    auto t = parse_unsigned(total);
    if (!t) return std::nullopt;
    out.total = *t;
  }
  return out;
}

std::optional<std::uint64_t> parse_unsatisfied_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes */")) return std::nullopt;
  return parse_unsigned(value.substr(8));
}

void DownloadProgress::update(std::uint64_t done, bool known, std::uint64_t total) {
  std::uint64_t percent = 0;
  if (known) {
    // done * 100 could wrap for absurd totals; divide first when it would.
    const std::uint64_t divisor = total == 0 ? 1 : total;
    // 50 of 200 bytes gives 5000 / 200 = 25. The cap below covers a server that sends more than it
    // announced, and an unknown total stays at 0.
    percent = done > UINT64_MAX / 100 ? done / divisor * 100 : done * 100 / divisor;
    if (percent > 100) percent = 100;
  }
  if (last_ == percent) return;
  last_ = percent;
  if (report_) report_(percent);
}

// made_progress is only ever set to true here, so the caller clears it before each attempt. A
// failure after the file was opened leaves the bytes written so far in place for the next attempt
// to resume.
Result<DownloadOutcome> download_update_file(const std::string& url, const fs::path& target,
                                             const DownloadTimeouts& timeouts,
                                             bool accept_any_certificate, bool& made_progress,
                                             DownloadProgress& progress, std::stop_token stop) {
  auto [partial, record] = download_side_paths(target);
  std::error_code ec;
  fs::create_directories(partial.parent_path(), ec);
  if (ec) return fail(fmt::format("disk: {}", ec.message()));

  std::uint64_t offset = 0;
  if (auto size = fs::file_size(partial, ec); !ec) offset = size;
  std::optional<std::string> validator;
  if (offset > 0) validator = resume_validator(record, url);

  framework::StreamGet get;
  get.url = url;
  get.user_agent = kDownloadUserAgent;
  get.connect_timeout = timeouts.connect;
  get.read_timeout = timeouts.read;
  get.total_timeout = timeouts.total;
  get.verify_tls = !accept_any_certificate;
  get.insecure_loopback_ok = accept_any_certificate;
  get.headers.emplace_back("Accept", "application/octet-stream");
  // The size on disk is also the index of the next byte: 500 bytes cover 0 to 499, so the request
  // is "bytes=500-".
  const std::string range = fmt::format("bytes={}-", offset);
  const bool resuming = validator && is_header_value(*validator);
  if (resuming) {
    get.headers.emplace_back("Range", range);
    // If-Range makes the server send the whole file with status 200 when the validator no longer
    // matches, so new bytes are not joined to old ones from a different version.
    get.headers.emplace_back("If-Range", *validator);
  }

  PartialFile file;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t started_at = 0;
  std::optional<DownloadOutcome> complete_already;

  auto on_head = [&](const framework::ResponseHead& head) -> Result<bool> {
    const std::string status_text = head.reason.empty()
                                        ? fmt::format("{}", head.status)
                                        : fmt::format("{} {}", head.status, head.reason);
    if (head.status == 416) {
      if (!resuming) return fail("download request failed with status: " + status_text);
      const std::string* cr = head.header("content-range");
      if (cr && is_printable(*cr)) {
        if (auto n = parse_unsatisfied_range(*cr); n && *n == offset) {
          progress.update(offset, true, offset);
          complete_already = DownloadOutcome{offset, offset};
          return false;
        }
      }
      remove_partial_download(target);
      return fail(fmt::format("range {}- not satisfiable ({})", offset, debug_header(cr)));
    }
    if (head.status == 206 && resuming) {
      const std::string* cr = head.header("content-range");
      std::optional<ContentRange> parsed;
      if (cr && is_printable(*cr)) parsed = parse_content_range(*cr);
      if (!parsed) {
        remove_partial_download(target);
        return fail(fmt::format("unusable Content-Range {}", debug_header(cr)));
      }
      // Appending at another offset would leave a gap or repeat bytes.
      if (parsed->start != offset) {
        remove_partial_download(target);
        return fail(fmt::format("server resumed at {}, not {}", parsed->start, offset));
      }
      if (auto r = file.open(partial, true); !r) return fail(r.error());
      done = offset;
      started_at = offset;
      // Content-Range gives the size of the whole file, and done starts at offset, so both count
      // from the first byte.
      total = parsed->total;
    } else if (head.status < 200 || head.status > 299) {
      // No file has been opened yet, so an error status leaves an earlier partial download intact
      // for resuming.
      return fail("download request failed with status: " + status_text);
    } else {
      if (const std::string* cl = head.header("content-length"); cl && is_printable(*cl)) {
        total = parse_unsigned(*cl);
      }
      // Truncating has to come before the new record. In the other order an interruption between
      // the two would leave old bytes described by the new validator, and the next attempt would
      // append to the wrong content.
      if (auto r = file.open(partial, false); !r) return fail(r.error());
      auto v = response_validator(head);
      if (auto r = files::write_file_atomically(record, side_record_text(url, v.value_or("")));
          !r) {
        return fail(fmt::format("disk: {}", r.error().message));
      }
      done = 0;
      started_at = 0;
    }
    progress.update(done, total.has_value(), total.value_or(0));
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) -> Result<void> {
    if (stop.stop_requested()) return fail("the program is stopping");
    if (auto r = file.write(chunk); !r) return r;
    done += chunk.size();
    made_progress = true;
    progress.update(done, total.has_value(), total.value_or(0));
    return {};
  };

  if (auto r = framework::http_stream(get, on_head, on_chunk); !r) return fail(r.error());
  if (complete_already) return *complete_already;
  if (!file.is_open()) return fail("download ended without an answer");
  if (auto r = file.sync_and_close(); !r) return fail(r.error());
  // Checked after the sync, so a transfer that ends at 600 of 1000 bytes is on disk and can be
  // continued at 600. With no known total the check is skipped.
  if (total && done != *total) {
    return fail(fmt::format("download ended at {} of {} bytes", done, *total));
  }
  return DownloadOutcome{done, started_at};
}

Result<DownloadOutcome> download_with_retries(const DownloadPlan& plan, DownloadProgress& progress,
                                              Clock& clock,
                                              const std::function<void(int)>& before_attempt,
                                              const std::function<void(const std::string&)>& log) {
  int idle_failures = 0;
  for (int attempt = 1;; ++attempt) {
    if (before_attempt) before_attempt(attempt);
    bool made_progress = false;
    progress.reset();
    auto r = download_update_file(plan.url, plan.target, plan.timeouts, plan.accept_any_certificate,
                                  made_progress, progress, plan.stop);
    if (r || plan.stop.stop_requested()) return r;
    if (attempt >= plan.max_attempts) return r;
    // Counts failures in a row that brought no data; any data received resets it. With a limit of
    // 3, two idle failures, one with progress and two more idle ones still allow another try, as
    // long as max_attempts does.
    idle_failures = made_progress ? 0 : idle_failures + 1;
    if (idle_failures >= plan.max_idle_failures) return r;
    if (log) {
      log(fmt::format("update download attempt {} failed: {}; retrying", attempt,
                      r.error().message));
    }
    // If the pause is broken off by a stop, the last failure is returned.
    if (!clock.wait_for(plan.pause, plan.stop)) return r;
  }
}

}  // namespace corvane::desktop
