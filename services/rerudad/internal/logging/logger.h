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

  void log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void debug(std::string_view msg, const Attrs& attrs = {}) const {
    log(Level::kDebug, msg, attrs);
  }
  void info(std::string_view msg, const Attrs& attrs = {}) const { log(Level::kInfo, msg, attrs); }
  void warn(std::string_view msg, const Attrs& attrs = {}) const { log(Level::kWarn, msg, attrs); }
  void error(std::string_view msg, const Attrs& attrs = {}) const {
    log(Level::kError, msg, attrs);
  }

  Logger with(const Attrs& attrs) const;
  Logger audit() const;

  Format format() const { return format_; }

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
