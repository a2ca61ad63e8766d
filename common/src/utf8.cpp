/*
 * Decodes, validates, trims and encodes UTF-8. decode_at is the strict core: validation and
 * trimming step through the text by the length it returns, but differ on malformed input, where
 * is_valid gives up and trim_white_space counts one byte as visible text. append goes the other
 * way, from code point to bytes.
 */
#include "corvane/common/utf8.h"

namespace corvane::utf8 {

// The empty result stands for both the end of the text and a malformed sequence, so callers that
// must tell them apart check `pos` against the size first.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The minimum rules out overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 required of
  // three bytes. The last test drops surrogates, such as ED A0 80 for 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case in logs and JSON.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends before the zero width space U+200B, so that one is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The value is encoded as given, without a check, so the caller must pass a valid code point.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // The bits are split 4, 6 and 6: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode_at(text, start);
    // A malformed byte stops the trimming and is kept in the result.
    if (!d || !is_white_space(d->code_point)) break;
    start += d->length;
  }
  std::size_t end = start;
  // The end of the last character that is not white space.
  for (std::size_t pos = start; pos < text.size();) {
    auto d = decode_at(text, pos);
    const std::size_t len = d ? d->length : 1;
    // Scanning forward avoids finding character starts from the back. For " a b " the end moves to
    // 2 after "a" and to 4 after "b", giving "a b"; text that is all white space gives an empty
    // view.
    if (!d || !is_white_space(d->code_point)) end = pos + len;
    pos += len;
  }
  return text.substr(start, end - start);
}

}  // namespace corvane::utf8
