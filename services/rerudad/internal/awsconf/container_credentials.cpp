/*
 * Works in two steps: containerCredentialsURL turns the environment into an address, and Retrieve
 * then asks that address for credentials, looking the token up afresh. The rules on addresses are
 * applied just in the first step; Retrieve uses the url it was constructed with as it stands.
 */
#include "awsconf/container_credentials.h"

#include <nlohmann/json.hpp>

#include "awsconf/aws_time.h"
#include "awsconf/json_text.h"
#include "corvane/common/atomic_file.h"
#include "corvane/common/url.h"

namespace rerudad::awsconf {
namespace {

constexpr std::string_view kTaskHost = "http://169.254.170.2";

bool allowedPlainHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "[fd00:ec2::23]") {
    return true;
  }
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

corvane::Result<std::string> containerCredentialsURL(const Getenv& env) {
  if (std::string rel = GetenvOr(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    // The path is joined straight onto the host, so without the leading slash its first characters
    // would extend the host name itself.
    if (rel.front() != '/') {
      return corvane::fail("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with \"/\"");
    }
    return std::string(kTaskHost) + rel;
  }
  std::string full = GetenvOr(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // Not an error: the empty text tells the caller to go on to its next source.
  if (full.empty()) return std::string();
  auto url = corvane::url::parse_url(full);
  if (!url) return corvane::fail("AWS_CONTAINER_CREDENTIALS_FULL_URI: " + url.error().message);
  if (url->scheme == "https") return full;
  if (url->scheme == "http" && allowedPlainHost(url->host)) return full;
  return corvane::fail(
      "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https, or http on a loopback or the container "
      "credentials address, got " +
      full);
}

corvane::Result<Credentials> ContainerCredentials::Retrieve() {
  const std::string prefix = "failed to load container credentials, ";
  httpclient::Request request{.method = "GET", .url = url_};
  std::string auth;
  if (std::string file = GetenvOr(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto text = corvane::files::read_file(file);
    if (!text) return corvane::fail(prefix + text.error().message);
    // A token file may end in a line break, which a header value cannot carry.
    auth = *text;
    while (!auth.empty() && (auth.back() == '\n' || auth.back() == '\r')) auth.pop_back();
  } else {
    auth = GetenvOr(env_, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (!auth.empty()) request.headers.emplace_back("Authorization", auth);
  httpclient::CurlTransport transport(http_);
  auto answer = transport.send(request);
  if (!answer) return corvane::fail(prefix + answer.error().message);
  // With exceptions off, a body that is not JSON becomes a discarded value whose fields read as
  // empty, so it ends in one of the errors below. Parsing precedes the status test because a
  // refusal's "message" is quoted too.
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  auto text = [&](std::string_view k) { return jsonText(j, k); };
  if (answer->status != 200) {
    std::string detail = "HTTP " + std::to_string(answer->status);
    if (!text("message").empty()) detail += ": " + text("message");
    return corvane::fail(prefix + detail);
  }
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"),
                parseAWSTime(text("Expiration"))};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return corvane::fail(prefix + "the answer holds no credentials");
  }
  return c;
}

}  // namespace rerudad::awsconf
