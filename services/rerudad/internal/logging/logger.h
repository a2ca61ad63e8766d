#pragma once
// The connector's structured logger. Each record is one line on the sink: in JSON form an object
// {"time","level","msg", then the attributes in the order given}; in text form (evaluation mode)
// space-separated key=value pairs, where a value is quoted, with escapes, when it is empty or
// holds a space, a quote, an equals sign, a control character or bytes that are not UTF-8, so
// no value can forge a line. Records below INFO are dropped. A child made with `with` writes
// its own attributes first on every line; `audit` is the child with logger=corvane_rerudad.audit.
// The password of any URL in a message or text value is written as "xxxxx".
// Loggers are cheap to copy and share their sink; all methods are thread-safe.

#include <memory>
#include <string_view>

#include "corvane/common/clock.h"
#include "logging/attr.h"
#include "logging/sink.h"

namespace rerudad::logging {

enum class Level { kDebug, kInfo, kWarn, kError };
enum class Format { kJson, kText };

inline constexpr std::string_view kAuditLoggerName = "corvane_rerudad.audit";

class Logger {
 public:
  // `clock` gives the stamps and must outlive the logger and its children.
  Logger(Format format, std::shared_ptr<Sink> sink, const corvane::Clock& clock);

  void Log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void Debug(std::string_view msg, const Attrs& attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const Attrs& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const Attrs& attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  Logger With(const Attrs& attrs) const;
  Logger Audit() const;

  Format OutputFormat() const { return format_; }

 private:
  Format format_;
  std::shared_ptr<Sink> sink_;
  const corvane::Clock* clock_;
  Attrs base_;
};

// `text` with the password of every "scheme://user:password@host" in it replaced by "xxxxx".
// Every record's message and text values pass through it.
std::string maskUrlPasswords(std::string_view text);

// The line a record gives, without writing it; `time` is the stamp as text.
std::string formatRecord(Format format, std::string_view time, Level level, std::string_view msg,
                         const Attrs& base, const Attrs& attrs);

}  // namespace rerudad::logging
