/*
 * Delivers a command's outcome to its sink once, whichever copy of the Resolver answers first.
 * Copies share one State: its atomic flag picks the winner, and its destructor rejects a command
 * nobody answered.
 */
#include "corvane/framework/call.h"

#include "corvane/framework/app_core.h"
#include "corvane/framework/webview_window.h"

namespace corvane::framework {

Resolver::Resolver(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Resolver::State::~State() {
  if (!answered.exchange(true) && sink) {
    sink({false, "command " + command + " was dropped without an answer"});
  }
}

bool Resolver::deliver(IpcOutcome outcome) const {
  // After resolve(1), a reject returns false and its text is discarded; the sink got 1.
  if (state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(outcome));
  return true;
}

bool Resolver::resolve(nlohmann::ordered_json value) const {
  return deliver({true, std::move(value)});
}

bool Resolver::reject(std::string text) const { return deliver({false, std::move(text)}); }

bool Resolver::answer(const Result<nlohmann::json>& r) const {
  return r ? resolve(*r) : reject(r.error().message);
}

bool Resolver::answer(const Result<nlohmann::ordered_json>& r) const {
  return r ? resolve(*r) : reject(r.error().message);
}

bool Resolver::answered() const { return state_->answered.load(); }

Result<WebviewWindow> Call::window() const {
  // Looked up by label on each call, so a window that has since gone gives the error.
  if (auto w = get_webview_window(app, window_label)) return *w;
  return fail("current webview is not a WebviewWindow");
}

}  // namespace corvane::framework
