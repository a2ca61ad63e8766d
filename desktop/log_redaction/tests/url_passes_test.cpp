/*
 * Holds the passes that withhold URL paths, hostless paths and hostless URLs to fixed expected
 * strings and to a reference implementation. Table rows go through a whole pass and are compared
 * with a literal output, then the same input is handed to the differential check. The two
 * hand-written searches, for hostless paths and for URLs, are instead compared match by match with
 * the pattern engine from each byte offset of generated texts, the engine's answer being the
 * expected one. The last test checks the helpers that split a URL's tail and decide which paths
 * may stay. Tests share no state, so they can run in any order.
 */
#include "corvane/log_redaction/url_passes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/log_redaction/patterns.h"

#include "case_table.h"
#include "differential.h"
#include "reference/url_passes.h"

namespace corvane::log_redaction {
namespace {

using testing::Case;

TEST(UrlPathPass, GoldenCases) {
  // Rows that differ in one detail pin where a rule stops. "/v1/models" keeps its path and loses
  // only the query, while "/v1/models/gpt" loses the path too. The help link stays whole until
  // "?x=1" is added, and then even its path goes. When a path is withheld, its query leaves no
  // mark of its own: "/a?q=1" becomes just "/[path withheld]".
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
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one changed rule
    // shows every row it affects.
    EXPECT_EQ(withhold_url_paths(c.input), c.expected) << c.why;
    testing::expect_matches_reference(c.input);
  }
}

TEST(HostlessPathPass, GoldenCases) {
  // The first row is the input that the URL path table expects to come back unchanged; withholding
  // it is this pass's work. In the row that starts with "é", that letter counts as a word
  // character, so "with" does not begin a word and the path stays. A boundary test that knew only
  // ASCII letters would withhold it.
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

// The pass asks the engine only where a match can start. From every position of texts that
// put each start's neighbours side by side (line starts, Unicode white space and invalid bytes
// before an '@', a word or '\\' glued to "dbfs:", a word before "with url: "), and of random
// texts of those pieces, the next match must be the engine's own, groups and all.
TEST(HostlessPathPass, NextMatchIsTheEngines) {
  std::vector<std::string> texts = {
      "@scope/pkg x\n@~/a (@b/c) =@%x/y ,@d.e/f [@g/h \"@i/j 'a@k/l",
      "a@b/c user@host.org/x @/x @1/x @ /x @%/x @%a",
      "dbfs:/a xdbfs:/b \\dbfs:/c 1dbfs:/d .dbfs:/e dbfs: /f dbfs:/",
      "with url: /a xwith url: /b \xC3\xA9with url: /c with url:  with url: x",
      "\xE3\x80\x80@s/a \xC2\x85@s/b \xC2\xA0@s/c \xFF@s/d \x80@s/e \xE3\x80@s/f",
      "@@a/b @\n@c/d\r@e/f\t@g/h\v@i/j\f@k/l",
      "dbfs:/x@y/z with url: dbfs:/q @dbfs:/r (with url: x)",
  };
  // Dense '@'s after letters hand the search over to its block scan: each kind of byte before
  // an '@' is the first one it meets.
  std::string dense;
  // All the leads add to one string. Each round puts 70 '@'s that follow a letter, 420 bytes in
  // all, ahead of the '@' under test, so the search has a long dense run to get through before
  // each lead. The last lead, "x", is itself a letter, so that '@' has the same kind of neighbour
  // as the dense ones.
  for (std::string lead : {" ", "(", "\n", ",", "=", "'", "\"", "[", "\t", "\xC2\xA0", "x"}) {
    for (int i = 0; i < 70; ++i) dense += "a@b.c ";
    dense += lead + "@v/d ";
  }
  texts.push_back(dense);
  const std::vector<std::string> pieces = {
      "@",        " ",    "\n", "/", "a",     "~", "%", "(",  "=",          "\"",
      "'",        "[",    ",",  "_", "dbfs:", "x", ".", "\\", "with url: ", "\xE3\x80\x80",
      "\xC3\xA9", "\xFF", "1"};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced. Adding or reordering pieces changes all the random texts.
  std::mt19937 rng(23);
  // Lengths count pieces, not bytes: a single "with url: " adds ten bytes.
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(1, 24), longer(40, 90);
  // The first 4000 texts have 1 to 24 pieces, the last 400 have 40 to 90.
  for (int i = 0; i < 4400; ++i) {
    std::string t;
    // Some texts long enough for the scans' blocks of sixteen.
    for (size_t n = i < 4000 ? length(rng) : longer(rng); n > 0; --n) t += pieces[piece(rng)];
    texts.push_back(std::move(t));
  }
  const Pattern& re = hostless_path_pattern();
  for (const auto& t : texts) {
    // The walk includes the offset just past the last byte, where nothing is left to search, and
    // offsets inside a multi-byte character. It goes on after a miss, so the two searches must
    // also agree on finding nothing from each later start.
    for (size_t pos = 0; pos <= t.size(); ++pos) {
      Match want, got;
      const bool found = re.find(t, pos, &want);
      ASSERT_EQ(next_hostless_path(t, pos, &got), found) << t << " from " << pos;
      // Matches are compared only when the engine found one; after a miss the contents of got are
      // not looked at.
      if (found) ASSERT_TRUE(testing::same_match(got, want)) << t << " from " << pos;
    }
  }
}

TEST(HostlessUrlPass, GoldenCases) {
  // The scheme keeps its own spelling, as "TEL:" shows, and the replacement ends at the blank, so
  // " now" survives after the mailto address.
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
  // The bytes C5 BF are the UTF-8 form of U+017F, the long s, which Unicode case folding maps to
  // "s". They put a two-byte letter where a byte-by-byte comparison with "sms" would expect one
  // byte.
  const std::string inputs[] = {
      "mailto:a@b.c tel:+1234 sms:1 blob:x data:text/plain;base64,AAA javascript:alert(1)",
      "hotel:1 metadata:x x-data:y a.tel:2 +sms:3 DATA:up Tel:9",
      "javascript:data:tel:1 ::mailto::x: data:",
      "\xE1\xBA\x9Bm\xC5\xBF:1 \xC5\xBF"
      "ms:2 blob:[path withheld]/x mailto:[REDACTED EMAIL]",
      "data:\"quoted\" blob:<x> tel:'y' (sms:z)",
      "sm\xC5\xBF:1 MAILTO:a BLOB:b JavaScript:c DatA:d TEL:e SMS:f 10:00:00 a:b o: \xBF:",
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(withhold_hostless_urls(in), reference::withhold_hostless_urls(in)) << in;
  }
}

// The URL search without the engine's groups must give the engine's matches: same bounds, same
// groups (taking part or not), from every starting position.
TEST(UrlSearch, AgreesWithTheEngine) {
  // No row carries an expected result, since the engine supplies it. A new shape is therefore just
  // a string, and near misses are as useful as real URLs.
  const std::vector<std::string> shapes = {
      "https://h.example.com/a/b?x=1&y=2",
      "HTTPS://H.X/A",
      "HtTp://h.x:8080/p",
      "ftp://u:p@h.x/a",
      "https://user:pa:ss@w@h.x:443/a?b#c",
      "https://[::1]:8443/x",
      "http://[fe80::1%25eth0]/y",
      "<scheme>://<host>/p",
      "<a>://[REDACTED EMAIL]/p",
      "https://[REDACTED EMAIL]/p",
      "x+y.z-w://h/p",
      "1http://h/p",
      "_s://h/p",
      "a.b://h/p",
      "-s://h/p",
      "foo:/bar/baz",
      "foo:\\bar\\baz",
      "host:/h.x.y:99/p",
      "c:\\Users\\me\\x",
      "C://h.x/p",
      "s3a://bucket/key",
      "GS:\\\\bucket\\key",
      "snow:/acct/db",
      "name:/h.x:/p",
      "https://h.x/%2Fa%20b/c%3Fd",
      "https://h.x/a:b::c:",
      "https://h.x/a).",
      "(https://h.x/a/b),",
      "'https://h.x/a'",
      "\"https://h.x/a\"",
      "<https://h.x/a>",
      "https://h.x?q=1",
      "https://h.x#frag",
      "https://h.x/",
      "https://h.x",
      "https://",
      "https:///",
      "https://h.x/a b.txt",
      "https://h.x/a b c d e f g h.pdf tail",
      "https://h.x/a\tb.csv",
      "https://h.x/a\xc2\xa0b.pdf",
      "https://h.x/a\xe3\x80\x80b.pdf!",
      "https://h.x/a b.pdf\xc3\xa9",
      "https://h.x/a b.pdfx",
      "https://h.x/a b.p",
      "https://h\xc3\xa9.x/a/\xc3\xbc",
      "https://h.x/\xff\xfe/a",
      "\xffhttps://h.x/a",
      "\xc3\xa9https://h.x/a",
      "https://h.x/a\x01b\x1fc\x7f",
      "https://h.x/a\x1cb",
      "https://h.x/a\nhttps://h.y/b",
      "https://h.x/ahttps://h.y/b",
      "https://h.x/a,https://h.y/b",
      "https://a/https://b/",
      "http://h.x/a=http://h.y/b",
      "s3://b/k gs://c/d ftp://e/f",
      "tool-param-archive://abc/def.json",
      "dbfs:/mnt/x",
      "mailto:a@b.c",
      "a://b",
      ":://",
      "x:/",
      "x:/y",
      "x:/y/",
      // The prefix's forms and their edges, one by one.
      "<a>b://h/p",
      "a<b>://h/p",
      "x.<s>://h/p",
      "<>://h/",
      "<1a>://h/",
      "http:///x/",
      "http:\\\\\\x",
      "s3n:/b/",
      "AZURE://x/",
      "azure:/x",
      "Azur:/x/",
      "http://h.x:80:/",
      "a.b.c:/d.e/f",
      "ab:/c.d:12/e",
      "ab:\\\\c.d:/e",
      "ab:/c..d/e",
      "ab:/-.-/e",
      "ab:/c.d:/e",
      "x:/y\"/",
      "x:/y>/",
      "https://h?",
      "https://h#",
      "a+b:/c/",
      "x:/\\y/",
      "x://<h>/p",
      "x://<h>y/p",
      "x://<h\\>/p",
      "x://<h",
      "x://[REDACTED EMAIL]",
      "x://[REDACTED EMAIL]?q",
      "x://[REDACTED EMAILx]/",
      "x://a\"b/",
      "x://a\x0b"
      "b/",
      "x://a\xc2\xa0"
      "b/",
      "x://<a\xc2\xa0>/",
      "x://<\xc3\xa9>/",
      "ht\xc5\xbfp://h/x",
      "http\xc5\xbf://h/x",
      "\xc5\xbf"
      "3://b/k",
      "\xc3\xa9:/x/",
      "1a:/b/",
      "_:/b/",
      "a:/b",
      "a::/b/",
      "x.y.z://h/",
      "gs:/b/",
      "gs:b/",
      "file:\\x\\y",
      "file:/x?y",
      "r2://a#b",
      "oci:/a/b",
      "a-b.c_d+e://h/",
      "x://h/a\x1c"
      "b",
  };
  const std::vector<std::pair<std::string, std::string>> contexts = {
      {"", ""}, {"see ", " now"}, {"a", "b"}, {"=", ";"}, {"\xc3\xa9", "\xc3\xa9"}, {"_", "_"}};
  const Pattern& url = url_pattern();
  for (const auto& shape : shapes) {
    for (const auto& [before, after] : contexts) {
      // The shape appears once between its neighbours and then twice glued together, so a match
      // can run into the next address. With "x:/y/" and the pair "=" and ";" the text is "=x:/y/;
      // x:/y/x:/y/".
      const std::string text = before + shape + after + " " + shape + shape;
      for (size_t pos = 0; pos <= text.size(); ++pos) {
        Match want, got;
        bool expected = url.find(text, pos, &want);
        ASSERT_EQ(next_url(text, pos, &got), expected) << text << " from " << pos;
        // The first start from which both searches find nothing ends the walk over this text.
        if (!expected) break;
        ASSERT_EQ(got.start, want.start) << text << " from " << pos;
        ASSERT_EQ(got.end, want.end) << text << " from " << pos;
        // Must come before the loop, which uses the engine's group numbers to index got; a
        // differing count ends the test here.
        ASSERT_EQ(got.groups.size(), want.groups.size());
        for (size_t g = 0; g < want.groups.size(); ++g) {
          // A group that matched empty text and one that took no part are different answers, so
          // taking part is compared before any start or text.
          ASSERT_EQ(got.has(static_cast<int>(g)), want.has(static_cast<int>(g)))
              << text << " from " << pos << " group " << g;
          if (want.has(static_cast<int>(g))) {
            ASSERT_EQ(got.group_start(static_cast<int>(g)), want.group_start(static_cast<int>(g)))
                << text << " from " << pos << " group " << g;
            // With the start already equal, equal text also fixes where the group ends.
            ASSERT_EQ(got.group(static_cast<int>(g)), want.group(static_cast<int>(g)));
          }
        }
      }
    }
  }
}

// Closing punctuation is split off only when there is no query. In "/a/b)." the ")." becomes
// punctuation, but in "/a?x=1)." everything from the '?' on is query, the ")." included, and
// punctuation stays empty.
TEST(UrlTail, SplitsQueryAndPunctuation) {
  UrlTail t = split_url_tail("/a/b).");
  EXPECT_EQ(t.path, "/a/b");
  EXPECT_EQ(t.punctuation, ").");
  EXPECT_TRUE(t.query.empty());
  t = split_url_tail("/a?x=1).");
  EXPECT_EQ(t.path, "/a");
  EXPECT_EQ(t.query, "?x=1).");
  EXPECT_TRUE(t.punctuation.empty());
  // A tail made of nothing but punctuation stays in the path, so the path does not come out empty.
  EXPECT_EQ(split_url_tail(")").path, ")");
  // An empty optional means the path may not be kept: here because of white space, on the next
  // line because the leading slash is missing. A bare "/" is kept.
  EXPECT_FALSE(kept_api_path("/v1/models x").has_value());
  EXPECT_FALSE(kept_api_path("v1/models").has_value());
  EXPECT_EQ(kept_api_path("/").value(), "/");
  // Root directory names are matched by exact case.
  EXPECT_TRUE(is_root_dir_name("Users"));
  EXPECT_FALSE(is_root_dir_name("users"));
}

}  // namespace
}  // namespace corvane::log_redaction
