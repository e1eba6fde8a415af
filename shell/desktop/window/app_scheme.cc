/*
 * Answers WebKit's requests for the app scheme from the embedded asset table, and tells app pages
 * from other addresses. Registration ties the handler to a web context; WebKit then calls it for a
 * load, and it checks the host, looks up the path and hands back the bytes as an in-memory stream
 * with status 200. Another host ends in a not-found error instead. The handler keeps no state
 * between requests.
 */
#include "window/app_scheme.h"

#include <cstring>
#include <string>

#include "embedded_assets.h"

namespace tessaryn::shell {

namespace {

void answer_request(WebKitURISchemeRequest* request, gpointer) {
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (!uri || g_strcmp0(g_uri_get_host(uri), "localhost") != 0) {
    g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  tessaryn::ui_assets::Asset asset = tessaryn::ui_assets::lookup(path && *path ? path : "/");

  // The stream owns a copy of the bytes for as long as WebKit reads it.
  auto* body = new std::string(std::move(asset.body));
  // The deleter runs when the last reference to the bytes goes, which can be after this call
  // returns, so the string has to live on the heap.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const gsize size = g_bytes_get_size(bytes);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, answer_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

bool is_app_page(const char* uri) {
  if (!uri) return false;
  const std::string prefix = std::string(kAppOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0 || std::strcmp(uri, kAppOrigin) == 0;
}

}  // namespace tessaryn::shell
