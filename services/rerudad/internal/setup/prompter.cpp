#include "setup/prompter.h"

#include "config/tunnel_key.h"

namespace rerudad::setup {

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

corvane::Result<std::string> Prompter::ask(std::string_view label, std::string_view fallback) {
  if (!fallback.empty()) {
    out_ << label << " [" << fallback << "]: ";
  } else {
    out_ << label << ": ";
  }
  out_.flush();
  std::string line;
  if (!std::getline(in_, line) && line.empty()) {
    return corvane::fail(std::string(label) + ": no answer");
  }
  std::string answer = Trim(line);
  if (answer.empty()) return std::string(fallback);
  return answer;
}

corvane::Result<std::string> Prompter::required(std::string_view label) {
  auto answer = ask(label);
  if (!answer) return answer;
  if (answer->empty()) return corvane::fail(std::string(label) + " is required");
  return answer;
}

corvane::Result<std::string> Prompter::secret(std::string_view label) {
  if (!hidden_) return required(label);
  auto line = hidden_([&] {
    out_ << label << " (not shown): ";
    out_.flush();
  });
  out_ << "\n";
  out_.flush();
  if (!line) return corvane::fail(line.error().with_context(label));
  std::string answer = Trim(*line);
  if (answer.empty()) return corvane::fail(std::string(label) + " is required");
  return answer;
}

corvane::Result<void> Prompter::tunnelKey(Settings& settings) {
  auto key = until(kTunnelKeyLabel, true, [](const std::string& answer) {
    return config::checkTunnelKey(answer, config::kBadTunnelKeyMessage);
  });
  if (!key) return corvane::fail(key.error());
  settings.emplace_back("RERUDAD_TUNNEL_KEY", *key);
  return {};
}

corvane::Result<std::string> Prompter::until(std::string_view label, bool hidden,
                                             const Check& check) {
  while (true) {
    auto answer = hidden && hidden_ ? secret(label) : ask(label);
    // The hidden reader refuses an empty answer itself; any other failure is the input's end.
    if (!answer && answer.error().message != std::string(label) + " is required") return answer;
    corvane::Result<void> ok;
    if (!answer || answer->empty()) {
      ok = corvane::fail(std::string(label) + " is required");
    } else if (check) {
      ok = check(*answer);
    }
    if (ok) return answer;
    out_ << "  " << ok.error().message << "\n";
    out_.flush();
  }
}

}  // namespace rerudad::setup
