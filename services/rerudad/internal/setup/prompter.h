#pragma once
// The questions of `rerudad init`. Each question writes its prompt to the output and reads one
// line of the input (up to and including its line feed; text that ends without one at the end
// of input is taken); answers are trimmed. A hidden-input reader, present only when standard
// input is a terminal, reads secret answers without echo. Not thread-safe; one per run.

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/common/error.h"

namespace rerudad::setup {

// Reads one line from the terminal with echo off; `show_prompt` is called once echo is off, so
// an answer typed right after the prompt appears is never echoed.
using HiddenReader =
    std::function<corvane::Result<std::string>(const std::function<void()>& show_prompt)>;

using Settings = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kTunnelKeyLabel =
    "This Rerudad's tunnel key (Corvane's Rerudads page: Install, then New tunnel key)";

class Prompter {
 public:
  Prompter(std::istream& in, std::ostream& out, HiddenReader hidden = {})
      : in_(in), out_(out), hidden_(std::move(hidden)) {}

  // "label [default]: " or "label: "; an empty answer gives the default. The input ending (or
  // failing) before any character is "<label>: no answer".
  corvane::Result<std::string> ask(std::string_view label, std::string_view fallback = {});
  // An empty answer is "<label> is required".
  corvane::Result<std::string> required(std::string_view label);
  // Without a hidden reader exactly `required`; with one "label (not shown): ", read without
  // echo, then a line feed.
  corvane::Result<std::string> secret(std::string_view label);
  // Asks for the tunnel key until its form is right and appends RERUDAD_TUNNEL_KEY to
  // `settings`.
  corvane::Result<void> tunnelKey(Settings& settings);

  // Asks `label` (hidden when `hidden` and a hidden reader is present) until the answer is not
  // empty and `check`, when given, accepts it. A refused answer is written as "  <reason>\n"
  // and the question asked again, so one typo does not end the whole set-up; input that ends
  // stops with "<label>: no answer".
  using Check = std::function<corvane::Result<void>(const std::string&)>;
  corvane::Result<std::string> until(std::string_view label, bool hidden, const Check& check);

  std::ostream& out() { return out_; }

 private:
  std::istream& in_;
  std::ostream& out_;
  HiddenReader hidden_;
};

std::string Trim(std::string_view s);

}  // namespace rerudad::setup
