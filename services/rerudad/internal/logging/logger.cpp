#include "logging/logger.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "corvane/common/quote.h"
#include "corvane/common/utf8.h"
#include "logging/duration_text.h"
#include "logging/time_text.h"

namespace rerudad::logging {
namespace {

std::string_view levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string jsonString(std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD rather than an exception or a broken line.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string numberText(double v) { return fmt::format("{}", v); }

void appendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += jsonString(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(x) ? numberText(x) : jsonString(numberText(x));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += jsonString(DurationText(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            out += jsonString(x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<std::string>>>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            appendJsonValue(out, Value(x[i]));
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

// Code points that a terminal or a line reader may take as a break or that reorder text.
bool invisibleOrBreaking(char32_t cp) {
  return cp < 0x21 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto d = corvane::utf8::decode_at(s, 0);
    if (!d || d->code_point == '"' || d->code_point == '=' || invisibleOrBreaking(d->code_point))
      return true;
    s.remove_prefix(d->length);
  }
  return false;
}

std::string textAtom(std::string_view s) {
  return needsQuoting(s) ? corvane::quoted_text(s) : std::string(s);
}

std::string textValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return textAtom(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return numberText(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return textAtom(DurationText(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string joined = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += x[i];
          }
          joined += ']';
          return textAtom(joined);
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<std::string>>>) {
          std::string joined = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += '[';
            for (std::size_t j = 0; j < x[i].size(); ++j) {
              if (j > 0) joined += ' ';
              joined += x[i][j];
            }
            joined += ']';
          }
          joined += ']';
          return textAtom(joined);
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "[]";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

}  // namespace

std::string maskUrlPasswords(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    const std::size_t start = sep + 3;
    if (start < done) continue;
    // The authority ends where a URL's would, or where the text around it takes over.
    std::size_t end = start;
    while (end < text.size() &&
           std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    const std::string_view authority = text.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out += "xxxxx";
    done = start + at;
  }
  out.append(text.substr(done));
  return out;
}

std::string formatRecord(Format format, std::string_view time, Level level,
                         std::string_view raw_msg, const Attrs& base, const Attrs& raw_attrs) {
  // Every text of the record is masked here, so no caller can put a URL's password in a line.
  const std::string msg = maskUrlPasswords(raw_msg);
  Attrs attrs = raw_attrs;
  Attrs masked_base = base;
  for (Attrs* list : {&masked_base, &attrs}) {
    for (Attr& a : *list) {
      if (auto* text = std::get_if<std::string>(&a.value)) {
        *text = maskUrlPasswords(*text);
      } else if (auto* texts = std::get_if<std::vector<std::string>>(&a.value)) {
        for (auto& t : *texts) t = maskUrlPasswords(t);
      } else if (auto* lists = std::get_if<std::vector<std::vector<std::string>>>(&a.value)) {
        for (auto& list : *lists) {
          for (auto& t : list) t = maskUrlPasswords(t);
        }
      }
    }
  }
  std::string out;
  if (format == Format::kJson) {
    out = "{\"time\":" + jsonString(time) + ",\"level\":" + jsonString(levelText(level)) +
          ",\"msg\":" + jsonString(msg);
    for (const Attrs* list : {&masked_base, &attrs}) {
      for (const Attr& a : *list) {
        out += ',' + jsonString(a.key) + ':';
        appendJsonValue(out, a.value);
      }
    }
    out += "}\n";
    return out;
  }
  out = "time=" + textAtom(time) + " level=" + std::string(levelText(level)) +
        " msg=" + textAtom(msg);
  for (const Attrs* list : {&masked_base, &attrs}) {
    for (const Attr& a : *list) out += ' ' + textAtom(a.key) + '=' + textValue(a.value);
  }
  out += '\n';
  return out;
}

Logger::Logger(Format format, std::shared_ptr<Sink> sink, const corvane::Clock& clock)
    : format_(format), sink_(std::move(sink)), clock_(&clock) {}

void Logger::Log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (level < Level::kInfo || !sink_) return;
  // Formatting happens before the sink's lock, which is held only for the write.
  sink_->WriteLine(
      formatRecord(format_, localTimeText(clock_->wall_now()), level, msg, base_, attrs));
}

Logger Logger::With(const Attrs& attrs) const {
  Logger child = *this;
  child.base_.insert(child.base_.end(), attrs.begin(), attrs.end());
  return child;
}

Logger Logger::Audit() const { return With({{"logger", std::string(kAuditLoggerName)}}); }

}  // namespace rerudad::logging
