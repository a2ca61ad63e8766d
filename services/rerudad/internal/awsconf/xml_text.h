#pragma once
// Just enough XML for the AWS query protocol's answers: the text of the first element with a
// given name inside a given text, entities and character references decoded. The answers are
// flat and small; anything more is not needed. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace rerudad::awsconf {

// The raw inner text of the first <name>...</name> (attributes allowed on the start tag); none
// when absent. `<name/>` gives an empty text.
std::optional<std::string_view> xmlElement(std::string_view xml, std::string_view name);

// Decodes &lt; &gt; &amp; &quot; &apos;, &#NN; and &#xNN;, and CDATA sections.
std::string xmlUnescape(std::string_view text);

// xmlUnescape of xmlElement, or none.
std::optional<std::string> xmlText(std::string_view xml, std::string_view name);

}  // namespace rerudad::awsconf
