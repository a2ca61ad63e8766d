// libFuzzer harness: any byte string, made valid UTF-8 as the excerpt reader does, must come back
// from the redactor as valid UTF-8 free of control sequences, without a crash, a sanitizer report
// or a hang, and byte for byte as the reference pipeline (tests/reference) gives it. The path
// step's 64-bit form, which only lines of 4 GiB or more take, must agree with its 32-bit one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/log_redaction/lines.h"
#include "corvane/log_redaction/path_withhold.h"
#include "corvane/log_redaction/path_withhold_wide.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/log_redaction/secret_assignments.h"
#include "corvane/log_redaction/unicode.h"
#include "reference/credential_headers.h"
#include "reference/redact.h"
#include "reference/secret_assignments.h"

namespace {

// Replaces invalid UTF-8 sequences by U+FFFD, as the caller does before redaction.
std::string to_valid_utf8(const uint8_t* data, size_t size) {
  std::string out;
  size_t i = 0;
  while (i < size) {
    uint8_t b = data[i];
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= size;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (data[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (data[i + k] & 0x3F);
    }
    if (ok) {
      static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(data + i), n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The reference takes time quadratic in the length of some lines; beyond this size it could
// exceed the run's time limit, so only the redactor itself runs on longer inputs.
constexpr size_t kReferenceMaxSize = 16 << 10;

bool valid_utf8(std::string_view s) {
  std::string copy = to_valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return copy == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = to_valid_utf8(data, size);
  std::string out = corvane::log_redaction::redact_log_text(text);
  if (!valid_utf8(out)) std::abort();
  // The same through a workspace kept from input to input, whose buffers hold the bytes of
  // earlier texts; and again on a view of its own last result.
  {
    static corvane::log_redaction::RedactionWorkspace workspace;
    std::string_view kept = corvane::log_redaction::redact_log_text(text, workspace);
    if (kept != out) std::abort();
    if (corvane::log_redaction::redact_log_text(kept, workspace) !=
        corvane::log_redaction::redact_log_text(out)) {
      std::abort();
    }
  }
  if (text.size() <= kReferenceMaxSize &&
      out != corvane::log_redaction::reference::redact_log_text(text)) {
    std::abort();
  }
  for (std::string_view input : {std::string_view(text), std::string_view(out)}) {
    if (corvane::log_redaction::per_line(input, corvane::log_redaction::withhold_path) !=
        corvane::log_redaction::per_line(input, corvane::log_redaction::withhold_path_wide)) {
      std::abort();
    }
  }
  // An assignment call with a memo primed on the text before an edit gives what a fresh call
  // gives. The edits: the text's second half for the output's, and one byte (chosen by the
  // first) dropped.
  {
    namespace lr = corvane::log_redaction;
    std::string dropped = text;
    if (!dropped.empty()) {
      dropped.erase(static_cast<unsigned char>(text[0]) % dropped.size(), 1);
      dropped = to_valid_utf8(reinterpret_cast<const uint8_t*>(dropped.data()), dropped.size());
    }
    for (const std::string& edited :
         {text.substr(0, text.size() / 2) + out.substr(out.size() / 2), dropped}) {
      for (bool guard : {true, false}) {
        for (bool first_guard : {true, false}) {
          lr::AssignmentMemo memo;
          lr::redact_secret_assignments(text, first_guard, &memo);
          if (lr::redact_secret_assignments(edited, guard, &memo) !=
              lr::redact_secret_assignments(edited, guard)) {
            std::abort();
          }
        }
      }
    }
  }
  // An assignment output reported settled is one the reference's assignment step (with each
  // guard the memo answers for) gives back, and so is its header step when it gave back the text.
  if (text.size() <= kReferenceMaxSize) {
    namespace lr = corvane::log_redaction;
    namespace ref = corvane::log_redaction::reference;
    lr::AssignmentMemo memo;
    bool settled = false;
    std::optional<std::string> assigned =
        lr::maybe_redact_secret_assignments(text, true, &memo, &settled);
    if (assigned && settled) {
      for (bool guard : {true, false}) {
        if ((guard || memo.knows_unchanged(*assigned, guard)) &&
            ref::redact_secret_assignments(*assigned, guard) != *assigned) {
          std::abort();
        }
      }
      if (ref::redact_credential_headers(text) == text &&
          ref::redact_credential_headers(*assigned) != *assigned) {
        std::abort();
      }
    }
  }
  // Every line that held ESC or a C1 control is cut before it, so none can leave.
  if (out.find('\x1b') != std::string::npos) std::abort();
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '\xc2' && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
      std::abort();
    }
  }
  return 0;
}
