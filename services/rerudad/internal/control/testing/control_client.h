#pragma once
// A control API client for tests and the benchmark: sends one request over a kept-alive loopback
// connection with a fresh challenge and the request MAC, reads the answer and checks its proof
// the way the Corvane service does. Each `Call` may override any part of the request to build
// the failures the server must refuse. Not thread-safe: one client per thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "corvane/common/error.h"

namespace rerudad::control::testing {

struct Call {
  std::string method = "GET";
  std::string target = "/health";
  std::string body;
  std::optional<std::string> host;          // default "127.0.0.1:<port>"
  std::optional<std::string> content_type;  // default application/json on POST
  std::optional<std::string> challenge;     // default: 32 fresh random bytes as hex
  std::optional<std::string> mac;           // default: the right MAC; "" sends none
  std::map<std::string, std::string> extra_headers;
};

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::optional<std::string> proof;
  bool proof_ok = false;  // the proof matches this request and answer under the key
  std::string challenge;  // the challenge sent
};

class ControlClient {
 public:
  ControlClient(std::uint16_t port, std::string key);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  corvane::Result<Reply> Send(const Call& call);

 private:
  corvane::Result<void> connect();
  std::uint16_t port_;
  std::string key_;
  struct Impl;
  Impl* impl_ = nullptr;
};

std::string RandomChallenge();

}  // namespace rerudad::control::testing
