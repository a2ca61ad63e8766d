#pragma once
// The KEY=VALUE configuration file (rerudad.env). Lines end at "\n" (a "\r" before it is
// dropped) and are trimmed; empty lines and lines starting with "#" are skipped; an "export "
// prefix is dropped; the line is cut at its first "="; the key (trimmed, case-sensitive) must be
// non-empty without blanks or tabs; the value is trimmed and loses one pair of matching outer
// quotes (" or '), nothing else is unescaped; a later key replaces an earlier one. A line longer
// than 65,535 bytes makes the file unreadable. Pure functions; thread-safe.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::config {

using FileValues = std::map<std::string, std::string, std::less<>>;

// Reads a whole file by path; the error text is the system's ("open PATH: no such file ...").
using FileReader = std::function<corvane::Result<std::string>(const std::string& path)>;
corvane::Result<std::string> ReadWholeFile(const std::string& path);

// Fails with "PATH line N: expected KEY=VALUE" for a refused line, or "config file: PATH line
// N: longer than 65535 bytes" for a line the reader cannot hold.
corvane::Result<FileValues> ParseFile(std::string_view bytes, std::string_view path);

// Checks that the file exists, reads and parses it. Every failure to find or read the file is
// "config file: " and the reader's error; a refused line keeps ParseFile's text.
corvane::Result<FileValues> LoadFile(const std::string& path, const FileReader& reader);

}  // namespace rerudad::config
