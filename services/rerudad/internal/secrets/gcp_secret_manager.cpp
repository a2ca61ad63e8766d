#include "secrets/gcp_secret_manager.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

#include "corvane/common/encoding.h"
#include "corvane/common/url.h"
#include "corvane/common/utf8.h"
#include "httpclient/http_client.h"
#include "secrets/naming.h"
#include "secrets/one_line.h"

namespace rerudad::secrets {
namespace {

constexpr std::string_view kStore = "Google Secret Manager";

std::string foldSpaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Standard base64 with its padding, as the API writes it.
std::optional<std::string> decodePaddedBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  return corvane::encoding::base64_decode(s);
}

}  // namespace

GCPSecretManager::GCPSecretManager(std::string project, std::string endpoint, ConnectFn connect,
                                   GoogleOptions options)
    : Project(std::move(project)),
      Endpoint(std::move(endpoint)),
      Connect(std::move(connect)),
      options_(std::move(options)) {}

corvane::Result<GoogleConnection> GCPSecretManager::connect() {
  std::lock_guard lock(mu_);
  if (conn_) return *conn_;
  auto made = Connect ? Connect(Project) : connectGoogle(Project, options_);
  if (!made) return made;  // not kept: the next Get tries again
  conn_ = *made;
  return *conn_;
}

corvane::Result<std::string> GCPSecretManager::Get(std::string_view name) {
  auto mapped = kGoogleNaming.mapName(name);
  if (!mapped) return mapped;
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error().with_context(kStore));
  const std::string resource =
      fmt::format("projects/{}/secrets/{}/versions/latest", conn->project, *mapped);

  std::string base = Endpoint.empty() ? std::string(kGoogleSecretManagerBase) : Endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/v1/projects/{}/secrets/{}/versions/latest:access", base,
                                      httpclient::PathEscape(conn->project), *mapped);
  if (auto parsed = corvane::url::parse_url(url); !parsed) {
    return corvane::fail(fmt::format("{}: {}", kStore, parsed.error().message));
  }
  auto answer = conn->client->Send({.method = "GET", .url = url});
  if (!answer) {
    const GoogleSendError& e = answer.error();
    if (e.token_failure || e.message.find("oauth2:") != std::string::npos) {
      return corvane::fail(
          fmt::format("{}: the Rerudad could not get a Google token for its "
                      "identity: {}",
                      kStore, oneLine(e.message)));
    }
    return corvane::fail(fmt::format("{}: {}", kStore, oneLine(e.message)));
  }
  const long status = answer->status;
  const std::string& body = answer->body;
  if (status == 200) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    auto unreadable = [&](std::string_view why) {
      return corvane::fail(fmt::format("{}: unreadable answer for {}: {}", kStore, resource, why));
    };
    if (j.is_discarded()) {
      return unreadable(body.size() >= kGoogleMaxAnswerBytes
                            ? "the answer is larger than 1 MiB or not JSON"
                            : "the answer is not JSON");
    }
    if (!j.is_object()) return unreadable("the answer is not a JSON object");
    std::string data;
    if (auto p = j.find("payload"); p != j.end() && !p->is_null()) {
      if (!p->is_object()) return unreadable("payload is not an object");
      if (auto d = p->find("data"); d != p->end() && !d->is_null()) {
        if (!d->is_string()) return unreadable("payload.data is not a string");
        data = d->get<std::string>();
      }
    }
    auto decoded = decodePaddedBase64(data);
    if (!decoded) {
      return corvane::fail(
          fmt::format("{}: unreadable payload for {}: illegal base64 data", kStore, resource));
    }
    if (!corvane::utf8::is_valid(*decoded)) {
      return corvane::fail(fmt::format("{}: {} is binary, not text", kStore, resource));
    }
    return std::move(*decoded);
  }

  std::string detail = fmt::format("HTTP {}", status);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const auto& err = j["error"];
    const std::string st = err.contains("status") && err["status"].is_string() ? err["status"] : "";
    const std::string msg =
        err.contains("message") && err["message"].is_string() ? err["message"] : "";
    if (!st.empty()) detail = fmt::format("HTTP {} {}: {}", status, st, msg);
  }
  detail = foldSpaces(detail);
  if (status == 401 || status == 403) {
    return corvane::fail(fmt::format(
        "{} refused the Rerudad's identity reading {}: give it the Secret Manager Secret "
        "Accessor role (Google gives the same answer for a secret that does not exist when the "
        "role is granted on individual secrets rather than the project; a GCE VM also needs the "
        "cloud-platform access scope) ({})",
        kStore, resource, detail));
  }
  if (status == 404) {
    return corvane::fail(
        fmt::format("{}: no secret {} (Corvane name {}), or it has no enabled "
                    "version",
                    kStore, resource, name));
  }
  return corvane::fail(fmt::format("{}: reading {} failed ({})", kStore, resource, detail));
}

}  // namespace rerudad::secrets
