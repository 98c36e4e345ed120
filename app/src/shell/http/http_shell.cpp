#include "shell/http/http_shell.h"

#include <libsoup/soup.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "shell/loopback.h"

namespace vantor::shell::http {

using orlo::Error;
using orlo::Result;

namespace {

// One WebSocket page. Its unread bytes are what was handed to the
// connection less what the peer's TCP stack acknowledged: libsoup queues
// without a bound, so a page that stops reading would otherwise grow it
// until memory runs out.
class SocketPage final : public PageSink, public std::enable_shared_from_this<SocketPage> {
 public:
  SocketPage(SoupWebsocketConnection* conn, GSocket* socket) : conn_(conn), socket_(socket) {
    g_object_ref(conn_);
    if (socket_ != nullptr) g_object_ref(socket_);
  }
  ~SocketPage() override {
    if (socket_ != nullptr) g_object_unref(socket_);
    g_object_unref(conn_);
  }

  void deliver(const std::string& text) override {
    if (closed_ || soup_websocket_connection_get_state(conn_) != SOUP_WEBSOCKET_STATE_OPEN) return;
    handed_ += text.size() + frame_overhead(text.size());
    if (unread() > kMaxUnreadBytes) {
      cut_off();
      return;
    }
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_websocket_connection_send_message(conn_, SOUP_WEBSOCKET_DATA_TEXT, bytes);
    g_bytes_unref(bytes);
  }

  void cut_off() override {
    if (closed_) return;
    closed_ = true;
    // The close frame would wait behind everything unread: end the stream.
    if (socket_ != nullptr) g_socket_shutdown(socket_, TRUE, TRUE, nullptr);
    soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, nullptr);
  }

  void close_too_large() {
    if (closed_) return;
    closed_ = true;
    soup_websocket_connection_close(conn_, SOUP_WEBSOCKET_CLOSE_TOO_BIG, nullptr);
  }

 private:
  static std::size_t frame_overhead(std::size_t n) { return n < 126 ? 2 : n < 65536 ? 4 : 10; }

  std::size_t unread() const {
    if (socket_ == nullptr) return 0;
    int fd = g_socket_get_fd(socket_);
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    const std::uint64_t acked = info.tcpi_bytes_acked;
    return handed_ > acked ? static_cast<std::size_t>(handed_ - acked) : 0;
  }

  SoupWebsocketConnection* conn_;
  GSocket* socket_;
  std::uint64_t handed_ = 0;
  bool closed_ = false;
};

}  // namespace

struct HttpShell::Server {
  SoupServer* soup = nullptr;
  ServeFile serve;
  std::string policy;  // the entry document's, as a header
  std::string token;
  std::uint16_t port = 0;
  PageHost** host = nullptr;  // the shell's, set after the server
  std::map<SoupWebsocketConnection*, std::pair<PageId, std::shared_ptr<SocketPage>>> pages;

  ~Server() {
    for (auto& [conn, page] : pages) {
      g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }
    pages.clear();
    if (soup != nullptr) {
      soup_server_disconnect(soup);
      g_object_unref(soup);
    }
  }
};

namespace {

using Server = HttpShell::Server;

void set_body(SoupServerMessage* msg, int status, const std::string& type, const std::string& body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), status == 421 ? "Misdirected Request" : nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

bool method_allowed(SoupServerMessage* msg) {
  std::string_view method = soup_server_message_get_method(msg);
  if (method == "GET" || method == "HEAD") return true;
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
  set_body(msg, 405, "text/plain; charset=utf-8", "method not allowed\n");
  return false;
}

bool host_ok(Server* server, SoupServerMessage* msg) {
  const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  return host != nullptr && loopback::host_allowed(host, server->port);
}

// Everything but the bridge: the embedded files.
void on_file(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (!method_allowed(msg)) return;
  // Another name for this address (a rebinding attack's) gets nothing.
  if (!host_ok(server, msg)) {
    set_body(msg, 421, "text/plain; charset=utf-8", "misdirected request\n");
    return;
  }
  FileResponse file = server->serve(path);
  if (file.status != 200) {
    set_body(msg, file.status, "text/plain; charset=utf-8", "not found\n");
    return;
  }
  std::string_view p = path;
  if (p == "/" || p == "/index.html") {
    soup_message_headers_replace(
        soup_server_message_get_response_headers(msg), "Content-Security-Policy", server->policy.c_str());
  }
  set_body(msg, 200, file.content_type, file.body);
}

// Runs before the upgrade: a status set here refuses it.
void on_bridge_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (!method_allowed(msg)) return;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const char* token = query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
  std::string_view why = loopback::refusal(server->token,
                                           token,
                                           soup_message_headers_get_one(headers, "Host"),
                                           soup_message_headers_get_one(headers, "Origin"),
                                           server->port);
  if (!why.empty()) set_body(msg, 403, "text/plain; charset=utf-8", "forbidden\n");
}

void on_page_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
  auto* server = static_cast<Server*>(data);
  auto it = server->pages.find(conn);
  if (it == server->pages.end() || *server->host == nullptr) return;
  if (type != SOUP_WEBSOCKET_DATA_TEXT) {
    it->second.second->close_too_large();
    return;
  }
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
  if ((*server->host)->page_message(it->second.first, std::string_view(bytes, size)) == Received::TooLarge) {
    it->second.second->close_too_large();
  }
}

void on_page_closed(SoupWebsocketConnection* conn, gpointer data) {
  auto* server = static_cast<Server*>(data);
  auto it = server->pages.find(conn);
  if (it == server->pages.end()) return;
  PageId id = it->second.first;
  g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, server);
  server->pages.erase(it);
  if (*server->host != nullptr) (*server->host)->page_closed(id);
}

