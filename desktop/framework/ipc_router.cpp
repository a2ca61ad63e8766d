/*
 * Takes one call from a page through a fixed row of checks, then either answers it here or passes
 * it to the app's invoke handler. The frame comes first, then the token, then the capabilities for
 * the caller's origin, and only then is the command name matched. Event listening and two window
 * commands are served here. Answers travel through a Resolver whose sink brings the reply to the
 * main thread, so a command may be answered later and from another thread.
 */
#include <cstdint>

#include "corvane/common/crypto.h"
#include "corvane/framework/app.h"
#include "corvane/framework/app_core.h"
#include "corvane/framework/call.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/event_registry.h"
#include "corvane/framework/window_core.h"

namespace corvane::framework::detail {
namespace {

using nlohmann::json;

// Shared by both places in route_ipc that find no taker, so a page sees the same text either way.
std::string not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// The object and key checks come first because at() throws without them. A null value is present
// but not a string, so it gets the second message; an empty string passes.
Result<std::string> string_arg(const json& args, const char* key, std::string_view command) {
  if (!args.is_object() || !args.contains(key)) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: command " + std::string(command) + " missing required key " + key);
  }
  const json& v = args.at(key);
  if (!v.is_string()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: expected a string");
  }
  return v.get<std::string>();
}

Result<std::uint64_t> id_arg(const json& args, const char* key, std::string_view command) {
  if (!args.is_object() || !args.contains(key)) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: command " + std::string(command) + " missing required key " + key);
  }
  const json& v = args.at(key);
  // nlohmann::json keeps signed and unsigned integers as separate kinds, so a non-negative number
  // stored as signed needs the second test. 7 passes in either form; -1 is refused, where
  // converting it would wrap to 18446744073709551615; 7.0 is refused as a floating-point value.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: expected a non-negative integer");
  }
  return v.get<std::uint64_t>();
}

// The listener's target: "Any" (or none given) matches every window; otherwise a label, given
// as {"kind": ..., "label": ...} or as a plain string.
Result<std::optional<std::string>> target_arg(const json& args) {
  if (!args.contains("target") || args.at("target").is_null()) return std::nullopt;
  const json& t = args.at("target");
  if (t.is_string()) {
    if (t.get<std::string>() == "Any") return std::nullopt;
    return std::optional<std::string>(t.get<std::string>());
  }
  // {"kind":"Window","label":"main"} gives main, {"kind":"Any","label":"main"} gives no filter,
  // and {"label":"main"} fails for want of a kind.
  if (t.is_object() && t.contains("kind") && t.at("kind").is_string()) {
    if (t.at("kind").get<std::string>() == "Any") return std::nullopt;
    if (t.contains("label") && t.at("label").is_string()) {
      return std::optional<std::string>(t.at("label").get<std::string>());
    }
  }
  return fail("invalid args `target` for command `plugin:event|listen`: expected Any or a label");
}

// Rejects at the first bad argument, so nothing is registered unless all three hold. The listener
// goes in under the calling window's label, which unlisten passes too.
void listen(AppCore& app, WindowCore& w, const json& args, const Resolver& r) {
  auto event = string_arg(args, "event", "plugin:event|listen");
  if (!event) return (void)r.reject(event.error().message);
  if (!is_valid_event_name(*event)) return (void)r.reject("invalid event name " + *event);
  auto handler = id_arg(args, "handler", "plugin:event|listen");
  if (!handler) return (void)r.reject(handler.error().message);
  auto target = target_arg(args);
  if (!target) return (void)r.reject(target.error().message);
  r.resolve(app.events().listen(w.label, *event, *target, *handler));
}

// Resolves with null without looking at any outcome of the registry call, so the page is not told
// whether a listener was found.
void unlisten(AppCore& app, WindowCore& w, const json& args, const Resolver& r) {
  auto event = string_arg(args, "event", "plugin:event|unlisten");
  if (!event) return (void)r.reject(event.error().message);
  auto id = id_arg(args, "eventId", "plugin:event|unlisten");
  if (!id) return (void)r.reject(id.error().message);
  app.events().unlisten(w.label, *event, *id);
  r.resolve(nullptr);
}

}  // namespace

void route_ipc(AppCore& app, WindowCore& window, IpcRequest request, IpcReply reply) {
  // Answers reach the page on the main thread, whichever thread resolves.
  std::weak_ptr<AppCore> weak = app.shared_from_this();
  // The weak pointer keeps a late answer from holding the app alive; once the app is gone the
  // outcome is dropped and reply is not called. On the main thread reply runs at once, possibly
  // before route_ipc returns.
  auto sink = [weak, reply](IpcOutcome outcome) {
    auto core = weak.lock();
    if (!core) return;
    if (core->runtime().is_main_thread()) {
      reply(std::move(outcome));
    } else {
      (void)core->post([reply, outcome = std::move(outcome)] { reply(outcome); });
    }
  };
  Resolver resolver(request.command, sink);
  // Only the top frame's own bridge speaks for the page: a subframe (of any origin) or a
  // script that lacks the web view's token is refused before the command is even looked up.
  if (!request.top_frame) {
    resolver.reject("IPC calls from subframes are refused");
    return;
  }
  // The comparison takes the same time wherever the first difference lies, so timing does not show
  // how much of a token matched.
  if (!crypto::constant_time_equal(request.token, window.token)) {
    resolver.reject("IPC call refused: invalid or missing token");
    return;
  }
  Origin origin =
      is_embedded_url(request.frame_url) ? Origin::local() : Origin::remote(request.frame_url);
  const std::string& cmd = request.command;
  // Runs before any command is matched, so the built-in commands need a grant as well, and an
  // unknown command without one gets the refusal text, not "not found".
  if (!app.context().capabilities.admits(cmd, window.label, window.label, origin)) {
    resolver.reject(acl_refusal_text(cmd));
    return;
  }
  if (cmd == "plugin:event|listen") return listen(app, window, request.args, resolver);
  if (cmd == "plugin:event|unlisten") return unlisten(app, window, request.args, resolver);
  if (cmd == "plugin:window|start_dragging" || cmd == "plugin:window|internal_toggle_maximize") {
    // native can be null, and both calls below dereference it.
    if (!window.native) return (void)resolver.reject(window.closed_text());
    auto r = cmd == "plugin:window|start_dragging" ? window.native->start_dragging()
                                                   : window.native->toggle_maximize();
    if (r) {
      resolver.resolve(nullptr);
    } else {
      resolver.reject(r.error().message);
    }
    return;
  }
  // A plugin: name that matched no built-in command stops here and is not offered to the app's
  // handler.
  if (cmd.starts_with("plugin:") || !app.invoke_handler) {
    resolver.reject(not_found(cmd));
    return;
  }
  // cmd refers to request.command, which stays unmoved while args, bytes and repeated_keys are
  // moved out, because the line after the handler still reads it.
  Call call{cmd,
            std::move(request.args),
            std::move(request.bytes),
            window.label,
            window.label,
            request.frame_url,
            origin,
            resolver,
            App(app.shared_from_this()),
            std::move(request.repeated_keys)};
  // false means the handler does not know the command. After true nothing is sent from here, so
  // the answer has to come through the call's resolver.
  if (!app.invoke_handler(std::move(call))) resolver.reject(not_found(cmd));
}

}  // namespace corvane::framework::detail
