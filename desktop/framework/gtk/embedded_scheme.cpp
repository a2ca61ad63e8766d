/*
 * Answers page requests for the embedded scheme out of memory. Registration hooks the request
 * handler into a web context with the Context as its user data. For each request the handler takes
 * the URL apart, asks the Context's asset function for the path and passes the bytes on. Found
 * pages and refusals leave through the same finishing step, so a 404 carries the same headers as a
 * page.
 */
#include "corvane/framework/gtk/embedded_scheme.h"

#include <string_view>

#include "corvane/framework/embedded_origin.h"

namespace corvane::framework::gtk {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string bytes,
            const std::string& mime) {
  // Read before the move below, after which `bytes` no longer holds the content.
  gsize size = bytes.size();
  auto* heap = new std::string(std::move(bytes));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(heap->data(), static_cast<gssize>(size), [](gpointer) {});
  // The bytes live as long as the stream reads them.
  g_object_set_data_full(G_OBJECT(stream), "corvane-bytes", heap,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kEmbeddedCsp);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response keeps its own reference to the stream; these two calls drop only the references
  // made here.
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request, const std::string& text) {
  finish(request, 404, "Not Found", text, "text/plain");
}

void handle(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const Context*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GError* error = nullptr;
  // The path stays percent-encoded, so the lookup sees `/a%20b.js` as written. Query and fragment
  // are left behind: `/app.js?v=2` looks up `/app.js`.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, &error);
  if (!parsed) {
    g_clear_error(&error);
    return not_found(request, "bad URL");
  }
  // Copied out because g_uri_unref frees the parsed strings; a URL without a host gives an empty
  // one.
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  int port = g_uri_get_port(parsed);
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (host != kEmbeddedHost || port != -1) return not_found(request, "no such origin");
  if (path.empty()) path = "/";
  if (path == "/") path = "/index.html";
  if (!context || !context->assets) return not_found(request, "no embedded pages");
  auto asset = context->assets(path);
  if (!asset) return not_found(request, asset.error().message);
  finish(request, 200, "OK", std::move(asset->bytes),
         asset->mime.empty() ? std::string("application/octet-stream") : asset->mime);
}

}  // namespace

void register_embedded_scheme(WebKitWebContext* web_context, const Context* context) {
  const std::string scheme(kEmbeddedScheme);
  // WebKit gets a bare pointer and no destroy function, so it does not free the Context; `handle`
  // casts it back to const.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), handle,
                                         const_cast<Context*>(context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace corvane::framework::gtk
