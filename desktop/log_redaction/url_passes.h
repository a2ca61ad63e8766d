#pragma once
// URL path passes: the path, query and fragment of URLs are withheld while scheme and host stay
// (except a fixed allow-list of API paths and two libraries' help links); dbfs: paths, package
// scopes and the path after "with url: " are withheld; mailto:, data:, tel:, sms:, blob: and
// javascript: bodies are withheld. Pure functions; never fail.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/log_redaction/pattern.h"

namespace corvane::log_redaction {

class TextBuffers;

struct UrlTail {
  std::string_view path;
  std::string_view query;        // from the first '?' or '#', or empty
  std::string_view punctuation;  // trailing punctuation cut from the path
};

UrlTail split_url_tail(std::string_view tail);
std::optional<std::string> kept_api_path(std::string_view tail);
bool is_root_dir_name(std::string_view name);
/// The URL pattern's next match at or after `pos`, groups and all, exactly as
/// `url_pattern().find` gives it, mostly without the engine's group search.
bool next_url(std::string_view text, size_t pos, Match* m);

/// The hostless path pattern's next match at or after `pos`, groups and all, exactly as
/// `hostless_path_pattern().find` gives it, asking the engine only where a match can start.
bool next_hostless_path(std::string_view text, size_t pos, Match* m);

std::string withhold_url_paths(std::string_view text);       // pass 7
std::string withhold_hostless_paths(std::string_view text);  // pass 8
std::string withhold_hostless_urls(std::string_view text);   // pass 10
/// The same passes, or nothing when they find no match, so that a caller keeps its text
/// uncopied (a match may still leave the text as it was).
/// `buffers`, when given, gives the output's storage.
std::optional<std::string> maybe_withhold_url_paths(std::string_view text);
std::optional<std::string> maybe_withhold_url_paths(std::string_view text, TextBuffers* buffers);
std::optional<std::string> maybe_withhold_hostless_paths(std::string_view text);
std::optional<std::string> maybe_withhold_hostless_paths(std::string_view text,
                                                         TextBuffers* buffers);
std::optional<std::string> maybe_withhold_hostless_urls(std::string_view text);
std::optional<std::string> maybe_withhold_hostless_urls(std::string_view text,
                                                        TextBuffers* buffers);

}  // namespace corvane::log_redaction
