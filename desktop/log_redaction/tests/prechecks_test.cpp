#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::log_redaction {
namespace {

// `holds` searches for a literal's rarest byte and hands over to a block scan when that byte
// is frequent; both ways must agree with a plain search at every place the literal can stand.
TEST(Holds, AgreesWithPlainSearch) {
  const std::string literals[] = {"://",          "-----BEGIN ", "asic", "eyJ", "%40",
                                  "\xEF\xBC\xA0", "/home/",      ":\\",  "ab",  "Qa"};
  const std::string fillers[] = {"", "x", ":::::", "a:/a:/", "-----BEGI", "Q", "abababab"};
  for (const auto& literal : literals) {
    for (const auto& filler : fillers) {
      // Text where the literal's rarest byte stands often, so the fallback is taken.
      std::string dense;
      for (int i = 0; i < 400; ++i) dense += filler + literal.substr(0, literal.size() - 1);
      // Every place near the end, where the block scan hands over to its byte-wise tail.
      std::vector<size_t> places = {0, dense.size() / 2};
      for (size_t back = 0; back <= 40 && back <= dense.size(); ++back) {
        places.push_back(dense.size() - back);
      }
      for (size_t at : places) {
        for (bool planted : {false, true}) {
          std::string text = dense;
          if (planted) text.insert(at, literal);
          EXPECT_EQ(holds(text, literal), text.find(literal) != std::string::npos)
              << "literal '" << literal << "' filler '" << filler << "' at " << at;
        }
      }
    }
    EXPECT_FALSE(holds(literal.substr(1), literal)) << "text shorter than the literal";
    EXPECT_TRUE(holds(literal, literal)) << "text that is the literal";
  }
}

// The block scanners look at sixteen bytes at a time; a word, byte or break placed at every
// offset around the block edges must be found where a plain scan finds it.
TEST(BlockScanners, FindWhatAPlainScanFinds) {
  const WordFinder finder{"pass", "key", "x-api-key", "secret"};
  const std::string planted[] = {"PASS",
                                 "kEy",
                                 "x-API-key",
                                 "\xE2\x84\xAA"
                                 "ey",
                                 "\xC5\xBF"
                                 "ecret",
                                 "pas",
                                 "ke"};
  for (const auto& word : planted) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(at, '.');
      text += word + std::string(20, '.');
      size_t plain = find_any_ci(text, {"pass", "key", "x-api-key", "secret"});
      EXPECT_EQ(finder.find(text), plain) << word << " at " << at;
      EXPECT_EQ(finder.find(text, at + 1),
                find_any_ci(text, {"pass", "key", "x-api-key", "secret"}, at + 1))
          << word << " from " << at + 1;
    }
  }
  for (size_t at = 0; at < 40; ++at) {
    std::string text(60, 'a');
    text[at] = '=';
    EXPECT_EQ(find_byte_of(text, ":="), at);
    EXPECT_EQ(find_byte_of(text, ":=", at + 1), std::string_view::npos);
  }
  // Texts of every length around the block size, one sought byte (or none) at every place,
  // searched from every start: the tail of a text is looked at as its last whole block.
  for (size_t size = 0; size <= 40; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      std::string text(size, 'a');
      if (at < size) text[at] = at % 2 == 0 ? ':' : '=';
      if (size > 2) text[size / 3] = ';';  // a byte that is not sought
      for (size_t from = 0; from <= size; ++from) {
        ASSERT_EQ(find_byte_of(text, ":=", from), std::string_view(text).find_first_of(":=", from))
            << "size " << size << " at " << at << " from " << from;
      }
    }
  }
  for (size_t at = 0; at < 40; ++at) {
    for (std::string brk : {"\x0B", "\x1F", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      std::string t(60, 'a');
      t.replace(at, brk.size(), brk);
      EXPECT_TRUE(may_hold_break(t)) << at;
    }
    std::string other(60, 'a');
    other.replace(at, 3, "\xE2\x80\xA6");  // an ellipsis, not a break
    other[59 - at / 2] = '\x1B';
    EXPECT_FALSE(may_hold_break(other)) << at;
  }
}

