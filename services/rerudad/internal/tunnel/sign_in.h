#pragma once
// `signIn`: the sign-in exchange on a fresh WebSocket (HELLO, AUTH, WELCOME or REFUSED), within
// one 30-second limit and a 4096-byte message limit. Returns WELCOME's session id. Runs on the
// WebSocket's executor; the caller closes the connection on failure.
//
// `refusal` maps what came in place of HELLO or WELCOME to the session error: a REFUSED by its
// code (key_refused and unknown_slot: errKeyRefused; unsupported_version, unsupported_lane and
// rerudads_off: errWrongProtocol; any other code: a plain error), anything else a protocol error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "corvane/common/error.h"
#include "tunnelproto/sign_in.h"
#include "wsframe/ws_client.h"

namespace rerudad::tunnel {

struct SignInInputs {
  std::string key;
  int slot = 0;
  std::string version;
  std::chrono::nanoseconds limit = std::chrono::seconds(30);
};

corvane::Error refusal(const tunnelproto::SignInMessage& message);

boost::asio::awaitable<corvane::Result<std::string>> signIn(wsframe::WsClient& ws,
                                                            const SignInInputs& in);

}  // namespace rerudad::tunnel
