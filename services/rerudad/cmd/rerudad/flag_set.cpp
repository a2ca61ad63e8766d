/*
 * Parses command-line flags into variables owned by the caller. Flags are registered first, each
 * with a pointer to its target; parse then walks the arguments from left to right, writes values
 * straight through those pointers and keeps what follows the flags for args(). Errors and help
 * requests end the walk early and print the flag list from the same registrations.
 */
#include "flag_set.h"

#include <fmt/format.h>

#include <string_view>

#include "corvane/common/quote.h"

namespace rerudad::cmd {
namespace {

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// The search resumes after the inserted text. The replacement used below contains the newline it
// replaces, so searching from the same place would never end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

void FlagSet::stringFlag(std::string name, std::string* target, std::string usage) {
  // The default text is taken from the target now, so the flag list still shows the original
  // default after parse has overwritten the target. Registering a name again replaces the earlier
  // flag.
  flags_[std::move(name)] = Flag{false, target, nullptr, std::move(usage), *target};
}

void FlagSet::boolFlag(std::string name, bool* target, std::string usage) {
  flags_[std::move(name)] =
      Flag{true, nullptr, target, std::move(usage), *target ? "true" : "false"};
}

FlagSet::Outcome FlagSet::fail(const std::string& message) {
  out_ << message << "\n";
  usage();
  return Outcome::kError;
}

// Values are stored as they are met: an error or -h later in the line leaves earlier targets
// changed and rest_ untouched.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and stays among the remaining arguments, while "--" is
    // skipped below.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The first "=" splits, so config=a=b gives the name config and the value a=b.
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a registered flag named help or h takes precedence.
      if (name == "help" || name == "h") {
        usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      // A switch never takes the next argument: in `-evaluation false` it turns on, and "false"
      // ends the flags.
      bool v = true;
      if (has_value && !parseBool(value, v)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                corvane::quoted_text(value), name));
      }
      *flag.on = v;
      continue;
    }
    // The next argument is taken whatever it looks like, even with a leading dash. An empty value
    // after "=" counts as given.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    *flag.text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::printDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string usage = flag.usage;
    std::string type = flag.is_bool ? "" : "string";
    // A `word` in back quotes names the value in the flag list.
    if (const auto open = usage.find('`'); open != std::string::npos) {
      if (const auto close = usage.find('`', open + 1); close != std::string::npos) {
        type = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + type + usage.substr(close + 1);
      }
    }
    if (!type.empty()) line += " " + type;
    // A one-letter switch such as "  -x" is 4 characters wide and keeps its usage on the same
    // line; anything longer puts it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    if (flag.is_bool && flag.default_text == "true") {
      line += " (default true)";
    } else if (!flag.is_bool && !flag.default_text.empty()) {
      line += " (default " + corvane::quoted_text(flag.default_text) + ")";
    }
    out_ << line << "\n";
  }
}

void FlagSet::usage() const {
  out_ << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  printDefaults();
}

}  // namespace rerudad::cmd
