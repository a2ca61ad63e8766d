#pragma once
// Byte encodings: lower-case hex (and a check for it), standard base64 and URL-safe base64 (RFC
// 4648), and a check that a text holds only URL-safe base64 characters.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::encoding {

std::string hex_lower(std::string_view bytes);
// Accepts upper or lower case; nullopt on odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view hex);
// True when `text` is exactly `size` lower-case hex characters (0-9 a-f) and size > 0.
bool is_lower_hex(std::string_view text, std::size_t size);

std::string base64_encode(std::string_view bytes, bool pad = true);
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Decoders accept input with or without padding; nullopt on any other character or bad length.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// True when `text` is non-empty and every character is one of A-Z a-z 0-9 - _.
bool is_base64url_text(std::string_view text);

}  // namespace corvane::encoding
