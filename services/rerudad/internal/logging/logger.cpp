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

std::string_view level_text(Level level) {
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

std::string json_string(std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD rather than an exception or a broken line.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string number_text(double v) { return fmt::format("{}", v); }

void append_json_value(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += json_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += std::isfinite(x) ? number_text(x) : json_string(number_text(x));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += json_string(duration_text(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            out += json_string(x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<std::string>>>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            append_json_value(out, Value(x[i]));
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
bool invisible_or_breaking(char32_t cp) {
  return cp < 0x21 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto d = corvane::utf8::decode_at(s, 0);
    if (!d || d->code_point == '"' || d->code_point == '=' || invisible_or_breaking(d->code_point))
      return true;
    s.remove_prefix(d->length);
  }
  return false;
}

std::string text_atom(std::string_view s) {
  return needs_quoting(s) ? corvane::quoted_text(s) : std::string(s);
}

std::string text_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return text_atom(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return number_text(x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return text_atom(duration_text(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string joined = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += x[i];
          }
          joined += ']';
          return text_atom(joined);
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
          return text_atom(joined);
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "[]";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

}  // namespace

std::string mask_url_passwords(std::string_view text) {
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

std::string format_record(Format format, std::string_view time, Level level,
                          std::string_view raw_msg, const Attrs& base, const Attrs& raw_attrs) {
  // Every text of the record is masked here, so no caller can put a URL's password in a line.
  const std::string msg = mask_url_passwords(raw_msg);
  Attrs attrs = raw_attrs;
  Attrs masked_base = base;
  for (Attrs* list : {&masked_base, &attrs}) {
    for (Attr& a : *list) {
      if (auto* text = std::get_if<std::string>(&a.value)) {
        *text = mask_url_passwords(*text);
      } else if (auto* texts = std::get_if<std::vector<std::string>>(&a.value)) {
        for (auto& t : *texts) t = mask_url_passwords(t);
      } else if (auto* lists = std::get_if<std::vector<std::vector<std::string>>>(&a.value)) {
        for (auto& list : *lists) {
          for (auto& t : list) t = mask_url_passwords(t);
        }
      }
    }
  }
  std::string out;
  if (format == Format::kJson) {
    out = "{\"time\":" + json_string(time) + ",\"level\":" + json_string(level_text(level)) +
          ",\"msg\":" + json_string(msg);
    for (const Attrs* list : {&masked_base, &attrs}) {
      for (const Attr& a : *list) {
        out += ',' + json_string(a.key) + ':';
        append_json_value(out, a.value);
      }
    }
    out += "}\n";
    return out;
  }
  out = "time=" + text_atom(time) + " level=" + std::string(level_text(level)) +
        " msg=" + text_atom(msg);
  for (const Attrs* list : {&masked_base, &attrs}) {
    for (const Attr& a : *list) out += ' ' + text_atom(a.key) + '=' + text_value(a.value);
  }
  out += '\n';
  return out;
}

Logger::Logger(Format format, std::shared_ptr<Sink> sink, const corvane::Clock& clock)
    : format_(format), sink_(std::move(sink)), clock_(&clock) {}

void Logger::log(Level level, std::string_view msg, const Attrs& attrs) const {
  if (level < Level::kInfo || !sink_) return;
  // Formatting happens before the sink's lock, which is held only for the write.
  sink_->write_line(
      format_record(format_, local_time_text(clock_->wall_now()), level, msg, base_, attrs));
}

Logger Logger::with(const Attrs& attrs) const {
  Logger child = *this;
  child.base_.insert(child.base_.end(), attrs.begin(), attrs.end());
  return child;
}

Logger Logger::audit() const { return with({{"logger", std::string(kAuditLoggerName)}}); }

}  // namespace rerudad::logging
