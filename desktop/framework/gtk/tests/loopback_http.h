#pragma once
// A tiny HTTP/1.0 server on 127.0.0.1 for window tests: serves fixed pages by path (404 for the
// rest) on a thread of its own and records every path asked for. Stops when destroyed.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::framework::gtk::testing {

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::map<std::string, std::string> pages);
  ~LoopbackHttp();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<std::string> requested() const;

 private:
  void serve();
  std::map<std::string, std::string> pages_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace corvane::framework::gtk::testing
