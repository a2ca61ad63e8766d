#pragma once
// `dial`: the tunnel's WebSocket upgrade. TCP to the endpoint, or through the HTTP proxy from the
// environment with CONNECT; TLS for wss with the peer's certificate chain and host name verified;
// then the upgrade with the subprotocol "corvane-rerudad.v1" and the credential's headers, all
// within the handshake time-out. Runs on the calling coroutine's executor.
//
// Errors: "tunnel credential: %w"; for an HTTP answer 302, 303, 307, 401 or 403 `rejection`
// (which invalidates the credential); for 400 the wrong-protocol error; a subprotocol other than
// the tunnel's (none included) the wrong-protocol error naming it; anything else
// "websocket: <reason>".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>

#include "corvane/common/error.h"
#include "tunnel/config.h"
#include "wsframe/ws_client.h"

namespace rerudad::tunnel {

// Where dial (and then sign-in) puts the action that aborts it; the Manager calls it on Close.
using AbortSlot = std::function<void()>;

// The TLS settings of every dial: peer verification against the system's trust store (which
// honours SSL_CERT_FILE and SSL_CERT_DIR) plus `ca_file` when given.
corvane::Result<std::shared_ptr<boost::asio::ssl::context>> TlsContext(const std::string& ca_file);

// The error for an upgrade refused with `status`: the credential is invalidated first, and its
// explanation, if any, is added.
corvane::Error rejection(snowauth::Credential* credential, int status);

// The credential's headers, fetched on a thread of its own; `abort` ends the wait at once (the
// exchange then finishes unobserved, holding its own reference to the credential).
boost::asio::awaitable<corvane::Result<snowauth::HeaderSet>> CredentialHeader(
    std::shared_ptr<snowauth::Credential> credential, AbortSlot& abort);

// The WebSocket after the upgrade, holding whatever the service sent right behind its answer.
boost::asio::awaitable<corvane::Result<std::shared_ptr<wsframe::WsClient>>> dial(
    const Config& cfg, boost::asio::ssl::context& tls, AbortSlot& abort);

}  // namespace rerudad::tunnel
