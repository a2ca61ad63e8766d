// fake_corvane_service: the fake Corvane service as a program, scripted by flags. Writes its port
// to --port-file once it listens and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "fake_service.h"

// Exit status is 2 for bad usage, 1 if the service can't start and 0 after a signal.
int main(int argc, char** argv) {
  corvane::fake_service::Script s;
  std::string port_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the argument after the flag by advancing i, so the loop doesn't take the value for
    // a flag. It must be called exactly once per flag that takes a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_corvane_service: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--key")
      s.key = value();
    else if (a == "--cert")
      s.cert = value();
    else if (a == "--cert-key")
      s.cert_key = value();
    else if (a == "--port")
      s.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--port-file")
      port_file = value();
    else if (a == "--report")
      s.report = value();
    else if (a == "--http-status")
      s.http_status = std::stoi(value());
    else if (a == "--subprotocol")
      s.subprotocol = value();
    else if (a == "--no-subprotocol")
      s.subprotocol = "";
    else if (a == "--refuse-hello")
      s.refuse_hello = true;
    else if (a == "--refuse-code")
      s.refuse_code = value();
    else if (a == "--min-proto")
      s.min_proto = std::stoi(value());
    else if (a == "--max-proto")
      s.max_proto = std::stoi(value());
    else if (a == "--bad-mac")
      s.bad_mac = true;
    else if (a == "--text-after-welcome")
      s.text_after_welcome = true;
    else if (a == "--oversized-data")
      s.oversized_data = true;
    else if (a == "--goaway")
      s.goaway = value();
    else if (a == "--close-reason")
      s.close_reason = value();
    else if (a == "--delay-open-ms")
      s.delay_open_ms = std::stoi(value());
    else if (a == "--open-route")
      s.open_route = value();
    else if (a == "--refuse-route") {
      const std::string v = value();
      // Splits at the last equals sign, so a spec may contain one itself: "a=b=busy" gives spec
      // "a=b" and reason "busy".
      const auto eq = v.rfind('=');
      if (eq == std::string::npos) {
        std::cerr << "fake_corvane_service: --refuse-route takes SPEC=REASON\n";
        return 2;
      }
      s.refuse_routes[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      std::cerr << "fake_corvane_service: unknown flag " << a << "\n";
      return 2;
    }
  }
  // The signals must be blocked before start() creates its thread, or one could be delivered there
  // and kill the process instead of waiting for sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask
  corvane::fake_service::Service service(s);
  std::string error;
  if (!service.start(&error)) {
    std::cerr << "fake_corvane_service: " << error << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    // Written under another name and then renamed, so a script polling for the port file never
    // finds it empty or half written. The temporary ofstream is closed at the end of its
    // statement, before the rename.
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << service.port() << "\n";
    std::rename(tmp.c_str(), port_file.c_str());
  }
  int sig = 0;
  // The main thread sleeps here while the service works on its own thread.
  sigwait(&set, &sig);
  service.stop();
  return 0;
}
