#include "corvane/log_redaction/url_passes.h"

#include <gtest/gtest.h>

#include "case_table.h"
#include "differential.h"
#include "reference/url_passes.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(UrlPathPass, GoldenCases) {
  const Case cases[] = {
      {"GET https://api.x.com/v1/models?limit=5", "GET https://api.x.com/v1/models?[withheld]",
       "kept API path, query withheld"},
      {"GET https://api.x.com/v1/models/", "GET https://api.x.com/v1/models/", "trailing slash"},
      {"GET https://api.x.com/v1/models/gpt", "GET https://api.x.com/[path withheld]",
       "not on the list"},
      {"see https://h.x/docs/My Report Q3.xlsx today", "see https://h.x/[path withheld] today",
       "words up to a file extension"},
      {"open https://h.x/docs/My notes today", "open https://h.x/[path withheld] notes today",
       "path ends at the first blank without extension"},
      {"GET https://h.x/v1/models and more words here file.txt", "GET https://h.x/[path withheld]",
       "tail with whitespace is never kept"},
      {"HTTPS://h.x/metrics#top", "HTTPS://h.x/metrics?[withheld]", "fragment"},
      {"(see https://h.x/v1/models).", "(see https://h.x/v1/models).", "punctuation put back"},
      {"s3://bucket/key/a.csv", "s3://bucket/[path withheld]", "storage URL"},
      {"https://errors.pydantic.dev/2.5/v/missing", "https://errors.pydantic.dev/2.5/v/missing",
       "help link"},
      {"https://errors.pydantic.dev/2.5/v/missing?x=1",
       "https://errors.pydantic.dev/[path withheld]", "help link with a query"},
      {"https://sqlalche.me/e/20/e3q8", "https://sqlalche.me/e/20/e3q8", "sqlalchemy help link"},
      {"error:/home/u/x.txt", "error:/home/u/x.txt", "root directory label"},
      {"foo:/bar/baz", "foo:/bar/[path withheld]", "single-slash form"},
      {"tool-param-archive://abc/def.json", "tool-param-archive://abc/def.json", "archive"},
      {"tool-param-archive://abc/../x", "tool-param-archive://abc/[path withheld]",
       "archive with .."},
      {"dbfs:/mnt/raw/x", "dbfs:/mnt/raw/x", "dbfs left to pass 8"},
      {"https://h.x/[path withheld]", "https://h.x/[path withheld]", "already withheld"},
      {"mail https://h.x/a?q=1 ok", "mail https://h.x/[path withheld] ok", "query of other path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_url_paths(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(HostlessPathPass, GoldenCases) {
  const Case cases[] = {
      {"dbfs:/mnt/raw/x", "dbfs:/[path withheld]", "dbfs path"},
      {" @scope/pkg/lib.js", " @scope/[path withheld]", "package scope"},
      {"@~/x/y", "@~/[path withheld]", "tilde scope at line start"},
      {"Max retries exceeded with url: /v1/chat/completions?x=1",
       "Max retries exceeded with url: /v1/chat/completions?[withheld]", "kept path after url"},
      {"with url: /internal/list", "with url: [path withheld]", "other path after url"},
      {"éwith url: /internal/list", "éwith url: /internal/list",
       "Unicode word boundary before with"},
      {"dbfs:/[path withheld]", "dbfs:/[path withheld]", "already withheld"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_hostless_paths(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(HostlessUrlPass, GoldenCases) {
  const Case cases[] = {
      {"data:image/png;base64,AAAA", "data:[withheld]", "data URL"},
      {"write mailto:bob@x.org now", "write mailto:[withheld] now", "mailto"},
      {"x-data:abc", "x-data:abc", "tail of a longer word"},
      {"TEL:+123", "TEL:[withheld]", "scheme in any case"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withhold_hostless_urls(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

// The pass asks the engine only at the scheme before each ':'; schemes inside words, after
// '+', '-' or '.', in folded letters, glued to each other and next to other ':'s must come out
// as the reference's engine-driven pass gives them.
TEST(HostlessUrlPass, AgreesWithTheReference) {
  const std::string inputs[] = {
      "mailto:a@b.c tel:+1234 sms:1 blob:x data:text/plain;base64,AAA javascript:alert(1)",
      "hotel:1 metadata:x x-data:y a.tel:2 +sms:3 DATA:up Tel:9",
      "javascript:data:tel:1 ::mailto::x: data:",
      "\xE1\xBA\x9Bm\xC5\xBF:1 \xC5\xBF"
      "ms:2 blob:[path withheld]/x mailto:[REDACTED EMAIL]",
      "data:\"quoted\" blob:<x> tel:'y' (sms:z)",
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(withhold_hostless_urls(in), reference::withhold_hostless_urls(in)) << in;
  }
}

TEST(UrlTail, SplitsQueryAndPunctuation) {
  UrlTail t = split_url_tail("/a/b).");
  EXPECT_EQ(t.path, "/a/b");
  EXPECT_EQ(t.punctuation, ").");
  EXPECT_TRUE(t.query.empty());
  t = split_url_tail("/a?x=1).");
  EXPECT_EQ(t.path, "/a");
  EXPECT_EQ(t.query, "?x=1).");
  EXPECT_TRUE(t.punctuation.empty());
  EXPECT_EQ(split_url_tail(")").path, ")");
  EXPECT_FALSE(kept_api_path("/v1/models x").has_value());
  EXPECT_FALSE(kept_api_path("v1/models").has_value());
  EXPECT_EQ(kept_api_path("/").value(), "/");
  EXPECT_TRUE(is_root_dir_name("Users"));
  EXPECT_FALSE(is_root_dir_name("users"));
}

}  // namespace
}  // namespace corvane::log_redaction
