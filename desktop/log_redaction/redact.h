#pragma once
// The shell's log redactor and version label.
//
// `redact_log_text` cleans one log excerpt before it leaves the machine: it removes colour and
// other terminal control sequences, credential headers, bearer and Basic credentials, JSON web
// tokens, vendor tokens, webhook and signed-query secrets, credentials in URLs, secret-named
// fields, e-mail addresses, home-directory user names and tilde paths, and long token-like runs,
// and withholds file-system paths and URL paths outside the kept forms, putting fixed placeholders
// in their place. Input is UTF-8 (invalid bytes already replaced); the result is UTF-8. It never
// fails, keeps no state between calls and may run on any number of threads at once; the compiled
// patterns are built on first use and shared read-only.
//
// A caller that redacts many texts passes a `RedactionWorkspace`: it keeps the whole-text buffers
// of one call for the next, and the path walk's per-line working sets, so that a warm call on a
// large text or a long line reuses storage already mapped instead of having the allocator map it
// afresh (a page fault for every page). The result is the same as without one.
//
// `version_label` gives the display form of a version: "0.2.31-4" becomes "0.2.31d4", a zero build
// number is dropped, anything not of the form N.N.N-N comes back trimmed and unchanged. Pure.

#include <memory>
#include <string>
#include <string_view>

namespace corvane::log_redaction {

class RedactionWorkspace {
 public:
  RedactionWorkspace();
  ~RedactionWorkspace();
  RedactionWorkspace(RedactionWorkspace&&) noexcept;
  RedactionWorkspace& operator=(RedactionWorkspace&&) noexcept;

 private:
  friend std::string_view redact_log_text(std::string_view text, RedactionWorkspace& workspace);
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

std::string redact_log_text(std::string_view text);
/// The same result, kept in `workspace`: the view stays valid until the workspace's next call
/// or its end. `text` may be a view of the workspace's last result. One thread at a time per
/// workspace.
std::string_view redact_log_text(std::string_view text, RedactionWorkspace& workspace);

std::string version_label(std::string_view version);

/// Start of the whitespace-delimited word that holds byte `pos` of `text`.
size_t word_start_before(std::string_view text, size_t pos);

/// The escape pass alone: decodes escaped ESC and non-ASCII characters in JSON lines.
std::string decode_json_escapes(std::string_view text);
/// The control-sequence pass alone: cuts each line at the word holding ESC or a C1 control.
std::string withhold_control_sequences(std::string_view text);

}  // namespace corvane::log_redaction
