/*
 * Checks the compiled patterns on text where Unicode and ASCII rules part ways, along with the
 * table of OS error texts and the translation of pattern source. Patterns are fetched by index
 * through redaction_pattern, through a named accessor, or built on the spot from a source string.
 * Where the extent of a match matters, its text is compared; elsewhere search only tells whether
 * there is one.
 */
#include "corvane/log_redaction/patterns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::log_redaction {
namespace {

// Copies out the text of the first match. A miss gives a marker instead of an empty string, so it
// cannot pass for an empty match.
std::string first(const Pattern& p, std::string_view text) {
  Match m;
  return p.find(text, 0, &m) ? std::string(m.group(0)) : std::string("<none>");
}

TEST(Patterns, EveryPatternCompilesAndRunsOnUnicode) {
  // Besides several scripts, the corpus holds wide blanks, a line separator, a title-case letter,
  // a ligature, a combining accent and a character beyond 16 bits. The second line has password-,
  // token-, address- and path-like text, to take patterns past their literal beginnings.
  const std::string corpus =
      "naïve café 東京 ١٢٣ \u3000x\u2028y Ⓐ ǅ ΣΑΣ ß ﬀ \U0001F600 e\u0301 _ \u200d\n"
      "password=ключ token: \"値\" user@пример.рф C:\\Users\\Зоя\\x ~/ноты/a.txt";
  for (int i = 0; i < kRedactionPatternCount; ++i) {
    Match m;
    redaction_pattern(i).find(corpus, 0, &m);  // must not crash on any character
  }
  for (auto [name, p] : all_named_patterns()) {
    Match m;
    p->find(corpus, 0, &m);
    EXPECT_FALSE(p->translated().empty()) << name;
  }
}

// The Unicode classes behave as the pattern syntax promises, not as RE2's ASCII ones.
TEST(Patterns, UnicodeClassesAndBoundaries) {
  Pattern digits("t", R"(\d+)");
  EXPECT_EQ(first(digits, "x ١٢٣ y"), "١٢٣");
  Pattern word("t", R"(\w+)");
  EXPECT_EQ(first(word, " naïve "), "naïve");
  // The combining accent counts as a word character; under ASCII rules the match would end after
  // the e.
  EXPECT_EQ(first(word, " e\u0301x "), "e\u0301x");
  EXPECT_EQ(first(word, " Ⓐb "), "Ⓐb");
  Pattern space("t", R"(a\s+b)");
  EXPECT_EQ(first(space, "a\u3000\u0085b"), "a\u3000\u0085b");
  Pattern nonspace("t", R"(\S+)");
  EXPECT_EQ(first(nonspace, "\u2003東京\u2003"), "東京");
  // Taking digits and the underscore out of \w leaves letters, so the Arabic digit is passed over
  // and é alone matches.
  Pattern letter("t", R"([^\W\d_]+)");
  EXPECT_EQ(first(letter, "_١é_"), "é");
  Pattern lead("t", R"(\bab)");
  EXPECT_EQ(first(lead, "éab ab"), "ab");
  Match m;
  ASSERT_TRUE(lead.find("éab ab", 0, &m));
  // Offsets count bytes: é takes 2, the glued ab 2 and the blank 1, so the second ab starts at 5.
  // The first is refused because é before it leaves no boundary.
  EXPECT_EQ(m.start, 5u);
  Pattern trail("t", R"(ab\b)");
  EXPECT_FALSE(trail.search("abé"));
  EXPECT_TRUE(trail.search("ab."));
  EXPECT_TRUE(trail.search("ab"));
  // With Unicode off for this one boundary, é is no word character, so the glued ab that the
  // pattern above refuses is found.
  Pattern ascii("t", R"((?-u:\b)ab)");
  EXPECT_TRUE(ascii.search("éab"));
  Pattern fold("t", R"((?i)straße)");
  EXPECT_TRUE(fold.search("STRAßE"));
}

// Each pattern that uses a Unicode class, on text where the ASCII reading of that class would
// give another answer.
TEST(Patterns, UnicodeSemanticsPerPattern) {
  // first_match is the whole match, including what a pattern consumes ahead of its key, such as
  // the blank in " Ñame=". Rows with é glued before a keyword expect a miss, because an ASCII
  // boundary would let them match.
  struct Row {
    const Pattern* pattern;
    std::string text;
    std::string first_match;
  };
  const Row rows[] = {
      {&location_pattern(), "token:١٢", "token:١٢"},
      {&glued_field_pattern(), "x,kéy=1", ",kéy="},
      {&corvane_label_pattern(), "commit\u3000", "commit\u3000"},
      {&hash_field_pattern(), "file_sha1\u2003=\u2003", "file_sha1\u2003=\u2003"},
      {&word_pattern(), "\u3000日本/語 x", "\u3000日本/語"},
      {&key_pattern(), " Ñame=1", " Ñame="},
      {&key_pattern(), " _name=1", "<none>"},
      {&key_pattern(), " ١name=1", "<none>"},
      {&redaction_pattern(kBearer), "bearer\ttok", "bearer\tt"},
      {&redaction_pattern(kBearer), "ébearer tok", "<none>"},
      {&redaction_pattern(kBasicCredentials), "Basic\u3000dXNlcjpwYXNz", "Basic\u3000dXNlcjpwYXNz"},
      {&redaction_pattern(kWebToken), "xeyJabcde.fghij.klmno", "<none>"},
      {&redaction_pattern(kVendorToken), "ésk-abcdefghijklmnop", "<none>"},
      {&redaction_pattern(kVendorToken), "(sk-abcdefghijklmnop)", "sk-abcdefghijklmnop"},
      {&redaction_pattern(kUrlCredentials), "ftp://ü:p@h", "ftp://ü:p@"},
      {&redaction_pattern(kSecretAssignment), "pässword=1 password=２", "password=２"},
      {&redaction_pattern(kAssignmentKey), "\"clé\"\u00a0: v", "\"clé\"\u00a0: "},
      {&redaction_pattern(kAssignmentKey), "clé: v", "<none>"},
      {&redaction_pattern(kTildePath), "a\u3000~/x", "\u3000~/"},
      {&redaction_pattern(kPlainLogHeader), "[٢٠٢٥-٠١-٠١ 10:00][INFO]", "[٢٠٢٥-٠١-٠١ 10:00][INFO"},
      {&hostless_path_pattern(), "x\u3000@scope/a b", "\u3000@scope/a"},
      {&storage_uri_pattern(), "s3://bü/[path withheld]", "s3://bü/[path withheld]"},
      {&spaced_host_pattern(), "gs://bücket\u3000x", "gs://bücket"},
      {&kept_ending_pattern(), " HTTP ٤٠٣", " HTTP ٤٠٣"},
      {&url_pattern(), "https://h.x/a b ü.pdf", "https://h.x/a b ü.pdf"},
  };
  for (const auto& r : rows) EXPECT_EQ(first(*r.pattern, r.text), r.first_match) << r.text;
}

TEST(Patterns, TrailingBoundaryDoesNotConsume) {
  const Pattern& email = redaction_pattern(kEmailAddress);
  Match m;
  ASSERT_TRUE(email.find("a@b.com x", 0, &m));
  // The blank shows that the address has ended but must stay out of group 0, or replacing the
  // match would swallow it.
  EXPECT_EQ(m.group(0), "a@b.com");
  ASSERT_TRUE(email.find("bob@mail.example.com1", 0, &m));
  // The 1 is a word character, so no boundary follows com and the match backs up to example, which
  // the next dot ends. In the text with _x, backing up leaves no dotted domain, so nothing
  // matches.
  EXPECT_EQ(m.group(0), "bob@mail.example");
  EXPECT_FALSE(email.search("bob@example.com_x"));
}

TEST(Patterns, NamedGoldenCases) {
  EXPECT_TRUE(sgr_pattern().search("\x1b[0m"));
  EXPECT_TRUE(sgr_pattern().search("\x1b[1;31m"));
  // An escape ending in m sets colour or style; one ending in K erases part of a line and must not
  // match.
  EXPECT_FALSE(sgr_pattern().search("\x1b[2K"));
  EXPECT_TRUE(break_pattern().search("\u2028"));
  EXPECT_FALSE(break_pattern().search("\r\n"));
  // Field order is part of the header: the same fields with level ahead of timestamp are refused
  // below.
  EXPECT_TRUE(redaction_pattern(kJsonLogHeader)
                  .search(R"({"timestamp": "x", "level": "TELEMETRY", "logger": "a")"));
  EXPECT_FALSE(redaction_pattern(kJsonLogHeader)
                   .search(R"({"level": "INFO", "timestamp": "x", "logger": "a")"));
  EXPECT_TRUE(redaction_pattern(kPlainLogHeader).search("\x1b[1m[2025-01-01 10:00:00][INFO]"));
  EXPECT_TRUE(prefixed_id_pattern().search("thread_0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(prefixed_id_pattern().search("thread_0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_TRUE(placeholder_pattern().search("<workspace>"));
  EXPECT_TRUE(placeholder_pattern().search("{bucket:name}"));
  EXPECT_FALSE(placeholder_pattern().search("<a b>"));
  EXPECT_TRUE(location_pattern().search("token:42"));
  EXPECT_TRUE(kept_ending_pattern().search(" returned 403"));
  EXPECT_FALSE(kept_ending_pattern().search(" returned 4031"));
  EXPECT_TRUE(kept_ending_pattern().search(" failed."));
  // A full stop ends the word, but é continues it, so this is not the whole word failed.
  EXPECT_FALSE(kept_ending_pattern().search(" failedé"));
  Match m;
  // The match crosses the blank inside the file name to reach its extension, then stops before the
  // closing bracket.
  ASSERT_TRUE(url_pattern().find("see https://h.x/a/My Q3.xlsx) now", 0, &m));
  EXPECT_EQ(m.group(0), "https://h.x/a/My Q3.xlsx");
}

TEST(Patterns, OsErrorTexts) {
  const auto& texts = os_error_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  // adjacent_find compares neighbours only, so it rules out duplicates just because the list is
  // sorted.
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(" (os error"), std::string::npos) << t;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_NE(t.rfind("Unknown error", 0), 0u) << t;
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "No such file or directory"), texts.end());
}

TEST(Patterns, FirstUseFromManyThreadsGivesOnePattern) {
  // Sized before the threads start, so each can write its own element without a lock while the
  // vector stays in place.
  std::vector<const Pattern*> seen(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value, since the loop changes it while earlier threads may not have read it
    // yet.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = &hostless_url_pattern();
    });
  }
  // Releases the waiting threads together, so that their calls overlap as much as possible.
  go = true;
  // Joining makes every thread's write visible before the pointers are compared.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Patterns, TranslationRejectsWhatItCannotKeep) {
  EXPECT_FALSE(translate_pattern(R"(a\b(b))").ok);  // a group after a look-ahead group
  // An unclosed class is reported through ok.
  EXPECT_FALSE(translate_pattern("[abc").ok);
  // A boundary that opens the second alternative is accepted even with a group right after it,
  // unlike the one in mid-pattern above.
  Translation t = translate_pattern(R"(x|\b(y))");
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.leading_boundary, 1);
}

}  // namespace
}  // namespace corvane::log_redaction
