#pragma once
// Test fixture: a scripted HTTPS server (https_fake.py) on loopback with a throw-away CA.
// Routes are set as JSON ({"POST /oauth/token": [{"status": 200, "body": "..."}]}) and may be
// changed while it runs; every request it received can be read back.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::testing {

class FakeHttps {
 public:
  // Starts the server (TLS unless `tls` is false); on failure `ok()` is false and `error()` says
  // why.
  explicit FakeHttps(bool tls = true);
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base_url() const;  // https://127.0.0.1:PORT
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::filesystem::path other_ca_file() const { return dir_ / "other.pem"; }

  void set_routes(const nlohmann::json& routes);
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path dir_;
  bool tls_;
  int pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace corvane::testing
