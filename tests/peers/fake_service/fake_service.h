#pragma once
// A fake Corvane service for tests: a WebSocket server (plain or TLS) that speaks the tunnel's
// sign-in, runs the multiplexer in the server role, answers declarations and opens streams to
// declared routes. What it does wrong on purpose is set in `Script`; what it saw is written as
// JSON lines to `report` (events "upgrade", "auth", "declare", "listen", "stream").
//
// For each route it holds, with `expose` set, it listens on a loopback port of its own; every
// connection made to that port becomes a tunnel stream with OPEN for the route, piped both ways
// once rerudad answers OPENED. Runs on its own thread; thread-safe to start and stop.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::fake_service {

struct Script {
  std::string key;             // the tunnel key the service expects (MACs)
  std::string cert, cert_key;  // PEM files; empty: plain ws
  std::uint16_t port = 0;      // 0: ephemeral
  std::string report;          // JSON lines; empty: none

  int http_status = 0;                               // answer the upgrade with this status instead
  std::optional<std::string> subprotocol;            // selected; nullopt: the tunnel's, "" none
  bool refuse_hello = false;                         // REFUSED in place of HELLO (with refuse_code)
  std::string refuse_code;                           // REFUSED in place of WELCOME
  int min_proto = 1, max_proto = 1;                  // HELLO's range
  int refused_min_proto = 0, refused_max_proto = 0;  // what a REFUSED names
  bool bad_mac = false;
  bool text_after_welcome = false;
  bool oversized_data = false;
  std::string goaway;        // GOAWAY with this reason after the first answer, then close
  std::string close_reason;  // close with this reason after the first answer
  std::map<std::string, std::string> refuse_routes;  // spec -> reason in DECLARED
  int delay_open_ms = 0;                             // wait before writing OPEN
  bool expose = true;
  std::string open_route;  // OPEN names this spec instead of the exposed one (undeclared tests)
};

class Service {
 public:
  explicit Service(Script script);
  ~Service();
  // Fails with a readable message when the port cannot be bound or TLS files cannot be read.
  bool start(std::string* error);
  void stop();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::fake_service
