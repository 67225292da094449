/*
 * Answers requests under the program's own scheme: the page straight from memory, the health probe
 * by way of a worker thread. The path picks the branch; a probe request is first checked for its
 * asker and method, then a GTask carries it to the thread and back. Each request is finished once,
 * with either an error or a response.
 */
#include "gui/builtin_page.hpp"

#include <cstring>
#include <memory>
#include <string_view>

#include <glib.h>

#include "core/text.hpp"
#include "shell/health_probe.hpp"

namespace kelv::console {

namespace {

constexpr std::string_view kBuiltinOrigin = "kelvmanager://app/";

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  // The error stays owned here, hence the free after the call.
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string_view bytes,
                       const char* content_type, int status) {
  // The bytes are static or live as long as the program: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the references made above; WebKit holds its own for as long as it reads.
  g_object_unref(response);
  g_object_unref(stream);
}

// Whether the request comes from a view that shows the built-in page now.
bool asked_by_builtin_page(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return shown != nullptr && starts_with(std::string_view(shown), kBuiltinOrigin);
}

// Runs on a worker thread, so it leaves the WebKit request alone and only produces the answer. The
// deleter covers an answer that nobody collects from the task.
void probe_in_thread(GTask* task, gpointer, gpointer, GCancellable*) {
  auto* answer = new HealthAnswer(probe_health(kBuiltinHealthUrl));
  g_task_return_pointer(task, answer, [](gpointer data) { delete static_cast<HealthAnswer*>(data); });
}

// Back on the main thread: the page gets the backend's status, or a failed
// load (its fetch rejects) when there was none.
void on_probed(GObject* source, GAsyncResult* result, gpointer) {
  auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
  // Propagating takes ownership from the task, so the answer is freed on both paths below, after
  // its failure text was used.
  std::unique_ptr<HealthAnswer> answer(
      static_cast<HealthAnswer*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
  if (!answer || !answer->answered()) {
    finish_with_error(request, G_IO_ERROR_CONNECTION_REFUSED,
                      answer ? answer->failure.c_str() : "no answer");
    return;
  }
  // The status passes through unchanged: a backend's 503 reaches the page as 503, not as a failed
  // load.
  finish_with_bytes(request, "", "text/plain; charset=utf-8", answer->status);
}

void answer_health(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!asked_by_builtin_page(request) || method == nullptr || std::strcmp(method, "GET") != 0) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
    return;
  }
  // The request is the task's source object, and the reference the task takes keeps it alive while
  // the probe runs.
  GTask* task = g_task_new(request, nullptr, on_probed, nullptr);
  g_task_run_in_thread(task, probe_in_thread);
  g_object_unref(task);
}

void serve_builtin_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const std::string*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Must come before the page test, which would turn "/health" into "not found".
  if (path != nullptr && std::strcmp(path, "/health") == 0) {
    answer_health(request);
    return;
  }
  if (path == nullptr || (std::strcmp(path, "/index.html") != 0 && std::strcmp(path, "/") != 0)) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }
  finish_with_bytes(request, *page, "text/html; charset=utf-8", 200);
}

}  // namespace

void register_builtin_page(WebKitWebContext* context, const std::string& page) {
  // The cast only fits the gpointer parameter; the handler reads the page as const again.
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_builtin_scheme,
                                         const_cast<std::string*>(&page), nullptr);
}

}  // namespace kelv::console
