/*
 * Performs the client's half of the HTTP upgrade that opens a WebSocket over a ByteStream. A GET
 * request carries a fresh random key, the answer's header is parsed as it arrives, and a 101
 * answer is accepted only if its upgrade fields and the hash of that key match. Another status is
 * returned as an ordinary answer, so callers must look at it. Bytes read past the header stay in
 * the caller's buffer and belong to the WebSocket reader that follows.
 */
#include "wsframe/ws_handshake.h"

#include <openssl/evp.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kReadChunk = 4096;

corvane::Error handshakeError(std::string_view reason) {
  return corvane::Error("websocket: handshake: " + std::string(reason));
}

// True when the comma-separated header value lists `token`, in any case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // For "keep-alive, Upgrade" the first item does not match, 11 characters are dropped, and the
    // trimmed "Upgrade" does. Without a comma, substr takes the whole rest.
    const auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Hashes the key text as sent, not the bytes it encodes. SHA-1 fills 20 bytes of the larger digest
// array, giving 28 base64 characters.
std::string AcceptFor(std::string_view key) {
  const std::string input = std::string(key) + std::string(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return corvane::encoding::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

asio::awaitable<corvane::Result<UpgradeResponse>> ClientHandshake(ByteStream& stream,
                                                                  const UpgradeRequest& request,
                                                                  beast::flat_buffer& buffer) {
  auto nonce = corvane::crypto::random_string(16);
  if (!nonce) co_return std::unexpected(nonce.error().with_context("websocket: handshake"));
  const std::string key = corvane::encoding::base64_encode(*nonce);

  http::request<http::empty_body> req(http::verb::get, request.target, 11);
  req.set(http::field::host, request.host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, "rerudad");
  req.set(http::field::sec_websocket_protocol, request.protocol);
  // set replaces a field of the same name, so an entry here overrides one set above.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  std::ostringstream out;
  out << req;
  const std::string text = out.str();
  const asio::const_buffer request_bytes[] = {asio::buffer(text)};
  if (auto ec = co_await stream.write(request_bytes))
    co_return std::unexpected(handshakeError(ec.message()));

  http::response_parser<http::empty_body> parser;
  parser.eager(false);  // stop at the end of the header: what follows is WebSocket data
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more)
        co_return std::unexpected(handshakeError(ec.message()));
      if (parser.is_header_done()) break;
      // With nothing used, the parser needs a longer piece; the bytes stay in the buffer and the
      // next read adds to them.
      if (used > 0) continue;
    }
    auto space = buffer.prepare(kReadChunk);
    auto got = co_await stream.read_some(space);
    if (got.ec) co_return std::unexpected(handshakeError(got.ec.message()));
    buffer.commit(got.n);
  }

  const auto& res = parser.get();
  UpgradeResponse answer;
  answer.status = static_cast<int>(res.result_int());
  answer.reason = std::string(res.reason());
  answer.protocol = std::string(res[http::field::sec_websocket_protocol]);
  // Comes before the upgrade checks, since a refusal such as 403 need not carry those fields.
  if (answer.status != 101) co_return answer;
  if (!hasToken(res[http::field::upgrade], "websocket")) {
    co_return std::unexpected(handshakeError("the answer does not upgrade to websocket"));
  }
  if (!hasToken(res[http::field::connection], "upgrade")) {
    co_return std::unexpected(handshakeError("the answer's Connection header lacks upgrade"));
  }
  // An exact comparison, as base64 is case-sensitive. An absent field reads as empty and fails
  // too.
  if (res[http::field::sec_websocket_accept] != AcceptFor(key)) {
    co_return std::unexpected(handshakeError("bad Sec-WebSocket-Accept"));
  }
  co_return answer;
}

}  // namespace rerudad::wsframe
