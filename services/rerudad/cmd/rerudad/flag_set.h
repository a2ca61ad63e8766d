#pragma once
// A command-line flag parser with the rules operators know from Go programs: flags start with
// one or two dashes; a text flag takes its value after "=" or as the next argument; a switch is
// on alone or takes an explicit value after "=" (1, t, T, true, TRUE, True, 0, f, F, false,
// FALSE, False); parsing stops at the first argument that is not a flag, at "-" and after "--";
// -h and -help (unless defined) ask for the flag list. Complaints and the flag list go to the
// output stream. Not thread-safe; one parser per command.

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace rerudad::cmd {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}

  // `target` holds the default and receives the value; it must outlive parse.
  void stringFlag(std::string name, std::string* target, std::string usage);
  void boolFlag(std::string name, bool* target, std::string usage);

  // On kHelp the flag list was written; on kError the complaint and the flag list.
  Outcome parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  void printDefaults() const;
  void usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string* text = nullptr;
    bool* on = nullptr;
    std::string usage;
    std::string default_text;
  };
  Outcome fail(const std::string& message);

  std::string name_;
  std::ostream& out_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the flag list shows them
  std::vector<std::string> rest_;
};

}  // namespace rerudad::cmd