// The literal search compares a block of starts at a time; from every start, with the literal
// planted at every offset around the block edges of texts dense in its first or last byte, it
// must give std::string_view::find's answer.
TEST(FindLiteral, AgreesWithFind) {
  const std::string literals[] = {"asic", "ab", ":/", "x", "", "-----BEGIN ", "aa"};
  const std::string fillers[] = {"aaaaaaaa", "a::/a:/:", "cicicici", "-----BEGI", "q"};
  for (const auto& literal : literals) {
    for (const auto& filler : fillers) {
      std::string base;
      for (int i = 0; i < 6; ++i) base += filler;
      for (size_t at = 0; at <= 40 && at <= base.size(); ++at) {
        std::string text = base;
        text.insert(at, literal);
        for (size_t from = 0; from <= text.size() + 1; ++from) {
          ASSERT_EQ(find_literal(text, literal, from), std::string_view(text).find(literal, from))
              << "'" << literal << "' in '" << text << "' from " << from;
        }
      }
    }
  }
}

// Each of `planted` put at every offset of the first 40 bytes of five repeats of each filler
// (the block scanners' edges): from every start, `scan` must answer as `walk` does.
template <class Scan, class Walk>
void expect_scan_is_walk(const std::vector<std::string>& fillers,
                         const std::vector<std::string>& planted, Scan scan, Walk walk) {
  for (const auto& filler : fillers) {
    std::string base;
    for (int i = 0; i < 5; ++i) base += filler;
    for (const auto& p : planted) {
      for (size_t at = 0; at <= 40 && at <= base.size(); ++at) {
        std::string text = base;
        text.insert(at, p);
        for (size_t from = 0; from <= text.size(); ++from) {
          ASSERT_EQ(scan(text, from), walk(text, from)) << "'" << text << "' from " << from;
        }
      }
    }
  }
}

// The ':'s before a separator are looked for sixteen at a time, each with the byte after it;
// from every start, with ':/', ':\\' and near misses at every offset around the block edges,
// the answer must be a plain walk's.
TEST(NextColonSeparator, AgreesWithAPlainWalk) {
  auto plain = [](std::string_view text, size_t from) {
    for (size_t i = from; i + 1 < text.size(); ++i) {
      if (text[i] == ':' && (text[i + 1] == '/' || text[i + 1] == '\\')) return i;
    }
    return std::string_view::npos;
  };
  expect_scan_is_walk({"0:0:1::x:", "////////\\\\", ":"}, {":/", ":\\", "::/", ": /", ":", "/"},
                      next_colon_separator, plain);
}

// The ':'s that may end a hostless scheme are looked for sixteen at a time, each with the byte
// before it; from every start, with each kind of byte before a ':' at every offset around the
// block edges, the answer must be a plain walk's.
TEST(NextSchemeColon, AgreesWithAPlainWalk) {
  auto plain = [](std::string_view text, size_t from) {
    for (size_t i = std::max<size_t>(from, 1); i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i - 1]);
      const unsigned char l = b | 0x20;
      const bool ends =
          b == 0xBF || l == 'o' || l == 'a' || l == 'l' || l == 's' || l == 'b' || l == 't';
      if (text[i] == ':' && ends) return i;
    }
    return std::string_view::npos;
  };
  expect_scan_is_walk({"0:0:1::x:", "................................", "O:A:L:S:B:T:"},
                      {"a:", "O:", "T:", "\xC5\xBF:", "\xBF:", "e:", "\x8F:", "::", "s"},
                      next_scheme_colon, plain);
}

