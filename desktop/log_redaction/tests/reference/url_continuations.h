#pragma once
// Host and storage-address scanning: a storage address whose host is followed by blanks and path
// words ('s3://bucket my folder/file.csv') and an already withheld address whose file name went
// on after a blank lose those words; network service URLs and status phrases stay. Pure
// functions; never fail.

#include <string>
#include <string_view>

namespace corvane::log_redaction::reference {

std::string withhold_url_continuations(std::string_view text);
bool is_service_scheme(std::string_view scheme);

}  // namespace corvane::log_redaction::reference
