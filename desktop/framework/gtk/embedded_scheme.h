#pragma once
// The embedded origin in WebKit: the scheme `corvane`, registered secure and CORS-enabled,
// served from the Context's assets with their MIME types and a Content-Security-Policy header.
// Only corvane://localhost (no port) serves anything; any other host answers 404. Main thread.

#include <webkit2/webkit2.h>

#include <string>

#include "corvane/framework/context.h"

namespace corvane::framework::gtk {

// The policy every embedded response carries on top of the page's own (it narrows what the
// pages' meta policies already allow and never widens it).
inline constexpr const char* kEmbeddedCsp =
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";

// `context` must outlive `web_context`'s use of the scheme.
void register_embedded_scheme(WebKitWebContext* web_context, const Context* context);

}  // namespace corvane::framework::gtk
