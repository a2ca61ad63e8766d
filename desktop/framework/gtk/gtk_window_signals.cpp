// The web view's and the toplevel's signals, each handed to the window's host.

#include <cstring>

#include "corvane/common/ascii.h"
#include "corvane/framework/gtk/gtk_window.h"
#include "corvane/framework/gtk/key_translation.h"
#include "corvane/framework/gtk/page_bridge.h"

namespace corvane::framework::gtk {
namespace {

// Schemes a frame can load: their navigations are judged once the main frame's response is
// known, which is the only point where WebKit tells a main-frame load from a subframe's.
bool loadable_scheme(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return true;
  const std::string scheme = ascii_lower(std::string_view(uri).substr(0, colon));
  for (const char* s :
       {"http", "https", "corvane", "about", "data", "blob", "file", "javascript"}) {
    if (scheme == s) return true;
  }
  return false;
}

std::optional<PermissionKind> permission_kind(WebKitPermissionRequest* request,
                                              std::vector<PermissionKind>& kinds) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media)) {
      kinds.push_back(PermissionKind::Microphone);
    }
    if (webkit_user_media_permission_is_for_video_device(media)) {
      kinds.push_back(PermissionKind::Camera);
    }
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Geolocation);
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::Notifications);
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kinds.push_back(PermissionKind::ClipboardRead);
  }
  if (kinds.empty()) kinds.push_back(PermissionKind::Other);
  return kinds.front();
}

}  // namespace

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    // A link of a scheme no frame can show (mailto:, the program's own ...) never reaches a
    // response, so it is judged here.
    if (loadable_scheme(url)) return FALSE;
    if (!self->host_->on_navigation(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!self->host_->on_navigation(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri && *uri ? uri : "about:blank";
  // The core makes the window, which loads the URL itself (see create); the page's
  // window.open therefore answers null.
  (void)self->host_->on_new_window(url, NewWindowFeatures{});
  return nullptr;
}

void GtkNativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  // Started is reported once the new document commits: a navigation refused before then
  // leaves the current page, and its listeners, in place.
  if (event == WEBKIT_LOAD_STARTED) {
    self->committed_ = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->committed_ = true;
    self->host_->on_page_load(url, PageLoadEvent::Started);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    bool report = self->committed_;
    self->committed_ = false;
    if (report) self->host_->on_page_load(url, PageLoadEvent::Finished);
  }
}

gboolean GtkNativeWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  std::vector<PermissionKind> kinds;
  permission_kind(request, kinds);
  bool any_default = false;
  for (PermissionKind k : kinds) {
    switch (self->host_->on_permission_request(k)) {
      case PermissionDecision::Deny:
        webkit_permission_request_deny(request);
        return TRUE;
      case PermissionDecision::Default:
        any_default = true;
        break;
      case PermissionDecision::Allow:
        break;
    }
  }
  if (any_default) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

void GtkNativeWindow::on_title(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  const char* title = webkit_web_view_get_title(self->view_);
  self->host_->on_title_changed(title ? title : "");
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The core decides, and destroys the window when it closes.
  static_cast<GtkNativeWindow*>(data)->host_->on_close_requested();
  return TRUE;
}

void GtkNativeWindow::on_active(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  self->host_->on_focus_changed(gtk_window_is_active(self->window_));
}

gboolean GtkNativeWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  for (const KeyPress& press : key_press_candidates(event->keyval, event->state)) {
    if (self->host_->on_key_press(press)) return TRUE;
  }
  return FALSE;
}

gboolean GtkNativeWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkNativeWindow*>(data);
  // The reply stays alive until the one answer; dropping it unanswered makes WebKit reject
  // the page's promise. Answers are built in the runtime's own script context, which outlives
  // every window (the message's context is WebKit's and may be gone by the time of a late
  // answer).
  // Made in place and never copied: a copy's destructor would drop a reference it never took,
  // and WebKit would answer the page with undefined before a late answer arrives.
  struct Pending {
    explicit Pending(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { webkit_script_message_reply_unref(reply); }
    WebKitScriptMessageReply* reply;
  };
  auto pending = std::make_shared<Pending>(reply);
  NativeParent* rt = &self->rt_;
  IpcReply answer = [pending, rt](IpcOutcome outcome) {
    std::string text =
        bridge_reply(outcome).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(rt->reply_context(), text.c_str());
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
  };
  Result<IpcRequest> request = fail("IPC message is not a string");
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    request = parse_bridge_message(text ? text : "");
    g_free(text);
  }
  if (!request) {
    answer({false, request.error().message});
    return TRUE;
  }
  self->host_->on_ipc(std::move(*request), std::move(answer));
  return TRUE;
}

}  // namespace corvane::framework::gtk
