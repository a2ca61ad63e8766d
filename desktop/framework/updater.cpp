/*
 * Turns updater settings into admitted endpoints and asks them over HTTP whether a newer release
 * exists. UpdaterBuilder collects the settings and its build() checks them before handing a copy
 * to an Updater. The check then expands an endpoint, fetches it and lets evaluate_answer judge the
 * status, which passes a 200 body on to parse_release_document. A successful Result holding an
 * empty optional means "no update", while a failed Result means the endpoint gave no usable
 * answer, so callers must keep the two apart. The release is not downloaded here: its URL and
 * signature are returned as text.
 */
#include "corvane/framework/updater.h"

#include <cctype>

#include <fmt/format.h>

#include "corvane/common/url.h"
#include "corvane/framework/http_fetch.h"

namespace corvane::framework::updater {
namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again. `from` must not be empty, since an empty pattern matches everywhere and
// the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A value of another type counts as absent: a "version" given as the number 2, or as null, yields
// nullopt rather than an exception.
std::optional<std::string> optional_string(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The `url` and `signature` of the document itself or of its entry for this platform.
Result<std::pair<std::string, std::string>> download_of(const nlohmann::json& doc) {
  const nlohmann::json* holder = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return fail("release document: platforms is not an object");
    // Once "platforms" is present, a `url` at the top level no longer counts. Clearing the holder
    // is what makes a document without an entry for this platform fail below.
    holder = nullptr;
    // The more specific key goes first: "linux-x86_64" wins over "linux" when both are there. An
    // entry that is not an object is passed over, so the general key can still match.
    for (const std::string key : {fmt::format("{}-{}", kTarget, kArch), std::string(kTarget)}) {
      if (auto entry = platforms->find(key); entry != platforms->end() && entry->is_object()) {
        holder = &*entry;
        break;
      }
    }
    if (!holder) {
      return fail(fmt::format("release document: no platform {}-{}", kTarget, kArch));
    }
  }
  auto url = optional_string(*holder, "url");
  auto signature = optional_string(*holder, "signature");
  if (!url || url->empty()) return fail("release document: no url");
  if (!signature || signature->empty()) return fail("release document: no signature");
  return std::pair{std::move(*url), std::move(*signature)};
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 127 could become.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<SemVer> parse_feed_version(std::string_view text) {
  // The empty check has to come before front() is read. The limit counts the leading "v" too, so a
  // "v" followed by 64 characters is refused.
  if (text.empty() || text.size() > kMaxVersionLength) {
    return fail(fmt::format("invalid version: not 1 to {} bytes long", kMaxVersionLength));
  }
  std::string_view bare = text.front() == 'v' ? text.substr(1) : text;
  return SemVer::parse(bare);
}

bool is_loopback_host(std::string_view address) {
  auto parsed = url::parse_url(address);
  if (!parsed) return false;
  std::string_view host = parsed->host;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return false;
  if (host == "localhost" || host == "::1") return true;
  // The URL parser gives IPv4 addresses in dotted decimal; anything else is a name.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", kTarget);
  replace_all(out, "{{arch}}", kArch);
  // The version goes in last, so placeholder text inside it would not be expanded as a target or
  // architecture.
  replace_all(out, "{{current_version}}", current_version);
  return out;
}

Result<void> admit_transport(std::string_view address, bool insecure_ok) {
  auto parsed = url::parse_url(address);
  if (!parsed) return fail(fmt::format("invalid URL {}: {}", address, parsed.error().message));
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http" && insecure_ok && is_loopback_host(address)) return {};
  return fail(fmt::format("insecure transport refused for {}", address));
}

Result<std::optional<Release>> parse_release_document(std::string_view body, const SemVer& current,
                                                      std::string_view current_text) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, tested
  // on the next line.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("release document: not a JSON object");
  auto version = optional_string(doc, "version");
  if (!version) return fail("release document: no version");
  auto semver = parse_feed_version(*version);
  if (!semver) return fail(semver.error().with_context("release document"));
  // Equal and older versions both mean "no update": with 1.2.0 running, "v1.2.0" gives nullopt.
  // This is decided before the download is looked up, so a feed that merely repeats the running
  // version needs no url or signature for this platform.
  if (!(*semver > current)) return std::optional<Release>{};
  auto download = download_of(doc);
  if (!download) return fail(download.error());
  Release r;
  r.version = *version;
  r.current_version = std::string(current_text);
  r.notes = optional_string(doc, "notes");
  r.pub_date = optional_string(doc, "pub_date");
  r.download_url = std::move(download->first);
  r.signature = std::move(download->second);
  // The document is moved last because the notes and date above are still read from it. The url
  // and signature are already strings of their own.
  r.raw = std::move(doc);
  return std::optional<Release>(std::move(r));
}

Result<std::optional<Release>> evaluate_answer(long status, std::string_view body,
                                               const SemVer& current,
                                               std::string_view current_text) {
  if (status == 204) return std::optional<Release>{};
  if (status != 200) return fail(fmt::format("update server answered HTTP {}", status));
  return parse_release_document(body, current, current_text);
}

Result<UpdaterBuilder> UpdaterBuilder::from_config(const nlohmann::json& plugins,
                                                   std::string current_version) {
  UpdaterBuilder b;
  b.settings_.current_version = std::move(current_version);
  const nlohmann::json* section = nullptr;
  if (plugins.is_object()) {
    if (auto it = plugins.find("updater"); it != plugins.end() && it->is_object()) section = &*it;
  }
  if (!section) return fail("no updater configuration");
  std::vector<std::string> endpoints;
  // A missing list, or one that is not an array, is no error at this point; it leaves the
  // endpoints empty, which build() refuses.
  if (auto it = section->find("endpoints"); it != section->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("updater endpoints must be strings");
      endpoints.push_back(e.get<std::string>());
    }
  }
  // Anything but a JSON boolean is ignored and the default, off, stays: the string "true" does not
  // admit plain http.
  if (auto it = section->find("dangerousInsecureTransportProtocol");
      it != section->end() && it->is_boolean()) {
    b.settings_.insecure_transport = it->get<bool>();
  }
  if (auto r = b.set_endpoints(std::move(endpoints)); !r) return fail(r.error());
  return b;
}

