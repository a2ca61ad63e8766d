#pragma once
// Secret assignment scanning: in key/value fields (key=value, 'key: value', JSON members, object
// and list values) whose key names a secret, the value becomes a placeholder in the value's own
// wrapping. `slash_guard` leaves keys that directly follow a '/' or '\' alone (path segments).
// Pure functions; never fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/log_redaction/assignment_values.h"
#include "corvane/log_redaction/secret_keys.h"

namespace corvane::log_redaction {

class TextBuffers;

/// What an earlier call on the same bytes showed: the last input a call left unchanged, and
/// whether it reached a key the slash guard decides on. A call with the other `slash_guard`
/// gives the same answer when none was reached: until such a key both take the same steps. One
/// per run of the pipeline; not thread-safe.
class AssignmentMemo {
 public:
  bool knows_unchanged(std::string_view text, bool slash_guard) const;
  /// `buffers`, when given, gives the copy's storage.
  void remember_unchanged(std::string_view text, bool slash_guard, bool guarded,
                          TextBuffers* buffers = nullptr);
  /// Forgets the text; its copy's storage goes to `buffers`, or is freed.
  void forget(TextBuffers* buffers = nullptr);

 private:
  std::string unchanged_;
  bool known_ = false, slash_guard_ = false, guarded_ = false;
};

/// `memo`, when given, answers a call on an input an earlier call left unchanged without a scan
/// and learns from this call.
std::string redact_secret_assignments(std::string_view text, bool slash_guard,
                                      AssignmentMemo* memo = nullptr);
/// The same, but nothing when the text comes back as it is, so that it is neither copied nor
/// compared again. `settled`, when given, is set when the output is known to be a fixed point:
/// this call gives it back as it is (and `memo` learns so), and so does
/// redact_credential_headers when it gave back `text` as it is. Cleared on the shapes where
/// that is not known: a bracket or wrapped value, a placeholder followed by anything but white
/// space, a final '.' or the end, a key passed over that runs past a replaced value, a key that
/// holds a header name or a byte beyond ASCII, any value the name pass placed. `buffers`, when
/// given, gives the output's storage.
std::optional<std::string> maybe_redact_secret_assignments(std::string_view text, bool slash_guard,
                                                           AssignmentMemo* memo = nullptr,
                                                           bool* settled = nullptr,
                                                           TextBuffers* buffers = nullptr);

}  // namespace corvane::log_redaction
