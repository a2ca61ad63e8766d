/*
 * Finds elements by plain text search, without building a tree. xmlElement returns a view into the
 * caller's text, valid only as long as that text, and xmlText copies it through xmlUnescape into a
 * string of its own.
 */
#include "awsconf/xml_text.h"

#include <charconv>

#include "corvane/common/utf8.h"

namespace rerudad::awsconf {

std::optional<std::string_view> xmlElement(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name);
  std::size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t after = at + open.size();
    if (after >= xml.size()) return std::nullopt;
    const char c = xml[after];
    // The character after the name must end it: a search for Arn also hits <ArnList>, and goes on
    // behind that match.
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\n' && c != '\r') {
      at = after;  // a longer name with this prefix
      continue;
    }
    const std::size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    // For `<A/>` the character before '>' is the slash; the empty view means present but empty,
    // unlike none.
    if (xml[gt - 1] == '/') return std::string_view{};
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return xml.substr(gt + 1, end - gt - 1);
  }
  return std::nullopt;
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i).starts_with("<![CDATA[")) {
      const std::size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      out += s.substr(i + 9, end - i - 9);
      // CDATA content is copied raw, so an &amp; inside it stays as written. `end + 2` is the
      // closing '>', which the loop's increment then passes.
      i = end + 2;
      continue;
    }
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "amp")
      out += '&';
    else if (ent == "quot")
      out += '"';
    else if (ent == "apos")
      out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string_view digits = ent.substr(hex ? 2 : 1);
      unsigned long v = 0;
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // All digits must be consumed: &#x41; gives 'A', while &#12x; stops at the x and is copied
      // unchanged, as is a value above 0x10FFFF.
      if (ec != std::errc() || p != digits.data() + digits.size() || v > 0x10FFFF) {
        out += s.substr(i, semi - i + 1);
      } else {
        corvane::utf8::append(out, static_cast<char32_t>(v));
      }
    } else {
      out += s.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

std::optional<std::string> xmlText(std::string_view xml, std::string_view name) {
  auto e = xmlElement(xml, name);
  if (!e) return std::nullopt;
  return xmlUnescape(*e);
}

}  // namespace rerudad::awsconf