Result<void> UpdaterBuilder::set_endpoints(std::vector<std::string> endpoints) {
  // All endpoints are parsed before any is stored, so a failure keeps the previous list. They are
  // checked as templates, with placeholders unexpanded; the transport is checked in build().
  for (const auto& e : endpoints) {
    if (auto parsed = url::parse_url(e); !parsed) {
      return fail(fmt::format("invalid updater endpoint {}: {}", e, parsed.error().message));
    }
  }
  settings_.endpoints = std::move(endpoints);
  return {};
}

Result<void> UpdaterBuilder::header(std::string name, std::string value) {
  if (name.empty()) return fail("invalid header name");
  for (unsigned char c : name) {
    if (!is_token_char(c)) return fail(fmt::format("invalid header name {}", name));
  }
  // The explicit length of 3 is needed, as the view would otherwise end at the NUL and not search
  // for it. A line break let through here could start a further header line in the request.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail(fmt::format("invalid value for header {}", name));
  }
  settings_.headers.emplace_back(std::move(name), std::move(value));
  return {};
}

Result<Updater> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return fail("no updater endpoints configured");
  auto current = SemVer::parse(settings_.current_version);
  if (!current) return fail(current.error());
  for (const auto& e : settings_.endpoints) {
    // The endpoint is expanded just as check() expands it, so the address admitted here is the one
    // requested later. One refused endpoint fails the whole build, even if others would pass.
    if (auto ok = admit_transport(expand_endpoint(e, settings_.current_version),
                                  settings_.insecure_transport);
        !ok) {
      return fail(ok.error());
    }
  }
  Updater u;
  u.settings_ = settings_;
  u.current_ = std::move(*current);
  return u;
}

Result<std::optional<Release>> Updater::check() const {
  // Returned as it stands when the loop has nothing to ask, as with an Updater that has no
  // endpoints.
  Error last("no updater endpoints configured");
  for (const auto& endpoint : settings_.endpoints) {
    HttpGet get;
    get.url = expand_endpoint(endpoint, settings_.current_version);
    get.headers = settings_.headers;
    get.timeout = settings_.timeout;
    get.max_bytes = kMaxDocumentBytes;
    get.follow_redirects = settings_.headers.empty();
    // Certificate checks are only ever waived for a feed on this machine.
    get.verify_tls = !(settings_.skip_tls_verify && is_loopback_host(get.url));
    auto answer = http_get(get);
    if (!answer) {
      last = answer.error();
      continue;
    }
    auto result =
        evaluate_answer(answer->status, answer->body, current_, settings_.current_version);
    // "No update" is also a result and ends the loop, so a later endpoint is asked only after the
    // earlier ones failed, not to look for a newer version there.
    if (result) return result;
    last = result.error();
  }
  return fail(last);
}

}  // namespace corvane::framework::updater
