/*
 * Builds the script that gives a page its IPC bridge and handles the text that travels both ways.
 * bridge_script fills the template with the handler name and the token; the page's invoke then
 * posts a JSON string holding the command, arguments, URL and token, which parse_bridge_message
 * turns into an IpcRequest. bridge_reply shapes the outcome that settles the page's promise, and
 * event_delivery_script calls the bridge's __deliver with a callback id from transformCallback.
 * Nothing here keeps state between calls.
 */
#include "corvane/framework/gtk/page_bridge.h"

#include "corvane/framework/repeated_keys.h"

namespace corvane::framework::gtk {
namespace {

// JSON with every non-ASCII character escaped reads the same as a JavaScript literal.
std::string js_literal(const nlohmann::ordered_json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default one would throw from dump.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Built-ins are captured before any page script runs, so a page that replaces JSON.stringify
// or the message port later cannot see the token on its way out. The token lives only in this
// closure: a cross-origin subframe cannot read it, and the bridge is never defined there.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__CORVANE_IPC__")) {
    return;
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers[@HANDLER@];
  if (!port) return;
  var post = port.postMessage.bind(port);
  var stringify = JSON.stringify;
  var P = Promise;
  var token = @TOKEN@;
  var loc = window.location;
  var callbacks = Object.create(null);
  var nextId = 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    callbacks[id] = { fn: fn, once: !!once };
    return id;
  }
  function text(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      var message;
      try {
        message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args,
                              url: loc.href, top: true, token: token });
      } catch (e) {
        reject(text(e));
        return;
      }
      post(message).then(function (reply) {
        if (reply && reply.ok === true) resolve(reply.value);
        else reject(reply && typeof reply.value === "string" ? reply.value : text(reply && reply.value));
      }, function (e) { reject(text(e)); });
    });
  }
  function deliver(handler, event) {
    var entry = callbacks[handler];
    if (!entry) return;
    if (entry.once) delete callbacks[handler];
    try {
      entry.fn(event);
    } catch (e) {
      setTimeout(function () { throw e; });
    }
  }
  var ipc = Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                            __deliver: deliver });
  Object.defineProperty(window, "__CORVANE_IPC__",
                        { value: ipc, writable: false, configurable: false, enumerable: false });
})();
)JS";

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The type is checked before get, which throws on a value that is not a string.
std::string string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s(kBridgeTemplate);
  replace_all(s, "@HANDLER@", js_literal(kBridgeHandler));
  replace_all(s, "@TOKEN@", js_literal(std::string(token)));
  return s;
}

Result<IpcRequest> parse_bridge_message(std::string_view message) {
  // With exceptions off, broken JSON comes back as a discarded value, which the next line tests
  // for.
  auto j = nlohmann::json::parse(message, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("IPC message is not a JSON object");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get<std::string>().empty()) {
    return fail("IPC message names no command");
  }
  IpcRequest r;
  r.command = cmd->get<std::string>();
  // A null `args` counts as a missing one: r.args keeps the value IpcRequest starts with.
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) r.args = *args;
  r.frame_url = string_member(j, "url");
  r.token = string_member(j, "token");
  auto top = j.find("top");
  // Nothing but a JSON true counts: a missing `top`, 1 or "true" reads as a subframe.
  r.top_frame = top != j.end() && top->is_boolean() && top->get<bool>();
  // This reads the raw text because the parsed object holds one value per key: in {"a":1,"a":2}
  // the repetition is gone from `j`.
  r.repeated_keys = repeated_keys(message, "/args");
  return r;
}

nlohmann::ordered_json bridge_reply(const IpcOutcome& outcome) {
  return {{"ok", outcome.ok}, {"value", outcome.value}};
}

std::string event_delivery_script(const EventDelivery& d) {
  nlohmann::ordered_json event = {
      {"event", d.event}, {"id", d.listener_id}, {"payload", d.payload}};
  // Handler 7 gives `ipc.__deliver(7,{"event":...,"id":...,"payload":...})`; the payload goes in
  // as a literal, so quotes inside it cannot end the call.
  return "(function(){var ipc=window.__CORVANE_IPC__;if(ipc&&ipc.__deliver)ipc.__deliver(" +
         std::to_string(d.handler) + "," + js_literal(event) + ");})();";
}

}  // namespace corvane::framework::gtk
