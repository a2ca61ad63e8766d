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
  auto key = secret(kTunnelKeyLabel);
  if (!key) return corvane::fail(key.error());
  if (auto ok = config::checkTunnelKey(*key, config::kBadTunnelKeyMessage); !ok) return ok;
  settings.emplace_back("RERUDAD_TUNNEL_KEY", *key);
  return {};
}

}  // namespace rerudad::setup
