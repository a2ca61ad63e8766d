/*
 * Builds the texts shown to a person at the terminal: usage, the settings list and the evaluation
 * banner. The first two are fixed apart from the version, while the banner includes configured
 * destinations, so each entry is checked and quoted if need be before it is joined into the text.
 * All of them return strings and leave the printing to the caller.
 */
#include "texts.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/text.h"
#include "corvane/common/quote.h"
#include "corvane/common/utf8.h"

namespace rerudad::cmd {

// This literal is an fmt format string, so a brace meant for the reader must be doubled. The two
// placeholders take the version and the file name, in that order.
std::string usageText() {
  return fmt::format(
      "Corvane Rerudad {}\n\nUsage:\n"
      "  rerudad [run] [--config FILE] [--evaluation]   run in the foreground (Ctrl-C stops it)\n"
      "  rerudad init [--dir DIR] [--force]             set up an evaluation run on this machine\n"
      "  rerudad keygen [--dir DIR] [--user NAME] [--force]\n"
      "                                                 create a Snowflake key pair\n"
      "  rerudad version | --version                    print the version\n\n"
      "Configuration comes from environment variables, layered over the config file\n"
      "({} in the per-user config directory, RERUDAD_CONFIG, or --config).\n",
      kVersion, "rerudad.env");
}

// Not passed through fmt, so braces would be printed as they stand. It opens with a line break
// because it is printed straight after the list of flags.
std::string runSettingsText() {
  return "\nSettings run reads, from the environment or KEY=VALUE lines of the config file:\n"
         "  CORVANE_ENDPOINT       required: the Corvane tunnel endpoint, an https:// URL\n"
         "  RERUDAD_SLOT           required: this Rerudad's slot number, 1 to 250\n"
         "  RERUDAD_TUNNEL_KEY     required: this Rerudad's tunnel key (Corvane's Rerudads page:\n"
         "                         Install, then New tunnel key)\n"
         "  and one front-door credential, unless Corvane is self-hosted:\n"
         "  SNOWFLAKE_ACCOUNT, SNOWFLAKE_USER, SNOWFLAKE_PRIVATE_KEY_FILE\n"
         "                         a Snowflake key pair (rerudad keygen makes one)\n"
         "  SNOWFLAKE_PAT          a Snowflake programmatic access token\n"
         "  DATABRICKS_HOST, DATABRICKS_CLIENT_ID, DATABRICKS_CLIENT_SECRET\n"
         "                         a Databricks service principal\n"
         "Often set too:\n"
         "  ALLOWED_DESTINATIONS   host[:port] patterns Corvane may reach, comma-separated\n"
         "                         (empty: nothing)\n"
         "  RERUDAD_MODE           production (the default) or evaluation\n"
         "  RERUDAD_CONFIG         the config file, when --config is not given\n"
         "rerudad init asks for these and writes them to rerudad.env.\n";
}

namespace {

// An entry that could break the banner's lines (or forge a log line after it) is shown quoted.
std::string shownEntry(const std::string& entry) {
  // The cast matters where char is signed: the byte 0xC3 that begins an é would compare as -61,
  // below 0x20, and every entry with accented letters would be quoted. As unsigned it is 195 and
  // passes.
  const bool plain =
      corvane::utf8::is_valid(entry) && std::none_of(entry.begin(), entry.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      });
  return plain ? entry : corvane::quoted_text(entry);
}

}  // namespace

std::string evaluationBanner(const std::vector<std::string>& allowed) {
  std::vector<std::string> shown;
  for (const auto& entry : allowed) shown.push_back(shownEntry(entry));
  // Lists the checked copies, never the raw entries. With none configured, the sentence says what
  // to set instead of ending after "only:".
  const std::string list =
      allowed.empty()
          ? "nothing yet (set ALLOWED_DESTINATIONS to the host:port entries you mean to expose)"
          : config::Join(shown, ", ");
  const std::string rule(78, '=');
  // The frame {0} is used twice and the destinations are {1}. Entries arrive as an argument, not
  // as part of the format, so a brace inside one is printed and not interpreted.
  return fmt::format(
      "\n{0}\n"
      "  CORVANE RERUDAD - EVALUATION MODE - NOT FOR PRODUCTION\n"
      "  Corvane can reach, through this machine, only: {1}\n"
      "  Metadata and link-local addresses are always refused. Every request Corvane\n"
      "  makes is logged below. Stop with Ctrl-C; nothing keeps running afterwards.\n"
      "{0}\n\n",
      rule, list);
}

}  // namespace rerudad::cmd
