/*
 * Checks how a log is cut to its tail, by lines or by bytes, and how debug records are removed
 * from it. Header parsing is tested apart, on bracketed and JSON lines, and the record filter then
 * runs on both forms. The cases share no state.
 */
#include "corvane/log_redaction/excerpt.h"

#include <gtest/gtest.h>

namespace corvane::log_redaction {
namespace {

TEST(KeepLast, LinesAndBytes) {
  EXPECT_EQ(keep_last_lines("a\nb\nc\n\n", 2, SIZE_MAX), "b\nc");
  // A count of 0 still yields one line.
  EXPECT_EQ(keep_last_lines("a\nb\nc", 0, SIZE_MAX), "c");
  EXPECT_EQ(keep_last_lines("a\nb\nc", 1, SIZE_MAX), "c");
  EXPECT_EQ(keep_last_lines("abc", 5, SIZE_MAX), "abc");
  EXPECT_EQ(keep_last_lines("a\r\nb\r\n", 1, SIZE_MAX), "b\r");
  EXPECT_EQ(keep_last_bytes("abc", 0), "");
  EXPECT_EQ(keep_last_bytes("abc", 3), "abc");
  // The last nine bytes are "st\nsecond", so the result starts after the newline rather than
  // mid-line.
  EXPECT_EQ(keep_last_bytes("first\nsecond", 9), "second");
  EXPECT_EQ(keep_last_bytes("abcdef", 3), "def");
  // Here the only newline ends the text; skipping past it would leave nothing, so the partial line
  // stays.
  EXPECT_EQ(keep_last_bytes("abcde\n", 3), "de\n");
  // A cut inside "é" starts after it.
  EXPECT_EQ(keep_last_bytes("xé12", 3), "12");
}

TEST(LogHeader, Formats) {
  auto plain = parse_log_header("\x1b[32m[2025-01-01 10:00:05,123][\x1b[1mINFO] x");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->level, "INFO");
  EXPECT_EQ(plain->timestamp.value(), "2025-01-01 10:00:05,123");
  auto json = parse_log_header(R"({"timestamp": "t", "level": "TELEMETRY", "logger": "x"})");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->level, "TELEMETRY");
  EXPECT_FALSE(json->timestamp.has_value());
  // Key order matters: the same fields with level first are not a header.
  EXPECT_FALSE(parse_log_header(R"({"level": "INFO", "timestamp": "t", "logger": "x"})"));
  EXPECT_FALSE(parse_log_header("plain text"));
}

TEST(DropDebugRecords, Records) {
  const std::string log =
      "[2025-01-01 10:00:00][INFO] start\n"
      "[2025-01-01 10:00:05][DEBUG] detail\n"
      "Traceback line\n"
      "[2025-01-01 09:59:00][ERROR] older inside\n"
      "[2025-01-01 10:00:06][INFO] next\n"
      "continuation\n";
  // The 09:59:00 header is earlier than the DEBUG record's 10:00:05, so it counts as that record's
  // content and goes too; 10:00:06 ends it.
  EXPECT_EQ(drop_debug_records(log, true),
            "[2025-01-01 10:00:00][INFO] start\n"
            "[2025-01-01 10:00:06][INFO] next\n"
            "continuation\n");
  EXPECT_EQ(drop_debug_records("orphan\n[2025-01-01 10:00:00][INFO] a\n", false),
            "[2025-01-01 10:00:00][INFO] a\n");
  EXPECT_EQ(drop_debug_records("orphan\n[2025-01-01 10:00:00][INFO] a\n", true),
            "orphan\n[2025-01-01 10:00:00][INFO] a\n");
  // Without any header, even false keeps the text.
  EXPECT_EQ(drop_debug_records("just\ntext", false), "just\ntext");
  const std::string json =
      "{\"timestamp\": \"t\", \"level\": \"TRACE\", \"logger\": \"a\"}\n"
      "more\n"
      "{\"timestamp\": \"t\", \"level\": \"INFO\", \"logger\": \"a\"}\n";
  EXPECT_EQ(drop_debug_records(json, true),
            "{\"timestamp\": \"t\", \"level\": \"INFO\", \"logger\": \"a\"}\n");
}

}  // namespace
}  // namespace corvane::log_redaction
