#include "corvane/log_redaction/url_continuations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "corvane/log_redaction/pattern.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/url_passes.h"
#include "differential.h"
#include "reference/url_continuations.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(UrlContinuations, SpacedHostGoldenCases) {
  const Case cases[] = {
      {"upload to s3://bucket my folder/file.csv", "upload to s3://bucket/[path withheld]", ""},
      {"s3://bucket: reports/q3.csv", "s3://bucket/[path withheld]", "colon after the host"},
      {"s3://bucket: /abs/path ok", "s3://bucket: /abs/path ok", "word begins with a slash"},
      {"abfss://container. see a/b", "abfss://container/[path withheld]", "trailing period"},
      {"wasbs://box Region=west", "wasbs://box/[path withheld]", "upper-case key"},
      {"wasbs://box region=west tail", "wasbs://box region=west tail", "lower-case key"},
      {"s3://bucket key=v a/b", "s3://bucket key=v a/b", "field boundary after the host"},
      {"GET https://backend api/items", "GET https://backend api/items", "service scheme"},
      {"GET HTTPS://backend api/items", "GET HTTPS://backend api/items", "service scheme"},
      {"db postgresql://h x/y", "db postgresql://h x/y", "service scheme"},
      {"open C:/Users me/x", "open C:/Users me/x", "drive letter"},
      {"file:/home something/x", "file:/home something/x", "root directory"},
      {"'s3://bucket' my/file", "'s3://bucket' my/file", "closing apostrophe"},
      {"x s3://bucket' more/stuff y", "x s3://bucket/[path withheld]", "open apostrophe"},
      {"no scheme here", "no scheme here", "nothing to do"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_url_continuations(c.input), c.expected) << c.why << ": " << c.input;
    testing::expect_matches_reference(c.input);
  }
}

TEST(UrlContinuations, StorageAddressGoldenCases) {
  const Case cases[] = {
      {"gs://bucket/[path withheld] Q3 report.xlsx uploaded",
       "gs://bucket/[path withheld] uploaded", "known extension"},
      {"s3://bucket/[path withheld] my notes.txt user=bob", "s3://bucket/[path withheld] user=bob",
       "field after the name"},
      {"s3://bucket/[path withheld] returned 403 for key a",
       "s3://bucket/[path withheld] returned 403", "status phrase stays"},
      {"https://h/[path withheld] more words", "https://h/[path withheld] more words",
       "service scheme"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_url_continuations(c.input), c.expected) << c.why << ": " << c.input;
    testing::expect_matches_reference(c.input);
  }
}

TEST(UrlContinuations, BothPassesAfterUrlPaths) {
  std::string t = withhold_url_paths("s3://bucket see s3://other/x");
  EXPECT_EQ(withhold_url_continuations(t), "s3://bucket/[path withheld]");
}

