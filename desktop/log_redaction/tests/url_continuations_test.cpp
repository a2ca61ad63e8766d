#include "corvane/log_redaction/url_continuations.h"

#include <gtest/gtest.h>

#include "case_table.h"
#include "corvane/log_redaction/url_passes.h"
#include "differential.h"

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

TEST(UrlContinuations, ServiceSchemes) {
  EXPECT_TRUE(is_service_scheme("HTTPS"));
  EXPECT_TRUE(is_service_scheme("mongodb+srv"));
  EXPECT_FALSE(is_service_scheme("s3"));
  EXPECT_FALSE(is_service_scheme(""));
}

}  // namespace
}  // namespace corvane::log_redaction
