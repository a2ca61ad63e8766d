#pragma once
// What a tunnel `Manager` is built with; copied by `NewManager` and never changed afterwards.
// The service wiring fills the first group; the second group are seams that tests shorten or
// replace, and their defaults are the production values.

#include <chrono>
#include <memory>
#include <string>

#include "corvane/common/clock.h"
#include "guard/guard.h"
#include "logging/logger.h"
#include "policy/policy.h"
#include "snowauth/credential.h"
#include "tunnel/proxy.h"

namespace rerudad::tunnel {

struct Config {
  std::string Endpoint;                              // the tunnel URL (https, http, wss or ws)
  std::shared_ptr<snowauth::Credential> Credential;  // front-door headers; null means none
  int Slot = 0;
  std::string Key;      // the tunnel key: MAC key and key id, never sent
  std::string Version;  // AUTH's version text
  policy::Ceiling Ceiling;
  std::shared_ptr<const guard::Dialer> Dialer;
  std::chrono::nanoseconds KeepAlive = std::chrono::seconds(20);
  std::chrono::nanoseconds MinRetry = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxRetry = std::chrono::seconds(10);
  std::chrono::nanoseconds RejectedRetry = std::chrono::seconds(30);
  std::chrono::nanoseconds RefusedRetry = std::chrono::seconds(10);
  std::chrono::nanoseconds RefusedMaxRetry = std::chrono::seconds(600);
  // Every line of the session and its routes and streams; a null sink drops them.
  logging::Logger Audit{logging::Format::kJson, nullptr, corvane::system_clock()};

  // The wall clock watched for pauses and the monotonic clock that times sessions. Must outlive
  // the Manager.
  const corvane::Clock* Clock = &corvane::system_clock();
  // An extra trust anchor (PEM) besides the system's; the system's store honours SSL_CERT_FILE.
  std::string CAFile;
  EnvLookup Env = ProcessEnv();  // proxy variables
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(45);
  std::chrono::nanoseconds SignInTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds OpenTimeout = std::chrono::seconds(10);  // OPEN's arrival on a stream
  std::chrono::nanoseconds ApplyWait = std::chrono::seconds(5);
};

}  // namespace rerudad::tunnel
