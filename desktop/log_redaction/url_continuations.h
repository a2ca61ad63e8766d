#pragma once
// Host and storage-address scanning: a storage address whose host is followed by blanks and path
// words ('s3://bucket my folder/file.csv') and an already withheld address whose file name went
// on after a blank lose those words; network service URLs and status phrases stay. Pure
// functions; never fail.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::log_redaction {

class TextBuffers;

std::string withhold_url_continuations(std::string_view text);
/// The same, or nothing when it finds no match, so that a caller keeps its text uncopied.
std::optional<std::string> maybe_withhold_url_continuations(std::string_view text);
std::optional<std::string> maybe_withhold_url_continuations(std::string_view text,
                                                            TextBuffers* buffers);
bool is_service_scheme(std::string_view scheme);

struct Match;
/// The spaced host pattern's leftmost match at or after `pos` (bounds only), as the engine's
/// plain search gives it, found by searching only around each ":/".
bool next_spaced_host(std::string_view text, size_t pos, Match* m);
/// The storage address pattern's leftmost match at or after `pos` (bounds only), as the engine's
/// plain search gives it, found by searching only near each withheld path.
bool next_withheld_address(std::string_view text, size_t pos, Match* m);

}  // namespace corvane::log_redaction
