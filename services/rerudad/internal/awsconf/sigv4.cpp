/*
 * Signs an HTTP request by hashing a canonical text of it and authenticating that hash with a key
 * derived from the secret. Sign drops earlier signing headers, adds the date and token, then runs
 * canonicalRequest, stringToSign and signingKey before it appends Authorization. One date string
 * feeds the header, the string to sign and the key, so they cannot disagree around midnight. The
 * receiving service rebuilds the same text on its side, so a change of order, escaping or spacing
 * here makes the signatures differ.
 */
#include "awsconf/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "corvane/common/ascii.h"
#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "corvane/common/url.h"
#include "httpclient/http_client.h"

namespace rerudad::awsconf {
namespace {

using corvane::crypto::digest_bytes;
using corvane::crypto::hmac_sha256;
using corvane::crypto::sha256;
using corvane::encoding::hex_lower;

// Returns -1 for a character that is not a hex digit, which percentDecode takes as a sign to keep
// the text unchanged.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or malformed escape such as "%4" or "%zz" is copied as it stands. A '+' also stays
// a plus and is not read as a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Decodes each part before escaping it again, so a query that arrives already escaped is not
// escaped twice: "%2F" becomes "/" and then goes through PathEscape once. A key without '=' is
// written with an empty value, so "a" gives "a=", and empty items between ampersands vanish.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    pairs.emplace_back(httpclient::PathEscape(percentDecode(key), false),
                       httpclient::PathEscape(percentDecode(value), false));
  }
  // Sorts after escaping, because the signature scheme orders the encoded names; pairs with equal
  // names are ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Trims the value and folds inner runs of blanks into one space.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A space is written only when a further character follows, which drops blanks at both ends: "
    // a   b " gives "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Expects the name in lower case already; Sign lowers it before the call.
bool isSigningHeader(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "x-amz-date" ||
         lower_name == "x-amz-security-token";
}

}  // namespace

// The first eight characters are the UTC day, which stringToSign, signingKey and Sign rely on for
// the credential scope.
std::string amzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Uses the reentrant form, which fills a local struct instead of a buffer shared between
  // threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

corvane::Result<Canonical> canonicalRequest(const httpclient::Request& request) {
  auto url = corvane::url::parse_url(request.url);
  if (!url) return corvane::fail("sign request: " + url.error().message);
  std::string host = url->host;
  if (url->port) host += ":" + std::to_string(*url->port);

  // Names in lower case; repeated names join their values with ",".
  std::map<std::string, std::string> headers;
  // The host comes from the URL, with the port when one is given, and a Host header on the request
  // is passed over below.
  headers["host"] = host;
  for (const auto& [name, value] : request.headers) {
    const std::string key = corvane::ascii_lower(name);
    if (key == "host") continue;
    // Repeated names are joined in the order they stand on the request, so "a" then "b" gives
    // "a,b". The map then yields the names in sorted order, as both the header block and the
    // signed list need.
    auto [it, fresh] = headers.try_emplace(key, canonicalValue(value));
    if (!fresh) it->second += "," + canonicalValue(value);
  }
  Canonical out;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!out.SignedHeaders.empty()) out.SignedHeaders += ';';
    out.SignedHeaders += name;
  }
  const std::string path = url->path.empty() ? "/" : url->path;
  // canonical_headers already ends in a newline, so the one in the format leaves the blank line
  // required before the signed names. An empty body still contributes the hash of zero bytes.
  out.Request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, httpclient::PathEscape(path, true),
                  canonicalQuery(url->query.value_or("")), canonical_headers, out.SignedHeaders,
                  hex_lower(digest_bytes(sha256(request.body))));
  return out;
}

std::string stringToSign(std::string_view amz_date, const SigningScope& scope,
                         std::string_view canonical_request) {
  const std::string_view date = amz_date.substr(0, 8);
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date, date,
                     scope.Region, scope.Service,
                     hex_lower(digest_bytes(sha256(canonical_request))));
}

// Each step uses the raw bytes of the previous digest as its key, not their hex form. The order of
// date, region, service and terminator is part of the result, and the region and service must
// match those in stringToSign.
std::string signingKey(std::string_view secret_access_key, std::string_view date,
                       const SigningScope& scope) {
  std::string k = digest_bytes(hmac_sha256("AWS4" + std::string(secret_access_key), date));
  k = digest_bytes(hmac_sha256(k, scope.Region));
  k = digest_bytes(hmac_sha256(k, scope.Service));
  return digest_bytes(hmac_sha256(k, "aws4_request"));
}

corvane::Result<void> Sign(httpclient::Request& request, const Credentials& credentials,
                           const SigningScope& scope, std::chrono::system_clock::time_point now) {
  // An old Authorization header must go before canonicalRequest runs, or it would be signed as an
  // ordinary header.
  std::erase_if(request.headers,
                [](const auto& h) { return isSigningHeader(corvane::ascii_lower(h.first)); });
  const std::string amz_date = amzDate(now);
  // Date and token are added before the canonical request is built so that the signature covers
  // them. If the URL then fails to parse, the request keeps these headers but has no
  // Authorization.
  request.headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.SessionToken.empty()) {
    request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  }
  auto canonical = canonicalRequest(request);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string to_sign = stringToSign(amz_date, scope, canonical->Request);
  const std::string key = signingKey(credentials.SecretAccessKey, amz_date.substr(0, 8), scope);
  const std::string signature = hex_lower(digest_bytes(hmac_sha256(key, to_sign)));
  // The scope after the key ID must repeat the one in stringToSign, and SignedHeaders must be the
  // list that was hashed.
  request.headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, "
                  "Signature={}",
                  credentials.AccessKeyID, amz_date.substr(0, 8), scope.Region, scope.Service,
                  canonical->SignedHeaders, signature));
  return {};
}

}  // namespace rerudad::awsconf
