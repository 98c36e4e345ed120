// The window's reference: a hello window of the same toolkit and size that
// shows the placeholder page's files from a folder on a scheme of its own
// (registered secure and CORS-enabled, as the application's is). It answers
// the page's one call with an empty history, so both pages end in the same
// state, and prints "hello-bench loaded <monotonic seconds>" to stderr when
// the page has finished loading. It runs until it is ended.
//
//   hello-window PAGE_DIR
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "hello";
// Set once in main before the page is loaded, then only read by serve. Request paths begin with a
// slash, so the folder is joined to them without a separator.
std::string page_dir;

// Picks the type by a case-sensitive suffix match. The size test comes first because the
// subtraction would wrap for a path shorter than the suffix: "/app.js" has 7 characters, so ".js"
// is compared with what starts at 4.
std::string_view content_type(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in;
  // A path with ".." anywhere in it, even inside a file name, leaves the stream closed and so gets
  // the same "not found" answer as a missing file.
  if (path.find("..") == std::string::npos) in.open(page_dir + path, std::ios::binary);
  if (!in.is_open()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body is on the heap because WebKit may read the stream after this function has returned.
  // The GBytes owns it and deletes it with its last reference; the unrefs below drop only this
  // function's own.
  auto* body = new std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type(path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The page's call {"id":n,...} answered with an empty history.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  long long id = 0;
  // The id has to be the first member, with no space before it: {"id":7,... gives 7, while text
  // that opens with another member converts nothing and is ignored.
  const bool parsed = std::sscanf(text, "{\"id\":%lld", &id) == 1;
  g_free(text);
  if (!parsed) return;
  // The JSON travels inside a single-quoted script string. Only a number is inserted, so nothing
  // needs escaping.
  std::string script =
      "window.__vantorBridge.deliver('{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":{\"entries\":[]}}');";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view),
                                      script.c_str(),
                                      static_cast<gssize>(script.size()),
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanoseconds are padded to nine digits so that the text reads as a decimal: 12 s and
  // 5000000 ns print as 12.005000000.
  std::fprintf(stderr, "hello-bench loaded %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hello-window PAGE_DIR\n");
    return 2;
  }
  page_dir = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // This name must equal the detail of the "script-message-received" signal connected below, or
  // on_message is never called.
  webkit_user_content_manager_register_script_message_handler(content, "vantor");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Hello");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::vantor", G_CALLBACK(on_message), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Loading comes last, once the scheme, the message handler and the load signal are in place, so
  // no request, call or finish mark is missed.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "hello://app/index.html");
  gtk_main();
  return 0;
}
