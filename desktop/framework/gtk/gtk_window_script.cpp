// eval_with_result: the expression form first, the statement form when the script is no
// expression; answers reach the callback only while the window lives.

#include <cstring>

#include "corvane/framework/gtk/gtk_window.h"
#include "corvane/framework/gtk/script_eval.h"

namespace corvane::framework::gtk {
namespace {

std::string js_error_text(GError* error) {
  std::string text = error ? error->message : "script error";
  return text;
}

// One job is heap-allocated per call and travels through WebKit as the user data pointer. Each
// completion callback takes it back into a unique_ptr, so every return path frees it. The weak
// reference lets a pending job outlast its window without keeping the Life alive.
struct EvalJob {
  std::weak_ptr<GtkNativeWindow::Life> life;
  std::string js;
  std::function<void(ScriptResult)> callback;
  void answer(ScriptResult r) {
    auto l = life.lock();
    if (l && l->alive && callback) callback(std::move(r));
  }
};

// Maps the raw outcome of a statement run to a ScriptResult. The error is examined first, and a
// value that is missing, undefined or without a JSON form reads as undefined.
ScriptResult statement_result(JSCValue* value, GError* error) {
  if (error) {
    // Functions and Promises have no transferable form: a statement script's value of that
    // kind reads as undefined.
    if (std::strstr(error->message, "Unsupported result type")) return ScriptResult::undefined();
    return ScriptResult::thrown(js_error_text(error));
  }
  if (!value || jsc_value_is_undefined(value)) return ScriptResult::undefined();
  char* text = jsc_value_to_json(value, 0);
  if (!text) return ScriptResult::undefined();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the check below
  // turns into undefined.
  auto j = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (j.is_discarded()) return ScriptResult::undefined();
  // An object whose sole key is this marker, holding a string, stands for an exception:
  // {"__corvaneThrown":"boom"} becomes thrown("boom"). With a second key, or a value that is not a
  // string, it passes through as ordinary data.
  if (j.is_object() && j.size() == 1 && j.contains("__corvaneThrown") &&
      j.at("__corvaneThrown").is_string()) {
    return ScriptResult::thrown(j.at("__corvaneThrown").get<std::string>());
  }
  return ScriptResult::of(std::move(j));
}

void statement_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  job->answer(statement_result(value, error));
  if (value) g_object_unref(value);
  g_clear_error(&error);
}

void expression_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (error && std::strstr(error->message, "SyntaxError")) {
    // Not an expression: nothing ran, so the statement form may run it once.
    g_clear_error(&error);
    // The window may have been destroyed while the first attempt was pending, so the script is not
    // started again for it. Returning here frees the job without calling back.
    auto l = job->life.lock();
    if (!l || !l->alive) return;
    std::string script = statement_eval_script(job->js);
    // Ownership of the job moves on to statement_done, so the callback is answered from there and
    // not here.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, statement_done, job.release());
    return;
  }
  if (error) {
    job->answer(ScriptResult::thrown(js_error_text(error)));
  } else if (value && jsc_value_is_string(value)) {
    // JSC returns a newly allocated string, which must be released with g_free once the report has
    // been read.
    char* text = jsc_value_to_string(value);
    job->answer(read_eval_report(text ? text : ""));
    g_free(text);
  } else {
    job->answer(ScriptResult::undefined());
  }
  if (value) g_object_unref(value);
  g_clear_error(&error);
}

}  // namespace

Result<void> GtkNativeWindow::eval_with_result(const std::string& js,
                                               std::function<void(ScriptResult)> callback) {
  // Refused before anything is allocated: the caller gets the error as the return value and the
  // callback is never called.
  if (auto a = alive(); !a) return a;
  // Held as a raw pointer because it must cross a C callback; expression_done is its next owner.
  auto* job = new EvalJob{life_, js, std::move(callback)};
  std::string body = expression_eval_body(js);
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, expression_done, job);
  return {};
}

}  // namespace corvane::framework::gtk
