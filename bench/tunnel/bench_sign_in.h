#pragma once
// How a connector's session begins at the bench service: the WebSocket upgrade (the tunnel's
// subprotocol is required; anything else gets 400), then the sign-in as the Corvane service
// does it (HELLO with a fresh nonce, the connector's AUTH checked against the tunnel key, then
// WELCOME, or a refusal). Both run on the accepting thread, on a socket with a read time limit;
// false: the connection is to be dropped.

#include <string>

#include "bench_wire.h"

namespace corvane::bench {

bool accept_upgrade(Wire& w, Inbound& in);
bool sign_in(Wire& w, Inbound& in, const std::string& key);

}  // namespace corvane::bench