void on_page_opened(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (*server->host == nullptr) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    return;
  }
  // libsoup closes the connection on a bigger frame or message.
  g_object_set(conn, "max-incoming-payload-size", static_cast<guint64>(kMaxPageMessage), nullptr);
  auto page = std::make_shared<SocketPage>(conn, soup_server_message_get_socket(msg));
  g_signal_connect(conn, "message", G_CALLBACK(on_page_message), server);
  g_signal_connect(conn, "closed", G_CALLBACK(on_page_closed), server);
  // An http page is the main window's own page.
  PageId id = (*server->host)->page_opened("main", true, page);
  server->pages[conn] = {id, page};
}

#ifdef VANTOR_BENCH_ROUTES
// Bench builds only: /bench-echo, behind the bridge's own checks, sends each
// text frame back as it came: the floor of a round trip on this server.
void on_bench_echo_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer) {
  if (type == SOUP_WEBSOCKET_DATA_TEXT) soup_websocket_connection_send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, message);
}

void on_bench_echo_closed(SoupWebsocketConnection* conn, gpointer) { g_object_unref(conn); }

void on_bench_echo_opened(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer) {
  g_object_ref(conn);
  g_signal_connect(conn, "message", G_CALLBACK(on_bench_echo_message), nullptr);
  g_signal_connect(conn, "closed", G_CALLBACK(on_bench_echo_closed), nullptr);
}
#endif

}  // namespace

HttpShell::HttpShell(Options options, glib::MainLoop& loop, glib::Notifier& notifier)
    : options_(std::move(options)), loop_(loop), notifier_(notifier) {}

HttpShell::~HttpShell() {
  server_.reset();
  loopback::remove_launch_url(options_.runtime_dir_fd);
}

Result<std::unique_ptr<HttpShell>> HttpShell::create(Options options, glib::MainLoop& loop, glib::Notifier& notifier) {
  std::unique_ptr<HttpShell> shell(new HttpShell(std::move(options), loop, notifier));
  auto server = std::make_unique<Server>();
  ORLO_TRY(server->token, loopback::make_token());
  server->serve = shell->options_.serve;
  server->policy = shell->options_.entry_policy + "; frame-ancestors 'none'";
  server->host = &shell->host_;
  server->soup = soup_server_new("server-header", nullptr, nullptr);
  soup_server_add_handler(server->soup, nullptr, on_file, server.get(), nullptr);
  soup_server_add_handler(server->soup, "/bridge", on_bridge_request, server.get(), nullptr);
  soup_server_add_websocket_handler(server->soup, "/bridge", nullptr, nullptr, on_page_opened, server.get(), nullptr);
#ifdef VANTOR_BENCH_ROUTES
  soup_server_add_handler(server->soup, "/bench-echo", on_bridge_request, server.get(), nullptr);
  soup_server_add_websocket_handler(
      server->soup, "/bench-echo", nullptr, nullptr, on_bench_echo_opened, nullptr, nullptr);
#endif

  GInetAddress* loopback_address = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback_address, 0);
  g_object_unref(loopback_address);
  GError* error = nullptr;
  gboolean listening = soup_server_listen(server->soup, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!listening) {
    std::string text = error != nullptr ? error->message : "cannot listen";
    if (error != nullptr) g_error_free(error);
    return Error::message(text).context("cannot start the loopback server");
  }
  GSList* listeners = soup_server_get_listeners(server->soup);
  if (listeners != nullptr) {
    GError* addr_error = nullptr;
    GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), &addr_error);
    if (local != nullptr) {
      server->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
    if (addr_error != nullptr) g_error_free(addr_error);
    g_slist_free(listeners);
  }
  if (server->port == 0) return Error::message("cannot start the loopback server: no port");
  shell->port_ = server->port;
  ORLO_CHECK(
      loopback::write_launch_url(shell->options_.runtime_dir_fd, loopback::launch_url(server->port, server->token)));
  shell->server_ = std::move(server);
  return shell;
}

int HttpShell::run() {
  int code = loop_.run();
  server_.reset();
  loopback::remove_launch_url(options_.runtime_dir_fd);
  return code;
}

Result<void> HttpShell::emit(std::string_view name, std::string payload) {
  if (!emitter_) return Error::message("no page is attached");
  return emitter_(name, std::move(payload));
}

Result<void> HttpShell::notify(std::string title, std::string body) { return notifier_.notify(title, body); }

// No tray without a window: the icon is only recorded.
Result<void> HttpShell::create_tray(TrayDefinition) { return orlo::ok(); }

Result<void> HttpShell::set_tray_visible(bool visible) {
  tray_visible_ = visible;
  return orlo::ok();
}

namespace {

// One write, so that the line never interleaves with another thread's.
void trace(std::string_view line) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void HttpShell::show_main_window() {
  ++shows_;
  if (options_.trace_window) trace("vantor: trace: show_main_window\n");
}

void HttpShell::hide_main_window() {
  ++hides_;
  if (options_.trace_window) trace("vantor: trace: hide_main_window\n");
}

Result<void> HttpShell::run_on_main(std::function<void()> fn) {
  if (!loop_.post(std::move(fn))) return Error::message("the main loop has ended");
  return orlo::ok();
}

bool HttpShell::is_main_thread() const { return loop_.is_loop_thread(); }

PanelResult HttpShell::open_panel(bool) { return Error::message("no display available"); }
void HttpShell::start_panel(bool choose_file, std::function<void(PanelResult)> done) { done(open_panel(choose_file)); }

void HttpShell::exit(int code) { loop_.quit(code); }

void HttpShell::restart() {
  if (restarter_) restarter_();
}

}  // namespace vantor::shell::http