TEST(MayHoldVendorToken, NeedsAPrefixInsideALongRun) {
  struct Row {
    std::string text;
    bool expected;
  };
  const Row rows[] = {
      {"key ghp_abcdefghijklmnopqrst end", true},
      {"x AKIAABCDEFGHIJKLMNOP", true},
      {"run-of-plain-words-here", false},
      {"short ghp_abc", false},
      {"ghp_ then spaces and more text", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaxox", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaxo x", false},
      {"prefix.SG.tail_that_is_long", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(may_hold_vendor_token(row.text), row.expected) << row.text;
  }
}

// The check looks at one byte in fifteen between runs; it must agree with a walk over every
// whole run, for a run of 14, 15 and 16 bytes holding each prefix at its start, middle or end,
// put at every offset of texts of short words, near-long runs and run bytes with no prefix.
TEST(MayHoldVendorToken, AgreesWithAWalkOverEveryRun) {
  static const std::string_view prefixes[] = {
      "sk-",  "AKIA", "ASIA",    "ghp_",   "gho_", "ghs_", "ghu_", "ghr_",  "github_pat_", "xox",
      "dapi", "AIza", "k_live_", "glpat-", "hf_",  "dose", "SG.",  "ATATT", "xapp-"};
  auto plain = [](std::string_view text) {
    auto run_byte = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '.' || c == '=' || c == '-';
    };
    for (size_t i = 0; i < text.size();) {
      size_t j = i;
      while (j < text.size() && run_byte(text[j])) ++j;
      if (j - i >= 15) {
        std::string_view run = text.substr(i, j - i);
        for (auto p : prefixes) {
          if (run.find(p) != std::string_view::npos) return true;
        }
      }
      i = j == i ? i + 1 : j;
    }
    return false;
  };
  const std::string fillers[] = {
      "ab cd ef gh ij kl mn op qr st uv wx yz ", "aaaaaaaaaaaaa aaaaaaaaaaaaaa a.b=c-d_e ",
      "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "\xc3\xa9 \xe2\x80\xa6/,;:()[]{}"};
  for (const auto& filler : fillers) {
    std::string base;
    for (int i = 0; i < 3; ++i) base += filler;
    for (size_t length : {size_t{14}, size_t{15}, size_t{16}}) {
      for (std::string_view prefix : prefixes) {
        for (size_t where :
             {size_t{0}, std::min<size_t>(5, length - prefix.size()), length - prefix.size()}) {
          std::string token(length, 'q');
          token.replace(where, prefix.size(), prefix);
          ASSERT_EQ(may_hold_vendor_token(token), plain(token)) << "the token alone: " << token;
          for (size_t at = 0; at <= base.size(); ++at) {
            for (std::string_view edge : {"", " ", "z"}) {
              std::string text = base;
              text.insert(at, std::string(edge) + token + std::string(edge));
              ASSERT_EQ(may_hold_vendor_token(text), plain(text))
                  << "filler '" << filler << "' length " << length << " prefix at " << where
                  << " token at " << at << " edge '" << edge << "'";
            }
          }
        }
      }
    }
    EXPECT_EQ(may_hold_vendor_token(base), plain(base)) << filler;
  }
}

// The check must hold wherever the engine finds a Basic credential: every spelling, kind of white
// space (ASCII and not) and credential length at the edge of 8, placed at every offset of a
// line; and it lets the ordinary uses of the word through.
TEST(MayHoldBasicCredentials, HoldsWhereverTheEngineFindsOne) {
  const Pattern& engine = redaction_pattern(kBasicCredentials);
  const std::string words[] = {"Basic", "basic", "BASIC", "xbasic", "asic"};
  const std::string spaces[] = {"",         " ",        "\t",           "\n \r",        "\v\f",
                                "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\xA8", "\x1C"};
  const std::string credentials[] = {"dXNlcjpw", "dXNlcjp", "ab+/cd/+ef==", "abc=defgh",
                                     "-abcdefgh"};
  const std::string line = "GET /x HTTP/1.1 user: ";
  int engine_hits = 0;
  for (const auto& word : words) {
    for (const auto& space : spaces) {
      for (const auto& credential : credentials) {
        const std::string planted = word + space + credential;
        for (size_t at = 0; at <= line.size(); ++at) {
          std::string text = line;
          text.insert(at, planted);
          bool found = engine.search(text);
          engine_hits += found;
          if (found) ASSERT_TRUE(may_hold_basic_credentials(text)) << text;
        }
      }
    }
  }
  EXPECT_GT(engine_hits, 0);
  for (std::string_view skipped :
       {"update-alternatives: using /usr/bin/vim.basic to provide", "basic", "basicdXNlcjpwYXNz",
        "Basic dXNlcjp", "a basic\x1CdXNlcjpw"}) {
    EXPECT_FALSE(may_hold_basic_credentials(skipped)) << skipped;
  }
  EXPECT_TRUE(may_hold_basic_credentials("Authorization: Basic dXNlcjpwYXNz"));
}

// The control scan against a plain byte walk: ESC, each C1 control's bytes and near misses at
// every offset around the block edges, a lead byte 0xC2 cut off by the text's end included.
TEST(MayHoldControl, AgreesWithAPlainWalk) {
  auto plain = [](const std::string& t) {
    for (size_t i = 0; i < t.size(); ++i) {
      auto b = static_cast<unsigned char>(t[i]);
      if (b == 0x1B) return true;
      if (b == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
        return true;
      }
    }
    return false;
  };
  const std::string pieces[] = {"\x1B",     "\xC2\x80", "\xC2\x85", "\xC2\x9F",     "\xC2\xA0",
                                "\xC2\x7F", "\xC2",     "\xC3\x80", "\xE2\x80\xA6", "\x1A"};
  for (const auto& piece : pieces) {
    for (size_t at = 0; at < 40; ++at) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{20}}) {
        std::string text = std::string(at, 'a') + piece + std::string(after, 'a');
        EXPECT_EQ(may_hold_control(text), plain(text)) << at << " " << after;
      }
    }
  }
  EXPECT_FALSE(may_hold_control(""));
}

}  // namespace
}  // namespace corvane::log_redaction
