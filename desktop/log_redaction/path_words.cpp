#include "corvane/log_redaction/path_words.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "corvane/log_redaction/byte_blocks.h"

namespace corvane::log_redaction {
namespace {

constexpr std::array<std::string_view, 129> kKnownExtensions = {
    "pdf",    "doc",     "docx",    "docm",     "xls",    "xlsx",    "xlsm",    "xlsb",  "csv",
    "tsv",    "txt",     "md",      "rtf",      "odt",    "ods",     "odp",     "ppt",   "pptx",
    "pages",  "numbers", "key",     "json",     "jsonl",  "yaml",    "yml",     "xml",   "html",
    "htm",    "sql",     "py",      "ipynb",    "r",      "scala",   "sh",      "toml",  "ini",
    "cfg",    "conf",    "parquet", "avro",     "orc",    "zip",     "7z",      "gz",    "tgz",
    "tar",    "bz2",     "rar",     "png",      "jpg",    "jpeg",    "gif",     "heic",  "heif",
    "tif",    "tiff",    "bmp",     "webp",     "svg",    "mp3",     "mp4",     "m4a",   "wav",
    "mov",    "eml",     "msg",     "vsdx",     "pbix",   "pbit",    "twb",     "twbx",  "dbc",
    "bak",    "pptm",    "potx",    "dotx",     "dotm",   "xltx",    "xltm",    "ots",   "ott",
    "odg",    "epub",    "pkl",     "pickle",   "joblib", "h5",      "feather", "arrow", "rds",
    "rdata",  "sav",     "dta",     "sas7bdat", "js",     "ts",      "jsx",     "tsx",   "java",
    "rb",     "go",      "lkml",    "kml",      "kmz",    "geojson", "ics",     "vcf",   "psd",
    "ai",     "indd",    "mpp",     "xps",      "oxps",   "one",     "pst",     "oft",   "vsd",
    "wpd",    "m4v",     "avi",     "webm",     "aac",    "flac",    "ogg",     "dwg",   "db",
    "sqlite", "sqlite3", "log"};

bool is_apostrophe(char32_t c) { return c == '\'' || c == 0x2019; }

// The extension after the last '.' within the kept length, or empty when there is none.
std::string_view extension_of(std::string_view word, size_t kept) {
  std::string_view w = word.substr(0, kept);
  size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return w.substr(dot + 1);
}

}  // namespace

bool is_separator(char32_t c) { return c == '/' || c == '\\'; }

bool is_trailing_punctuation(char32_t c) {
  return c == ',' || c == '.' || c == '!' || c == ':' || c == ';' || c == '?';
}

bool is_absolute_path(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

ExtensionTest has_file_extension(std::string_view word) {
  size_t kept = word.size();
  while (kept > 0 && (is_trailing_punctuation(static_cast<unsigned char>(word[kept - 1])) ||
                      word[kept - 1] == '}')) {
    --kept;
  }
  std::string_view w = word.substr(0, kept);
  // The last '.' of the word, unless a separator comes after it (the extension would hold the
  // separator): scanning back stops at the last component, so a long path costs no more.
  size_t dot = kept;
  while (dot > 0 && w[dot - 1] != '.' && w[dot - 1] != '/' && w[dot - 1] != '\\') --dot;
  if (dot == 0 || w[dot - 1] != '.') return {false, kept};
  --dot;
  if (dot == 0) return {false, kept};
  std::string_view ext = w.substr(dot + 1);
  if (ext == "7z") return {true, kept};
  if (ext.empty() || ext.size() > 16) return {false, kept};
  if (!is_ascii_lower(static_cast<unsigned char>(ext[0])) &&
      !is_ascii_upper(static_cast<unsigned char>(ext[0]))) {
    return {false, kept};
  }
  bool alnum = std::all_of(ext.begin(), ext.end(),
                           [](char c) { return is_ascii_alnum(static_cast<unsigned char>(c)); });
  return {alnum, kept};
}

bool has_known_extension(std::string_view word) {
  ExtensionTest t = has_file_extension(word);
  if (!t.yes) return false;
  std::string ext = ascii_lower(extension_of(word, t.kept_length));
  return std::find(kKnownExtensions.begin(), kKnownExtensions.end(), ext) != kKnownExtensions.end();
}

bool starts_new_item(std::string_view word) {
  if (word.empty()) return false;
  return word.find('=') != std::string_view::npos || word.find("://") != std::string_view::npos ||
         word[0] == '/' || word[0] == '\\';
}

bool is_short_blank_gap(std::string_view gap) {
  size_t off = 0, count = 0;
  while (off < gap.size()) {
    size_t n = 0;
    if (!is_blank(decode_at(gap, off, &n))) return false;
    off += n;
    ++count;
  }
  return count >= 1 && count <= 3;
}

bool continues_with_name(std::string_view line, size_t pos, bool allow_lower) {
  if (pos >= line.size()) return false;
  size_t n = 0;
  char32_t c = decode_at(line, pos, &n);
  auto apostrophe_letter = [&](size_t at) {
    size_t k = 0;
    char32_t a = decode_at(line, at, &k);
    if (!is_apostrophe(a)) return false;
    size_t k2 = 0;
    return at + k < line.size() && is_letter(decode_at(line, at + k, &k2));
  };
  if (!is_blank(c)) return apostrophe_letter(pos);
  size_t p = pos;
  int blanks = 0;
  while (p < line.size() && blanks < 3) {
    char32_t b = decode_at(line, p, &n);
    if (!is_blank(b)) break;
    p += n;
    ++blanks;
  }
  if (p >= line.size()) return false;
  c = decode_at(line, p, &n);
  if (c == '\n') return false;
  if (apostrophe_letter(p)) return true;
  auto is_joiner = [](char32_t j) {
    return j == '&' || j == '+' || j == '|' || j == 0x2013 || j == 0x2014;
  };
  if (is_joiner(c)) {
    p += n;
    if (p < line.size()) {
      char32_t d = decode_at(line, p, &n);
      if (is_joiner(d)) p += n;
    }
    if (p >= line.size()) return false;
    char32_t b = decode_at(line, p, &n);
    if (!is_blank(b)) return false;
    p += n;
    for (int k = 0; k < 2 && p < line.size(); ++k) {
      b = decode_at(line, p, &n);
      if (!is_blank(b)) break;
      p += n;
    }
    if (p >= line.size()) return false;
    c = decode_at(line, p, &n);
  }
  if (is_ascii_digit(c) || is_numeric(c)) return true;
  if (is_ascii_upper(c)) return true;
  if (c >= 0x80 && is_alphabetic(c)) return true;
  if (is_ascii_lower(c)) return allow_lower;
  return false;
}

namespace {

// What a character inside a bracket group does to it, unless it closes the innermost group.
enum class InGroup : uint8_t { kPlain, kOpens, kEnds };
constexpr std::array<InGroup, 128> kAsciiInGroup = [] {
  std::array<InGroup, 128> t{};
  for (char c : std::string_view("(<[")) t[static_cast<unsigned char>(c)] = InGroup::kOpens;
  // Quotes, separators and the closers of other groups; and line feed to carriage return, the
  // ASCII white space that is not a blank.
  for (char c : std::string_view("\"/\\`)>]\n\v\f\r")) {
    t[static_cast<unsigned char>(c)] = InGroup::kEnds;
  }
  return t;
}();

InGroup in_group(char32_t c) {
  if (c < 0x80) return kAsciiInGroup[c];
  return is_white_space(c) && !is_blank(c) ? InGroup::kEnds : InGroup::kPlain;
}

char32_t partner(char32_t open) {
  return open == '(' ? U')' : open == '<' ? U'>' : open == '[' ? U']' : 0;
}

// The group opened by `open` at `index`, its characters read by `at`, looked for before `end`.
// `skip(j)` gives the first index at or after j that can be other than a plain character.
template <typename At, typename Skip>
BracketGroup group_at(At at, Skip skip, char32_t open, size_t index, size_t end) {
  // At most two groups are open: the innermost one's closer, and the outer one's while nested.
  char32_t close = partner(open), outer_close = 0;
  bool nested = false;
  for (size_t j = skip(index + 1); j < end; j = skip(j + 1)) {
    char32_t c = at(j);
    if (c == close) {
      if (!nested) return {j == index + 1 ? 0 : j - index + 1, false};
      nested = false;
      close = outer_close;
      continue;
    }
    InGroup what = in_group(c);
    if (what == InGroup::kPlain) continue;
    if (what == InGroup::kEnds) return {0, false};
    if (nested) return {0, true};
    nested = true;
    outer_close = close;
    close = partner(c);
  }
  return {0, false};
}

// The first index in [j, end) of an ASCII text whose byte is not plain inside a group or closes
// one, or `end`: whole blocks while 16 bytes remain before `end`, then byte by byte.
size_t next_group_mark(const char* ascii, size_t j, size_t end) {
  for (; j + 16 <= end; j += 16) {
    using namespace blocks;
    Block x = load(ascii + j);
    Block marks = eq(x, '(') | eq(x, '<') | eq(x, '[') | eq(x, ')') | eq(x, '>') | eq(x, ']') |
                  eq(x, '"') | eq(x, '/') | eq(x, '\\') | eq(x, '`') | eq(x, '\n') | eq(x, '\v') |
                  eq(x, '\f') | eq(x, '\r');
    if (uint32_t m = mask(marks)) return j + static_cast<size_t>(lowest(m));
  }
  for (; j < end; ++j) {
    char c = ascii[j];
    if (c == ')' || c == '>' || c == ']' ||
        kAsciiInGroup[static_cast<unsigned char>(c)] != InGroup::kPlain) {
      return j;
    }
  }
  return end;
}

}  // namespace

BracketGroup bracket_group_length(const CharList& chars, size_t index) {
  if (index >= chars.size()) return {0, false};
  char32_t open = chars[index];
  if (partner(open) == 0) return {0, false};
  // A group closes within 65 characters of its opening bracket.
  const size_t end = std::min(chars.size(), index + 66);
  if (const char* ascii = chars.ascii_bytes()) {
    return group_at([ascii](size_t j) -> char32_t { return static_cast<unsigned char>(ascii[j]); },
                    [ascii, end](size_t j) { return next_group_mark(ascii, j, end); }, open, index,
                    end);
  }
  return group_at([&chars](size_t j) { return chars[j]; }, [](size_t j) { return j; }, open, index,
                  end);
}

}  // namespace corvane::log_redaction
