/*
 * Server side of a connector's sign-in, in two steps on one connection: `accept_upgrade` answers
 * the HTTP upgrade, then `sign_in` trades hello, auth and welcome as JSON text messages. Both read
 * through the same `Inbound`, so bytes that arrive early wait there for the next step. A false
 * result from either means there is no session to carry on with.
 */
#include "bench_sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/mac.h"
#include "tunnelproto/sign_in.h"
#include "wsframe/ws_handshake.h"

namespace corvane::bench {

namespace tp = rerudad::tunnelproto;
namespace ws = rerudad::wsframe;

namespace {

bool send_iov(Wire& w, std::string_view bytes) {
  iovec v{const_cast<char*>(bytes.data()), bytes.size()};
  return w.write_all(&v, 1);
}

}  // namespace

bool accept_upgrade(Wire& w, Inbound& in) {
  std::string_view head;
  for (;;) {
    // The view is taken anew each round because `fill` may move the buffer. A head still
    // unfinished past 16384 bytes ends the attempt.
    head = std::string_view(reinterpret_cast<char*>(in.data()), in.size());
    if (head.find("\r\n\r\n") != std::string_view::npos) break;
    if (in.size() > 16384 || in.fill(w) <= 0) return false;
  }
  const auto head_end = head.find("\r\n\r\n") + 4;
  std::string key;
  bool protocol = false;
  std::size_t pos = head.find("\r\n") + 2;
  // The bound is where the blank line starts. For a 14-byte request line and one header "A: b",
  // `pos` starts at 16 and `head_end` is 24; after that header `pos` is 22 and the loop stops.
  while (pos < head_end - 2) {
    const auto eol = head.find("\r\n", pos);
    const auto line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // HTTP header names are case-insensitive.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "sec-websocket-key") key = std::string(value);
    if (name == "sec-websocket-protocol" && value.find(tp::kProtocolName) != value.npos) {
      protocol = true;
    }
  }
  // Consumes the head alone; what follows it belongs to the first ws message.
  in.begin += head_end;
  if (key.empty() || !protocol) {
    const std::string no = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    send_iov(w, no);
    return false;
  }
  const std::string yes = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: {}\r\n\r\n",
      ws::AcceptFor(key), tp::kProtocolName);
  return send_iov(w, yes);
}

bool sign_in(Wire& w, Inbound& in, const std::string& key) {
  const auto nonce = corvane::crypto::random_string(tp::kNonceSize);
  if (!nonce) return false;
  tp::Hello hello;
  hello.max_lanes = 1;
  hello.min_proto = hello.max_proto = 1;
  hello.ping_s = 20;
  hello.server_nonce = corvane::encoding::hex_lower(*nonce);
  // Kept as the exact text sent, because both MACs cover it; encoding it again could give other
  // bytes.
  const std::string hello_text = *tp::EncodeJSON(hello);
  if (!send_iov(w, ws_message(ws::Opcode::kText, hello_text))) return false;
  const auto auth_text = read_text(w, in);
  if (!auth_text) return false;
  const auto decoded = tp::DecodeSignIn(*auth_text);
  if (!decoded || !std::holds_alternative<tp::Auth>(*decoded)) return false;
  const auto& auth = std::get<tp::Auth>(*decoded);
  const auto client_nonce = corvane::encoding::hex_decode(auth.client_nonce);
  const auto mac = tp::AuthMAC(key, *nonce, hello_text, auth.slot, auth.lane, auth.key_id,
                               client_nonce.value_or(""), auth.proto, auth.version);
  // A bad nonce, MAC or key id gets the same refusal, so the answer doesn't tell which check
  // failed.
  if (!client_nonce || !mac || !tp::MACsMatch(*mac, auth.mac) || auth.key_id != tp::KeyID(key)) {
    send_iov(w, ws_message(ws::Opcode::kText, *tp::EncodeJSON(tp::Refused{"key_refused", 1, 1})));
    return false;
  }
  tp::Welcome welcome;
  welcome.max_lanes = 1;
  welcome.session_id = corvane::encoding::hex_lower(*corvane::crypto::random_string(8));
  // Repeats the connector's own claims with the session id and lane limit added, so the welcome's
  // MAC binds them together.
  const tp::Claim claim{auth.slot,  auth.lane,    auth.key_id,        *client_nonce,
                        auth.proto, auth.version, welcome.session_id, welcome.max_lanes};
  welcome.mac = *tp::ServerMAC(key, *nonce, hello_text, *auth_text, claim);
  return send_iov(w, ws_message(ws::Opcode::kText, *tp::EncodeJSON(welcome)));
}

}  // namespace corvane::bench
