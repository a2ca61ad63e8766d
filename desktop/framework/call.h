#pragma once
// One IPC call from a page, as the invoke handler receives it after admission. The resolver
// answers the page exactly once, from any thread: later answers are ignored (and reported as
// false), and a call whose every resolver copy is dropped unanswered is rejected with
// "command {} was dropped without an answer", so no page promise waits for ever.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/capabilities.h"
#include "corvane/framework/types.h"

namespace corvane::framework {

class Resolver {
 public:
  using Sink = std::function<void(IpcOutcome)>;
  // `sink` receives the one answer (on the answering thread; it forwards to the main thread).
  Resolver(std::string command, Sink sink);

  // Each answers true when it was the first answer.
  bool resolve(nlohmann::ordered_json value) const;
  bool reject(std::string text) const;
  // A Result: its value, or its error's text.
  bool answer(const Result<nlohmann::json>& r) const;
  bool answer(const Result<nlohmann::ordered_json>& r) const;
  bool answered() const;

 private:
  struct State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
    ~State();
  };
  bool deliver(IpcOutcome outcome) const;
  std::shared_ptr<State> state_;
};

struct Call {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the JSON object of arguments
  std::optional<std::string> bytes;                // a raw payload instead of JSON arguments
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling frame's URL
  Origin origin;
  Resolver resolver;
  App app;
  // Members of `args` whose key the page repeated (JSON pointers into `args`): a parsed value
  // keeps one of them, so readers of fixed records look here to refuse repeats.
  std::vector<std::string> repeated_keys = {};

  // The calling window; fails with "current webview is not a WebviewWindow" when it is gone.
  Result<WebviewWindow> window() const;
};

}  // namespace corvane::framework