// The pass asks the engine for a match's groups only when the match could be kept: one followed
// by a blank or an apostrophe, and (for withheld addresses) one whose scheme is not a plain
// service scheme. Service and storage schemes, hosts of every kind, what follows the host and
// the text before it must come out as the reference's engine-driven pass gives them, from every
// start position.
TEST(UrlContinuations, AgreesWithTheReferenceFromEveryStart) {
  const std::vector<std::string> shapes = {
      "https://h.example.com/[path withheld] more words",
      "s3://bucket/[path withheld] Q3 report.xlsx uploaded",
      "s3://bucket my folder/file.csv",
      "HTTPS://h/[path withheld] x/y.txt",
      "Https://backend api/items",
      "mongodb+srv://h/[path withheld] a b.csv",
      "x-https://h/[path withheld] a b.csv",
      "https.x://h/[path withheld] a/b.csv",
      "1https://h/[path withheld] a/b.csv",
      "_s3://h/[path withheld] a/b.csv",
      "<scheme>://h/[path withheld] a/b.csv",
      "<x>://h my folder/f.csv",
      "https://<host>/[path withheld] a/b.csv",
      "https://[REDACTED EMAIL]/[path withheld] a/b.csv",
      "s3://[REDACTED]@bucket dir/f.csv",
      "https://h\xc3\xa9/[path withheld] a/b.csv",
      "https://h\x01/[path withheld] a/b.csv",
      "https://h\"q/[path withheld] a/b.csv",
      "gs:/bucket/[path withheld] a b.pdf",
      "abfss://c@acct:/[path withheld] x.parquet",
      "dbfs:/[path withheld] old notes.txt",
      "@~/[path withheld] staged file.csv",
      "x @scope/[path withheld] more/words",
      "https://h 'a/b' https://h\xc2\xa0dir/x",
      "s3://bucket\xe3\x80\x80dir/f.csv",
      "s3://bucket'dir/f.csv",
      "wasbs://box Region=west",
      "s3://bucket:\tdir/f.csv",
      "tcp://h:/x h:/y",
      "s3://b/[path withheld]s3://c/[path withheld] d/e.csv",
      // Where a storage scheme's address is known without the engine and where it is not: a
      // plain host, a host that is itself a withheld path (the engine's first alternative takes
      // both), a host with a port or a bracket, a second withheld path glued on.
      "s3://[path withheld]/[path withheld] a/b.csv",
      "S3A://h.x:9/[path withheld] Q3 plan.xlsx",
      "gs://b_/[path withheld]/[path withheld] x.csv",
      "s3://[REDACTED EMAIL]/[path withheld] a b.csv",
      "s3://h]/[path withheld] a/b.csv",
      "s3://h\\x/[path withheld] a/b.csv",
      "s3://h\xc3\xa9/[path withheld] a/b.csv",
      "s3:///[path withheld] a/b.csv",
      "x://h/[path withheld] usr/b.csv",
  };
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"", ""}, {"see ", " now"}, {"a", "b\n"}, {"=", ";"}, {"\xc3\xa9", "\xc3\xa9"}, {"\n", " "}};
  for (const auto& shape : shapes) {
    for (const auto& [before, after] : contexts) {
      const std::string text = before + shape + after + " " + shape + shape;
      for (size_t pos = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
        const std::string_view in = std::string_view(text).substr(pos);
        ASSERT_EQ(withhold_url_continuations(in), reference::withhold_url_continuations(in))
            << ::testing::PrintToString(std::string(in));
      }
    }
  }
}

// The withheld-address search looks only near each withheld path; it must give the engine's
// matches from every start position: every alternative of the pattern, a withheld path with no
// address before it, two on one line, addresses across line feeds and glued to each other.
TEST(WithheldAddressSearch, AgreesWithTheEngine) {
  const std::vector<std::string> shapes = {
      "s3://bucket/[path withheld]",
      "HTTPS://h:8080/[path withheld]",
      "s3a://[REDACTED EMAIL]/[path withheld]",
      "abfss://<container>/[path withheld]",
      "gs:/[path withheld]",
      "file:\\\\srv/[path withheld]",
      "dbfs:/[path withheld]",
      "name:/h.x/[path withheld]",
      "<scheme>://<host>/[path withheld]",
      "<s>://h/[path withheld]",
      "@~/[path withheld]",
      "(@scope/[path withheld]",
      "\n@pkg\"x/[path withheld]",
      "/[path withheld]",
      "x /[path withheld] y",
      "s3://a b/[path withheld]",
      "s3://a/b/[path withheld]",
      "s3://b/[path withheld]s3://c/[path withheld]",
      "s3://b/[path withheld]/[path withheld]",
      "s3://b\n/[path withheld]",
      "\xc3\xa9s3://b/[path withheld]",
      "s3://h\xc3\xa9/[path withheld]",
      "1s3://b/[path withheld]",
      "/[path withheld",
  };
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"", ""},     {"see ", " now"}, {"a", "b"},
      {"\n", "\n"}, {"=", ","},       {"\xc2\xa0", "\xe3\x80\x80"}};
  const Pattern& re = storage_uri_pattern();
  for (const auto& shape : shapes) {
    for (const auto& [before, after] : contexts) {
      const std::string text = before + shape + after + " " + shape + "\n" + shape + shape;
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        Match want, got;
        bool expected = re.find_bounds(text, pos, &want);
        ASSERT_EQ(next_withheld_address(text, pos, &got), expected)
            << ::testing::PrintToString(text) << " from " << pos;
        if (!expected) break;
        ASSERT_EQ(got.start, want.start) << ::testing::PrintToString(text) << " from " << pos;
        ASSERT_EQ(got.end, want.end) << ::testing::PrintToString(text) << " from " << pos;
      }
    }
  }
}

