/*
 * Sends one AWS request and turns whatever comes back into either the 2xx body or a single error
 * message. The two public calls differ only in the headers and body they prepare; `send` then
 * fixes the address, signs if asked, transmits and checks the answer. That order matters, because
 * the signature covers the address, headers and body, so none of them may change after signing.
 * Error details are read as JSON or XML according to the protocol used.
 */
#include "awsconf/api_call.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>

#include "awsconf/sigv4.h"
#include "awsconf/xml_text.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {
namespace {

// Header names are matched without regard to case, the first match wins, and a missing header
// gives an empty string. Sizes are compared first because `std::equal` is given no end for `name`
// and would otherwise read past it.
std::string header(const httpclient::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

struct ApiError {
  std::string code, message;
};

ApiError jsonError(const httpclient::Response& r) {
  ApiError e;
  // With exceptions off, a body that isn't JSON gives a discarded value, which is not an object.
  // The code then comes from the header alone and the message stays empty.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    // The first of these keys that holds a string wins; one holding another type is passed over.
    for (const char* k : {"__type", "code", "Code"}) {
      if (j.contains(k) && j[k].is_string()) {
        e.code = j[k].get<std::string>();
        break;
      }
    }
    for (const char* k : {"message", "Message"}) {
      if (j.contains(k) && j[k].is_string()) {
        e.message = j[k].get<std::string>();
        break;
      }
    }
  }
  if (e.code.empty()) e.code = header(r, "X-Amzn-ErrorType");
  // "com.amazon.coral.service#ResourceNotFoundException" and "Code:http://..." forms.
  if (const auto hash = e.code.find('#'); hash != std::string::npos) e.code.erase(0, hash + 1);
  // Runs after the namespace is cut, so "ns#Name:rest" becomes "Name:rest" and then "Name".
  if (const auto colon = e.code.find(':'); colon != std::string::npos) e.code.resize(colon);
  return e;
}

ApiError xmlError(const httpclient::Response& r) {
  ApiError e;
  e.code = xmlText(r.body, "Code").value_or("");
  e.message = xmlText(r.body, "Message").value_or("");
  return e;
}

// The header is preferred; only the XML protocol has the body as a second place to look. An empty
// result still appears in the message, after "RequestID: ".
std::string requestId(const httpclient::Response& r, bool xml) {
  std::string id = header(r, "x-amzn-RequestId");
  if (id.empty() && xml) id = xmlText(r.body, "RequestId").value_or("");
  return id;
}

corvane::Result<std::string> send(const Configuration& config, const ServiceSpec& service,
                                  std::string_view operation, std::string_view endpoint,
                                  httpclient::Request request, bool sign, bool xml) {
  const std::string prefix = fmt::format("operation error {}: {}", service.Name, operation);
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so an override ending in "//" gets exactly one back below.
  // An override made only of slashes counts as not given and is resolved like an empty one.
  if (base.empty()) {
    auto resolved = resolveEndpoint(config, service.EnvID, service.HostPrefix);
    if (!resolved) return corvane::fail(prefix + ", " + resolved.error().message);
    base = *resolved;
  }
  request.url = base + "/";
  if (sign) {
    if (!config.Credentials) {
      return corvane::fail(prefix + ", failed to sign request: no AWS credentials are configured");
    }
    // Asked for on each signed call, so credentials that the provider has renewed are picked up.
    // This comes before the region check, so with both missing the credential error is the one
    // reported.
    auto creds = config.Credentials->Retrieve();
    if (!creds) {
      return corvane::fail(prefix + ", failed to sign request: failed to retrieve credentials: " +
                           creds.error().message);
    }
    if (config.Region.empty()) {
      return corvane::fail(prefix +
                           ", failed to sign request: an AWS region is required, but "
                           "was not found");
    }
    // The signature carries the time of signing and AWS refuses one too far from its own clock, so
    // the wall clock is needed here.
    auto signed_ok = Sign(request, *creds, {config.Region, std::string(service.SigningName)},
                          config.Clock->wall_now());
    if (!signed_ok) return corvane::fail(prefix + ", " + signed_ok.error().message);
  }
  httpclient::ClientOptions options = config.Http;
  // One byte above the limit, so the check below can tell a full answer of 1048576 bytes, which is
  // accepted, from a longer one. `options` is a copy, so the shared configuration keeps its own
  // limit.
  options.max_body = kMaxAnswerBytes + 1;
  httpclient::CurlTransport transport(options);
  auto answer = transport.send(request);
  if (!answer) return corvane::fail(prefix + ", request send failed, " + answer.error().message);
  if (answer->body.size() > kMaxAnswerBytes) {
    return corvane::fail(
        fmt::format("{}, https response error StatusCode: {}, the answer is "
                    "larger than {} bytes",
                    prefix, answer->status, kMaxAnswerBytes));
  }
  // Anything outside 200 to 299 is a failure, including a redirect status that reaches this point.
  if (answer->status >= 200 && answer->status < 300) return std::move(answer->body);
  const ApiError e = xml ? xmlError(*answer) : jsonError(*answer);
  std::string out = fmt::format("{}, https response error StatusCode: {}, RequestID: {}", prefix,
                                answer->status, requestId(*answer, xml));
  // A message without a code reads "api error UnknownError: ..."; with neither, the status and
  // request ID stand alone.
  if (!e.code.empty() || !e.message.empty()) {
    out +=
        ", api error " + (e.code.empty() ? std::string("UnknownError") : e.code) + ": " + e.message;
  }
  return corvane::fail(out);
}

}  // namespace

// `target` selects the action on the service's side; `operation` is used only in error messages,
// so the caller must keep the two in step.
corvane::Result<std::string> CallJSON(const Configuration& config, const ServiceSpec& service,
                                      std::string_view endpoint, std::string_view target,
                                      std::string_view operation, std::string_view body) {
  httpclient::Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", std::string(target)}};
  request.body = std::string(body);
  return send(config, service, operation, endpoint, std::move(request), true, false);
}

// `operation` is not added to the form, so `params` must already hold Action and Version. Without
// signing, `send` needs neither credentials nor the region check.
corvane::Result<std::string> CallQuery(
    const Configuration& config, const ServiceSpec& service, std::string_view endpoint,
    std::string_view operation, const std::vector<std::pair<std::string, std::string>>& params,
    bool sign) {
  httpclient::Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = httpclient::FormEncode(params);
  return send(config, service, operation, endpoint, std::move(request), sign, true);
}

}  // namespace rerudad::awsconf
