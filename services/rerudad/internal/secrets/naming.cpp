/*
 * Turns a requested secret name into the one a store accepts, or refuses it with a reason. mapName
 * looks at the raw name first, then splits it at "/", checks the edges and characters of the
 * segments, joins them with "--" and measures the joined form last. The refusals keep the mapping
 * one to one: two different accepted names cannot end up as the same store name.
 */
#include "secrets/naming.h"

#include <fmt/format.h>

#include <vector>

#include "corvane/common/quote.h"
#include "corvane/common/utf8.h"

namespace rerudad::secrets {
namespace {

// One character in single quotes with backslash escapes; a byte that is not UTF-8 reads as
// U+FFFD, as it would when the name is walked character by character.
std::string quoteChar(char32_t c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  std::string utf8;
  corvane::utf8::append(utf8, c);
  std::string q = corvane::quoted_text(utf8);  // "..." with escapes for control characters
  // For a tab, quoted_text gives \t between double quotes; cutting one character off each end
  // leaves '\t'.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool allowedChar(char32_t c, bool underscore) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         (underscore && c == '_');
}

}  // namespace

corvane::Result<std::string> storeNaming::mapName(std::string_view name) const {
  auto refuse = [&](std::string_view reason) {
    return corvane::fail(corvane::Error(fmt::format("{} {} for {}: {}", ErrInvalidSecretName,
                                                    corvane::quoted_text(name), store, reason),
                                        std::string(ErrInvalidSecretName)));
  };
  if (name.empty()) return refuse("the name is empty");
  if (name.find("--") != std::string_view::npos) {
    return refuse(
        "it contains \"--\", which is how \"/\" is written in the store; use \"/\" instead");
  }
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    // A length of npos takes the rest. For "a/" the second round starts at the end of the name and
    // adds an empty segment, which is refused below.
    segments.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::string_view segment : segments) {
    if (segment.empty()) {
      return refuse("it has an empty path segment (a leading, trailing or doubled \"/\")");
    }
    // "a/-b" would become "a---b", and so would "a-/b". A single segment such as "-abc" has no
    // join to blur, so it passes.
    if (segments.size() >= 2 && (segment.front() == '-' || segment.back() == '-')) {
      return refuse(
          "it has a \"-\" at the edge of a path segment, which would run into the \"--\" written "
          "for \"/\"");
    }
    for (std::size_t i = 0; i < segment.size();) {
      auto d = corvane::utf8::decode_at(segment, i);
      const char32_t c = d ? d->code_point : U'\uFFFD';
      i += d ? d->length : 1;
      if (!allowedChar(c, underscore)) {
        return refuse(fmt::format("{} is not allowed; use {}, and \"/\" (stored as \"--\")",
                                  quoteChar(c), allowed));
      }
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += "--";
    joined += segments[i];
  }
  // Only ASCII is left here, so bytes equal characters. Each "/" counts twice: 127 + 2 + 127 gives
  // 256.
  if (joined.size() > limit) {
    return refuse(fmt::format("it becomes {} characters in the store, over its limit of {}",
                              joined.size(), limit));
  }
  return joined;
}

}  // namespace rerudad::secrets
