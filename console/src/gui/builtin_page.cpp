#include "gui/builtin_page.hpp"

#include <cstring>

namespace kelv::console {

namespace {

void serve_builtin_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const std::string*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == nullptr || (std::strcmp(path, "/index.html") != 0 && std::strcmp(path, "/") != 0)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The page is static and lives as long as the program: no copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page->data(), static_cast<gssize>(page->size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_builtin_page(WebKitWebContext* context, const std::string& page) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_builtin_page,
                                         const_cast<std::string*>(&page), nullptr);
}

}  // namespace kelv::console
