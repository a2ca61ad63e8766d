/*
 * Signs a new WebSocket in to the service with a shared key, proving both ends before the session
 * is used. signIn reads HELLO, answers with AUTH and reads WELCOME, and returns the session id
 * only if WELCOME's MAC matches the one computed here. The exact texts of HELLO and AUTH are
 * inputs to that MAC, so they are kept as they crossed the wire. A message of another type than
 * the step expects goes to refusal, which turns it into an error. One Deadline spans the whole
 * exchange.
 */
#include "tunnel/sign_in.h"

#include <fmt/format.h>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "tunnel/deadline.h"
#include "tunnel/errors.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"
#include "tunnelproto/mac.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;

namespace {

struct Received {
  tunnelproto::SignInMessage message;
  std::string text;  // exactly as received: HELLO's text is a MAC input
};

// Reads one size-limited text message and decodes it. The raw text is returned beside the decoded
// form because encoding the message again might not give the same bytes, and the MAC would then
// differ.
asio::awaitable<corvane::Result<Received>> readSignIn(wsframe::WsClient& ws) {
  auto got = co_await ws.Read(tunnelproto::kMaxSignInMessage);
  if (!got) co_return std::unexpected(got.error().with_context("sign in"));
  if (got->opcode != wsframe::Opcode::kText) {
    co_return std::unexpected(
        tunnelproto::ProtocolError("a binary message before WELCOME").with_context("sign in"));
  }
  Received r;
  r.text.assign(reinterpret_cast<const char*>(got->payload.data()), got->payload.size());
  auto decoded = tunnelproto::DecodeSignIn(r.text);
  if (!decoded) co_return std::unexpected(decoded.error().with_context("sign in"));
  r.message = std::move(*decoded);
  co_return r;
}

}  // namespace

asio::awaitable<corvane::Result<std::string>> signIn(wsframe::WsClient& ws,
                                                     const SignInInputs& in) {
  // On expiry the socket is closed, which is what bounds the reads and the write below; they take
  // no time limit of their own.
  Deadline deadline(ws.get_executor(), in.limit, [&ws] { ws.CloseNow(); });
  auto hello_msg = co_await readSignIn(ws);
  if (!hello_msg) co_return std::unexpected(hello_msg.error());
  const auto* hello = std::get_if<tunnelproto::Hello>(&hello_msg->message);
  if (hello == nullptr) co_return std::unexpected(refusal(hello_msg->message));
  const auto proto = tunnelproto::kProtocolVersion;
  // The one version spoken here must lie inside the offered range, ends included: an offer of 3 to
  // 4 would refuse both 2 and 5.
  if (hello->min_proto > proto || hello->max_proto < proto) {
    co_return std::unexpected(KindError(
        errWrongProtocol,
        fmt::format("Corvane speaks protocol versions {} to {}, this Rerudad speaks {}; upgrade "
                    "the Rerudad or Corvane so they share one",
                    hello->min_proto, hello->max_proto, proto)));
  }
  auto server_nonce = corvane::encoding::hex_decode(hello->server_nonce);
  if (!server_nonce) co_return corvane::fail("hello: invalid hex in server_nonce");
  // The nonce is drawn afresh for each sign-in and goes into both AUTH and the claim below, which
  // ties WELCOME's MAC to this exchange.
  auto client_nonce = corvane::crypto::random_string(tunnelproto::kNonceSize);
  if (!client_nonce) co_return std::unexpected(client_nonce.error());
  const std::string key_id = tunnelproto::KeyID(in.key);
  auto auth = tunnelproto::NewAuth(in.key, *server_nonce, hello_msg->text, in.slot, 0, key_id,
                                   *client_nonce, proto, in.version);
  if (!auth) co_return std::unexpected(auth.error().with_context("sign in"));
  // These bytes are both sent and fed to ServerMAC, so the message is encoded once.
  auto auth_text = tunnelproto::EncodeJSON(*auth);
  if (!auth_text) co_return std::unexpected(auth_text.error().with_context("sign in"));
  const std::span<const std::uint8_t> auth_message[] = {
      {reinterpret_cast<const std::uint8_t*>(auth_text->data()), auth_text->size()}};
  if (auto sent = co_await ws.Write(wsframe::Opcode::kText, auth_message); !sent) {
    co_return std::unexpected(sent.error().with_context("send auth"));
  }

  auto welcome_msg = co_await readSignIn(ws);
  if (!welcome_msg) co_return std::unexpected(welcome_msg.error());
  const auto* welcome = std::get_if<tunnelproto::Welcome>(&welcome_msg->message);
  if (welcome == nullptr) co_return std::unexpected(refusal(welcome_msg->message));
  // The claim joins what this side sent with what WELCOME states. A session id or lane limit that
  // differs from what the service signed therefore fails the comparison below.
  tunnelproto::Claim claim;
  claim.slot = in.slot;
  claim.lane = 0;
  claim.key_id = key_id;
  claim.client_nonce = *client_nonce;
  claim.proto = proto;
  claim.version = in.version;
  claim.session_id = welcome->session_id;
  claim.max_lanes = welcome->max_lanes;
  auto expected = tunnelproto::ServerMAC(in.key, *server_nonce, hello_msg->text, *auth_text, claim);
  if (!expected) co_return std::unexpected(expected.error().with_context("sign in"));
  // Nothing from WELCOME is handed to the caller before this check passes.
  if (!tunnelproto::MACsMatch(*expected, welcome->mac)) {
    co_return std::unexpected(
        KindError(errEndpointUnproven,
                  "its WELCOME carries a MAC this Rerudad's key did not make; check "
                  "CORVANE_ENDPOINT is your Corvane"));
  }
  // The socket outlives this call, so the timer must be stopped or it would close a working
  // session.
  deadline.Disarm();
  co_return welcome->session_id;
}

// Turns a message that was not the expected one into an error. A record other than Refused, such
// as a second HELLO in place of WELCOME, is a protocol error; a Refused is sorted by its code so
// that callers can tell a key problem from a version or feature mismatch.
corvane::Error refusal(const tunnelproto::SignInMessage& message) {
  const auto* refused = std::get_if<tunnelproto::Refused>(&message);
  if (refused == nullptr) {
    return tunnelproto::ProtocolError(
               fmt::format("unexpected {}", tunnelproto::RecordName(message)))
        .with_context("sign in");
  }
  const std::string& code = refused->code;
  if (code == "key_refused" || code == "unknown_slot") {
    return KindError(errKeyRefused, "sign-in refused: " + code);
  }
  if (code == "unsupported_version") {
    return KindError(
        errWrongProtocol,
        fmt::format("sign-in refused: Corvane accepts protocol versions {} to {}, this Rerudad "
                    "speaks {}",
                    refused->min_proto, refused->max_proto, tunnelproto::kProtocolVersion));
  }
  if (code == "unsupported_lane" || code == "rerudads_off") {
    return KindError(errWrongProtocol, "sign-in refused: " + code);
  }
  // An unlisted code still reaches the caller in the text, but without one of the error kinds used
  // above.
  return corvane::Error("sign-in refused: " + code);
}

}  // namespace rerudad::tunnel