// The spaced-host search asks the engine only around each ":/"; it must give the engine's
// matches from every start position: schemes after other bytes, bracketed names, hosts holding
// ':' and ":/", runs without a letter to start them, and glued or repeated addresses.
TEST(SpacedHostSearch, AgreesWithTheEngine) {
  const std::vector<std::string> shapes = {
      "s3://bucket dir/f.csv",
      "HTTPS://h:8080 x",
      "a.b-c+d://h",
      "1x://h",
      "-x://h",
      "9://h",
      "x:/y",
      "x:",
      "://h",
      "<name>://h",
      "<<a>>://h",
      "<1a>://h",
      "a<b>://h",
      "s3://[REDACTED]@bucket x",
      "s3://[REDACTED EMAIL]bucket x",
      "a://b:/c://d",
      "a://b:c:/d",
      "x:/y:/z",
      "s3://b\ns3://c",
      "\xc3\xa9s3://b",
      "s3://h\xc3\xa9 x",
      "_a://b",
      "a__b://c",
      // The optional parts after the ":/" and where the host run ends.
      "s3:///x",
      "s3://[REDACTED]x y",
      "s3://[REDACTED EMAIL]@b y",
      "s3://[REDACTED EMAIL",
      "s3://[REDACTED]@",
      "s3://[REDACTED]@@b",
      "x:/\\y",
      "x://h\"y",
      "x://h'y",
      "x://h\x0by",
      "x://h\x1c"
      "y",
      "x://h\xc2\xa0y",
      "x://h\xe3\x80\x80y",
      "x://h\xc3\xa9y z",
      "a.b:/c",
      "a+:/c",
      "_:/c",
      "<_>:/c",
      "<a b>://c",
      "x:/",
      "x://",
      "x:/?q",
      "x:/#f",
      "x:/<y>",
      "a.+b:/c",
  };
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"", ""}, {"see ", " now"}, {"a", "b"}, {"=", ","}, {"\xc2\xa0", "\xe3\x80\x80"}};
  const Pattern& re = spaced_host_pattern();
  for (const auto& shape : shapes) {
    for (const auto& [before, after] : contexts) {
      const std::string text = before + shape + after + " " + shape + shape;
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        Match want, got;
        bool expected = re.find_bounds(text, pos, &want);
        ASSERT_EQ(next_spaced_host(text, pos, &got), expected)
            << ::testing::PrintToString(text) << " from " << pos;
        if (!expected) break;
        ASSERT_EQ(got.start, want.start) << ::testing::PrintToString(text) << " from " << pos;
        ASSERT_EQ(got.end, want.end) << ::testing::PrintToString(text) << " from " << pos;
      }
    }
  }
}

TEST(UrlContinuations, ServiceSchemes) {
  EXPECT_TRUE(is_service_scheme("HTTPS"));
  EXPECT_TRUE(is_service_scheme("mongodb+srv"));
  EXPECT_FALSE(is_service_scheme("s3"));
  EXPECT_FALSE(is_service_scheme(""));
}

}  // namespace
}  // namespace corvane::log_redaction
