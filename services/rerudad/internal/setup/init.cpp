/*
 * Asks the set-up questions in order and turns the answers into an environment file. The answers
 * collect in one Settings list, whose order becomes the order of the lines in the file: three
 * common entries, those of the chosen sign-in kind, then three more common ones. The endpoint and
 * slot checks are handed to the prompter, which repeats a question while its check refuses, so
 * code after a question can rely on its answer. An input that ends, or a step that fails, returns
 * its error at once. The environment file is written last, so an unfinished set-up creates none
 * and leaves an existing one as it was.
 */
#include "setup/init.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "config/endpoint.h"
#include "config/load.h"
#include "corvane/common/atomic_file.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "corvane/common/private_dir.h"
#include "corvane/common/quote.h"
#include "setup/keygen.h"

namespace rerudad::setup {
namespace {

// The checks `rerudad run` makes of the same values, so that init never writes a file that
// run then refuses.
corvane::Result<void> checkEndpoint(const std::string& endpoint) {
  // Only the verdict matters here: the URL built is dropped and the answer is stored as typed.
  if (auto url = config::TunnelURLFor(endpoint, ""); !url) return corvane::fail(url.error());
  return {};
}

corvane::Result<void> checkSlot(const std::string& slot) {
  if (auto ok = config::ParseSlot(slot); !ok) return corvane::fail(ok.error());
  return {};
}

// The length is tested first, so choice[0] is read only when there is one character; an empty
// answer and "12" both fail on length, "5" on the range.
corvane::Result<void> checkChoice(const std::string& choice) {
  if (choice.size() != 1 || choice[0] < '1' || choice[0] > '4') {
    return corvane::fail("choose 1 to 4, got " + corvane::quoted_text(choice));
  }
  return {};
}

// Splits at commas, trims each piece and drops the empty ones, so " a, , b " becomes "a,b" and a
// blank answer becomes an empty string. Whatever text is left in a piece is kept as an entry.
std::string destinations(std::string_view answer) {
  std::string out;
  while (true) {
    const auto comma = answer.find(',');
    const std::string item = Trim(answer.substr(0, comma));
    if (!item.empty()) {
      if (!out.empty()) out += ',';
      out += item;
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so without this exit the last piece
    // would be read again for ever.
    if (comma == std::string_view::npos) break;
    answer.remove_prefix(comma + 1);
  }
  return out;
}

// Follows symbolic links, and takes a failed stat for "not there".
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

corvane::Result<void> writeEnvFile(const std::string& dir, const std::string& path,
                                   const Settings& settings) {
  // The directory comes first because the temporary file is created inside the same set-up
  // directory as the final one.
  if (auto made = corvane::files::make_private_dir(dir); !made) return made;
  // A failure of the random source does not end the set-up: a fixed text then forms the suffix.
  auto random = corvane::crypto::random_string(8);
  const std::string suffix = ".tmp-" + corvane::encoding::hex_lower(random.value_or("x"));
  return corvane::files::write_file_atomically(path, envFileText(settings), 0600, suffix);
}

}  // namespace

std::string envFileText(const Settings& settings) {
  std::string text =
      "# Corvane Rerudad configuration written by `rerudad init`.\n"
      "# Environment variables of the same name override these values.\n";
  for (const auto& [key, value] : settings) text += key + "=" + value + "\n";
  return text;
}

corvane::Result<std::string> Init(std::istream& in, std::ostream& out, HiddenReader hidden,
                                  const std::string& dir, bool force,
                                  std::string_view run_command) {
  const std::string path = (std::filesystem::path(dir) / kEnvFileName).string();
  // Tested before the prompter exists, so a refusal costs the user no answers and prints nothing
  // to `out`.
  if (!force && exists(path)) {
    return corvane::fail(path + " already exists; edit it, or run init --force to start over");
  }
  Prompter ask(in, out, std::move(hidden));
  out << "Corvane Rerudad setup (evaluation). Answers come from the Rerudads page in Corvane.\n\n";

  constexpr std::string_view kEndpointLabel = "Corvane tunnel endpoint URL";
  // Not const, because choice 4 may replace it further down.
  auto endpoint = ask.until(kEndpointLabel, false, checkEndpoint);
  if (!endpoint) return corvane::fail(endpoint.error());
  auto slot = ask.until("Rerudad slot", false, checkSlot);
  if (!slot) return corvane::fail(slot.error());

  out << "\nHow does this Rerudad sign in to Corvane?\n"
         "  1) Snowflake key pair (Corvane runs in Snowflake; recommended)\n"
         "  2) Snowflake programmatic access token\n"
         "  3) Databricks service principal (Corvane runs as a Databricks App)\n"
         "  4) Tunnel key only (Corvane runs elsewhere, self-hosted)\n";
  corvane::Result<std::string> choice;
  while (true) {
    // An empty line means "1". The loop ends only with a single character from '1' to '4', which
    // the [0] accesses and the default branch of the switch below depend on.
    choice = ask.ask("Choice", "1");
    if (!choice) return corvane::fail(choice.error());
    auto ok = checkChoice(*choice);
    if (ok) break;
    out << "  " << ok.error().message << "\n";
  }
  // The tunnel-key-only sign-in needs an endpoint without a front door of its own: ask for
  // another endpoint rather than end the set-up.
  if ((*choice)[0] == '4') {
    while (true) {
      // Runs again after each new endpoint, since passing checkEndpoint alone does not satisfy
      // this sign-in kind.
      auto ok = config::CheckSelfHostedEndpoint(*endpoint);
      if (ok) break;
      out << "  " << ok.error().message << "\n";
      endpoint = ask.until(kEndpointLabel, false, checkEndpoint);
      if (!endpoint) return corvane::fail(endpoint.error());
    }
  }
  // Built only now, so that it takes the endpoint as it stands after a possible replacement.
  Settings settings = {
      {"RERUDAD_MODE", "evaluation"}, {"CORVANE_ENDPOINT", *endpoint}, {"RERUDAD_SLOT", *slot}};

  std::string instructions;
  // Asks and, on success, stores the answer under `key`. The result is handed back so that the
  // caller can stop when the input ends. An empty check still leaves the prompter refusing empty
  // answers.
  auto add = [&](std::string_view key, std::string_view label, bool hidden_answer) {
    auto answer = ask.until(label, hidden_answer, {});
    if (answer) settings.emplace_back(key, *answer);
    return answer;
  };
  switch ((*choice)[0]) {
    case '1': {
      auto account = ask.until("Snowflake account (ORGNAME-ACCOUNT_NAME)", false, {});
      if (!account) return corvane::fail(account.error());
      auto user = ask.until("Rerudad service user (from the install panel)", false, {});
      if (!user) return corvane::fail(user.error());
      const std::string key_path = (std::filesystem::path(dir) / kKeyFileName).string();
      settings.emplace_back("SNOWFLAKE_ACCOUNT", *account);
      settings.emplace_back("SNOWFLAKE_USER", *user);
      settings.emplace_back("SNOWFLAKE_PRIVATE_KEY_FILE", key_path);
      // Asked before Keygen runs, so input that ends here leaves no key pair behind.
      if (auto k = ask.tunnelKey(settings); !k) return corvane::fail(k.error());
      // Keygen's text is held back and printed after the "Wrote" line, where the destinations
      // question cannot push it out of sight.
      std::ostringstream held_back;
      // `force` covers the key as well as the environment file; without it an existing key ends
      // the set-up here. The destinations are still to be asked, so input that ends there leaves
      // the new key without an environment file.
      if (auto made = Keygen(dir, *user, force, held_back); !made) {
        return corvane::fail(made.error());
      }
      instructions = held_back.str();
      break;
    }
    case '2':
      if (auto a = add("SNOWFLAKE_PAT", "Snowflake PAT", true); !a) return corvane::fail(a.error());
      if (auto k = ask.tunnelKey(settings); !k) return corvane::fail(k.error());
      break;
    case '3':
      for (auto [key, label, hide] :
           {std::tuple{"DATABRICKS_HOST", "Databricks workspace URL", false},
            {"DATABRICKS_CLIENT_ID", "Service principal client ID", false},
            {"DATABRICKS_CLIENT_SECRET", "Service principal client secret", true}}) {
        if (auto a = add(key, label, hide); !a) return corvane::fail(a.error());
      }
      if (auto k = ask.tunnelKey(settings); !k) return corvane::fail(k.error());
      break;
    // Only '4' gets here: the tunnel key is the whole sign-in.
    default:
      if (auto k = ask.tunnelKey(settings); !k) return corvane::fail(k.error());
  }

  out << "\nWhich internal systems may Corvane reach through this laptop? List host:port\n"
         "entries, comma-separated (for example "
      << kExampleDestination
      << "). Leave empty to expose\n"
         "nothing yet; edit ALLOWED_DESTINATIONS in the file later.\n";
  // Uses ask rather than until because an empty answer is valid here, while the end of the input
  // is still an error.
  auto listed = ask.ask("Destinations");
  if (!listed) return corvane::fail(listed.error());
  // Stored even when empty, so the file holds an ALLOWED_DESTINATIONS= line for the user to fill
  // in.
  settings.emplace_back("ALLOWED_DESTINATIONS", destinations(*listed));
  settings.emplace_back("RERUDAD_CAPABILITIES", "tunnel");
  // Only names the directory; it is not created here.
  settings.emplace_back("RERUDAD_STATE_DIR", (std::filesystem::path(dir) / "state").string());

  if (auto w = writeEnvFile(dir, path, settings); !w) return corvane::fail(w.error());
  // `instructions` is empty except after choice 1, so the other kinds go straight on to the start
  // command.
  out << "\nWrote " << path << " (only you can read it; environment variables override it).\n\n"
      << instructions << "Start the Rerudad in this terminal with:\n\n  " << run_command
      << "\n\n"
         "Stop it with Ctrl-C. Nothing is installed as a service.\n";
  out.flush();
  return path;
}

}  // namespace rerudad::setup
