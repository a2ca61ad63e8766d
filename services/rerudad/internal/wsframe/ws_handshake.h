#pragma once
// The client's WebSocket opening handshake over a ByteStream: sends the HTTP/1.1 upgrade request
// (Host, target, a fresh Sec-WebSocket-Key, version 13, User-Agent "rerudad", the requested
// subprotocol, then the extra headers) and reads the answer into `buffer`. Bytes after the
// answer, the server's first messages perhaps, stay in `buffer` for the connection.
//
// An answer other than 101 is returned as is (status and reason) for the caller to judge. A 101
// whose Upgrade, Connection or Sec-WebSocket-Accept is wrong, a transport error or an answer
// that is not HTTP: "websocket: handshake: <reason>".

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/error.h"
#include "wsframe/byte_stream.h"

namespace rerudad::wsframe {

struct UpgradeRequest {
  std::string host;  // the Host header
  std::string target;
  std::string protocol;  // the requested subprotocol
  std::vector<std::pair<std::string, std::string>> headers;
};

struct UpgradeResponse {
  int status = 0;
  std::string reason;
  std::string protocol;  // the selected subprotocol, empty when none
};

// base64(SHA-1(key + the protocol's GUID)): what the server must answer for `key`.
std::string AcceptFor(std::string_view key);

boost::asio::awaitable<corvane::Result<UpgradeResponse>> ClientHandshake(
    ByteStream& stream, const UpgradeRequest& request, boost::beast::flat_buffer& buffer);

}  // namespace rerudad::wsframe
