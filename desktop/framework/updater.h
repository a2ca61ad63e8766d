#pragma once
// The framework's updater facility: asks update endpoints for a release document and decides
// whether it offers a version newer than the running one.
//
// An endpoint is a URL template whose {{target}}, {{arch}} and {{current_version}} are replaced
// by "linux", "x86_64" and the running version. It answers 204 for "no update", or 200 with the
// release document: `version`, `notes`, `pub_date`, and either `url` + `signature` or
// `platforms` keyed "linux-x86_64" (or "linux") holding them. Only https is admitted, and plain
// http only to a loopback host when the configuration's dangerousInsecureTransportProtocol is
// on. Versions are semvers of at most kMaxVersionLength bytes (they end up in file names).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/common/semver.h"

namespace corvane::framework::updater {

inline constexpr const char* kTarget = "linux";
inline constexpr const char* kArch = "x86_64";
inline constexpr std::size_t kMaxVersionLength = 64;
// The document is small; a feed that sends more is not a feed.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
// A request that is given no time limit of its own still ends.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// An offered release, as the check found it.
struct Release {
  std::string version;          // as the document gave it (a semver, maybe after a "v")
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // the signature text, byte for byte as the document gave it
  nlohmann::json raw;     // the whole document
};

// The version as a semver, or an error when it is none or longer than kMaxVersionLength; a
// leading "v" is allowed.
Result<SemVer> parse_feed_version(std::string_view text);

// True when the URL's host is localhost (any case), 127.x.x.x or ::1 (brackets optional).
bool is_loopback_host(std::string_view url);

// Replaces the three placeholders in an endpoint template.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version);

// Refuses a URL that is not https, unless it is http to a loopback host and `insecure_ok`.
Result<void> admit_transport(std::string_view url, bool insecure_ok);

// Reads a release document. nullopt when its version is not newer than `current`.
Result<std::optional<Release>> parse_release_document(std::string_view body, const SemVer& current,
                                                      std::string_view current_text);

// What an answer of an endpoint means: 204 no update, 200 a document, anything else an error.
Result<std::optional<Release>> evaluate_answer(long status, std::string_view body,
                                               const SemVer& current,
                                               std::string_view current_text);

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  bool insecure_transport = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  bool skip_tls_verify = false;
  std::string current_version;
};

class Updater;

class UpdaterBuilder {
 public:
  // From the configuration's plugin table ("updater": endpoints,
  // dangerousInsecureTransportProtocol) and the running version.
  static Result<UpdaterBuilder> from_config(const nlohmann::json& plugins,
                                            std::string current_version);

  // Each endpoint must parse as a URL.
  Result<void> set_endpoints(std::vector<std::string> endpoints);
  // Refuses names that are not HTTP tokens and values with line breaks or NUL.
  Result<void> header(std::string name, std::string value);
  void timeout(std::chrono::milliseconds t) { settings_.timeout = t; }
  void skip_tls_verify(bool skip) { settings_.skip_tls_verify = skip; }
  const UpdaterSettings& settings() const { return settings_; }

  // Fails without endpoints, on an endpoint whose transport is refused, or on a running
  // version that is no semver.
  Result<Updater> build() const;

 private:
  UpdaterSettings settings_;
};

class Updater {
 public:
  // Asks the endpoints in order and returns the first answer that is not an error; when all
  // fail, the last error. Requests follow no redirect when they carry headers of their own, so
  // that those never reach another origin. Blocks the calling thread.
  Result<std::optional<Release>> check() const;

 private:
  friend class UpdaterBuilder;
  UpdaterSettings settings_;
  SemVer current_;
};

}  // namespace corvane::framework::updater
