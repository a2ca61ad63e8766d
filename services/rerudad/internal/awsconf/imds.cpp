/*
 * Talks to the instance metadata service in pairs of requests: Get first obtains a session token,
 * then sends it with the real GET, and keeps no token between calls. IMDSCredentials uses Get
 * twice, once to learn the role's name and once for that role's keys, so one Retrieve makes up to
 * four requests and may take up to twice the limit. The environment is read just once, at
 * construction.
 */
#include "awsconf/imds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "awsconf/aws_time.h"
#include "awsconf/json_text.h"
#include "corvane/common/ascii.h"

namespace rerudad::awsconf {
namespace {

constexpr std::string_view kNoIMDS = "EC2 instance metadata";

}  // namespace

IMDSClient::IMDSClient(const Getenv& env, httpclient::ClientOptions http,
                       std::chrono::milliseconds limit)
    : http_(std::move(http)) {
  // Replaces whatever timeout the caller's options held; Get later divides this limit between its
  // two requests.
  http_.timeout = limit;
  disabled_ = corvane::ascii_lower(GetenvOr(env, "AWS_EC2_METADATA_DISABLED")) == "true";
  endpoint_ = GetenvOr(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint_.empty()) {
    // The mode is compared exactly, so another spelling or an unset mode gives the IPv4 address.
    endpoint_ = GetenvOr(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE") == "IPv6"
                    ? "http://[fd00:ec2::254]"
                    : "http://169.254.169.254";
  }
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

corvane::Result<std::string> IMDSClient::Get(std::string_view path) const {
  if (disabled_) return corvane::fail(std::string(kNoIMDS) + " is disabled");
  // The limit covers both requests, so the GET gets what the token request left.
  const auto start = std::chrono::steady_clock::now();
  httpclient::CurlTransport transport(http_);
  auto token = transport.send({.method = "PUT",
                               .url = endpoint_ + "/latest/api/token",
                               .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}});
  if (!token) return corvane::fail(std::string(kNoIMDS) + ": " + token.error().message);
  if (token->status != 200) {
    return corvane::fail(std::string(kNoIMDS) + ": token request answered HTTP " +
                         std::to_string(token->status));
  }
  httpclient::ClientOptions rest = http_;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // With a limit of 5000 ms and 1200 ms spent on the token, the GET gets 3800 ms. The floor of 1
  // ms keeps the timeout positive when the token request used up the whole limit.
  rest.timeout = std::max(http_.timeout - spent, std::chrono::milliseconds(1));
  auto answer = httpclient::CurlTransport(rest).send(
      {.method = "GET",
       .url = endpoint_ + "/latest/" + std::string(path),
       .headers = {{"X-aws-ec2-metadata-token", token->body}}});
  if (!answer) return corvane::fail(std::string(kNoIMDS) + ": " + answer.error().message);
  if (answer->status != 200) {
    return corvane::fail(std::string(kNoIMDS) + ": GET " + std::string(path) + " answered HTTP " +
                         std::to_string(answer->status));
  }
  return std::move(answer->body);
}

corvane::Result<Credentials> IMDSCredentials::Retrieve() {
  constexpr std::string_view kBase = "meta-data/iam/security-credentials/";
  auto roles = client_.Get(kBase);
  if (!roles) return corvane::fail("no EC2 IMDS role found, " + roles.error().message);
  // Takes the first line; with no line break, find gives npos and substr keeps the whole body.
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  // The role name becomes part of the next path.
  const bool clean = !role.empty() && std::all_of(role.begin(), role.end(), [](unsigned char c) {
    // A slash, space or question mark in the name fails here, before it can reach the second URL.
    return std::isalnum(c) || std::string_view("+=,.@_-").find(c) != std::string_view::npos;
  });
  if (!clean) return corvane::fail("no EC2 IMDS role found");
  auto body = client_.Get(std::string(kBase) + role);
  if (!body) return corvane::fail("EC2 IMDS role " + role + ": " + body.error().message);
  auto j = nlohmann::json::parse(*body, nullptr, false);
  auto text = [&](std::string_view k) { return jsonText(j, k); };
  // A body that is not JSON parses to a discarded value and stops here. "Code" is tested just when
  // present, so an answer without it goes on to the key check.
  if (!j.is_object() || (j.contains("Code") && text("Code") != "Success")) {
    return corvane::fail("EC2 IMDS role " + role + ": unexpected credentials answer");
  }
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"),
                parseAWSTime(text("Expiration"))};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return corvane::fail("EC2 IMDS role " + role + ": the answer holds no credentials");
  }
  return c;
}

}  // namespace rerudad::awsconf
