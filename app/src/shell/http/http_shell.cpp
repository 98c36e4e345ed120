#include "shell/http/http_shell.h"

#include <libsoup/soup.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>

#include "shell/http/bounded_stream.h"
#include "shell/loopback.h"

namespace vantor::shell::http {

using orlo::Error;
using orlo::Result;

namespace {

// How long accepting waits after a failure that freed nothing.
constexpr guint kAcceptRetryMs = 100;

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

// A connection accepted but not (yet) the page's bridge. The connection
// object is libsoup's to keep; a weak reference says when it is gone.
struct Pending {
  HttpShell::Server* server = nullptr;
  std::uint64_t order = 0;              // accept order: the oldest has the lowest
  GSocketConnection* stream = nullptr;  // not owned
  GSocket* socket = nullptr;            // the stream's
  GSocketAddress* remote = nullptr;     // owned; libsoup hands the same object back
  GSource* deadline = nullptr;          // owned
};

void on_stream_gone(gpointer data, GObject*);
gboolean on_deadline(gpointer data);
gboolean on_incoming(GSocket*, GIOCondition, gpointer data);
gboolean on_resume(gpointer data);

}  // namespace

// Accepting is ours, not libsoup's: its listener stops for good on the first
// failed accept (EMFILE), and it cannot close a connection that never sends
// a request. Each connection goes to libsoup as a stream; until it becomes
// the page's bridge it is pending: capped, and closed at its deadline.
struct HttpShell::Server {
  SoupServer* soup = nullptr;
  GMainContext* context = nullptr;  // the loop's, where every source goes
  GSocket* listener = nullptr;
  GSource* accepting = nullptr;  // the listener's watch; null while paused
  GSource* resume = nullptr;     // ends a pause
  ServeFile serve;
  std::string policy;  // the entry document's, as a header
  std::string token;
  std::uint16_t port = 0;
  PageHost** host = nullptr;  // the shell's, set after the server
  std::map<SoupWebsocketConnection*, std::pair<PageId, std::shared_ptr<SocketPage>>> pages;
  std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
  std::uint64_t accepted = 0;

  ~Server() {
    stop_source(accepting);
    stop_source(resume);
    while (!pending.empty()) forget(*pending.begin()->second, true);
    for (auto& [conn, page] : pages) {
      g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }
    pages.clear();
    if (soup != nullptr) {
      soup_server_disconnect(soup);
      g_object_unref(soup);
    }
    if (listener != nullptr) {
      g_socket_close(listener, nullptr);
      g_object_unref(listener);
    }
    if (context != nullptr) g_main_context_unref(context);
  }

  static void stop_source(GSource*& source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  GSource* attach(GSource* source, GSourceFunc fn, gpointer data) {
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context);
    return source;
  }

  void watch_listener() {
    accepting = attach(g_socket_create_source(listener, G_IO_IN, nullptr), G_SOURCE_FUNC(on_incoming), this);
  }

  // Stops accepting: until the loop has nothing more urgent to do (the
  // closes that free descriptors come first), or for a moment.
  void pause(bool briefly) {
    stop_source(accepting);
    stop_source(resume);
    GSource* wait = briefly ? g_idle_source_new() : g_timeout_source_new(kAcceptRetryMs);
    if (briefly) g_source_set_priority(wait, G_PRIORITY_LOW);
    resume = attach(wait, on_resume, this);
  }

  // No longer tracked; with `unref` while the stream still lives.
  void forget(Pending& p, bool unref) {
    if (unref) g_object_weak_unref(G_OBJECT(p.stream), on_stream_gone, &p);
    stop_source(p.deadline);
    g_object_unref(p.remote);
    pending.erase(p.order);
  }

  // Ends a pending connection: libsoup reads the end of the stream and
  // closes it, which frees its descriptor.
  void drop(Pending& p) {
    g_socket_shutdown(p.socket, TRUE, TRUE, nullptr);
    forget(p, true);
  }

  bool drop_oldest() {
    if (pending.empty()) return false;
    drop(*pending.begin()->second);
    return true;
  }

  void take(GSocket* socket) {
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    if (local == nullptr || remote == nullptr) {
      // The peer is gone already.
      if (local != nullptr) g_object_unref(local);
      if (remote != nullptr) g_object_unref(remote);
      g_socket_close(socket, nullptr);
      g_object_unref(socket);
      return;
    }
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    if (pending.size() >= kMaxPendingConnections) drop_oldest();
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    auto p = std::make_unique<Pending>();
    p->server = this;
    p->order = accepted++;
    p->stream = stream;
    p->socket = g_socket_connection_get_socket(stream);
    p->remote = remote;
    const auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kUpgradeDeadline).count();
    p->deadline = attach(g_timeout_source_new(static_cast<guint>(deadline_ms)), on_deadline, p.get());
    g_object_weak_ref(G_OBJECT(stream), on_stream_gone, p.get());
    pending.emplace(p->order, std::move(p));
    // May serve a request at once, even open the bridge: the entry is in place.
    soup_server_accept_iostream(soup, G_IO_STREAM(stream), local, remote, nullptr);
    g_object_unref(local);
    g_object_unref(stream);
  }

  // The socket of the pending connection libsoup names by its remote
  // address (borrowed: its stream keeps it), which then is pending no more;
  // null when none is.
  GSocket* claim(GSocketAddress* remote) {
    for (auto& [order, p] : pending) {
      if (p->remote != remote) continue;
      GSocket* socket = p->socket;
      forget(*p, true);
      return socket;
    }
    return nullptr;
  }
};

namespace {

using Server = HttpShell::Server;

void on_stream_gone(gpointer data, GObject*) {
  auto* p = static_cast<Pending*>(data);
  p->server->forget(*p, false);
}

gboolean on_deadline(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->server->drop(*p);
  return G_SOURCE_REMOVE;
}

gboolean on_incoming(GSocket* listener, GIOCondition, gpointer data) {
  auto* server = static_cast<Server*>(data);
  GError* error = nullptr;
  GSocket* socket = g_socket_accept(listener, nullptr, &error);
  if (socket != nullptr) {
    server->take(socket);
    return G_SOURCE_CONTINUE;
  }
  const bool nothing = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
  const bool no_descriptor = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
  g_error_free(error);
  if (nothing) return G_SOURCE_CONTINUE;
  // The connection waits in the listen queue; the oldest pending one gives
  // up its descriptor for it. With none to give, or another failure, wait a
  // moment rather than spin on a queue that stays readable.
  server->pause(no_descriptor && server->drop_oldest());
  return G_SOURCE_REMOVE;
}

gboolean on_resume(gpointer data) {
  auto* server = static_cast<Server*>(data);
  g_source_unref(server->resume);
  server->resume = nullptr;
  server->watch_listener();
  return G_SOURCE_REMOVE;
}

void set_body(SoupServerMessage* msg, int status, const std::string& type, const std::string& body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), status == 421 ? "Misdirected Request" : nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // libsoup keeps a connection open after a response only for a listener of
  // its own, and accepting is ours: the client should not reuse it.
  soup_message_headers_replace(headers, "Connection", "close");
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

void on_upgraded(SoupServerMessage* msg, gpointer data);

// Runs before the upgrade: a status set here refuses it.
void on_bridge_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* server = static_cast<Server*>(data);
  if (!method_allowed(msg)) return;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  // The raw query, not libsoup's decoded table: its values are C strings,
  // which end at the first escaped NUL.
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  const std::optional<std::string> token =
      query != nullptr ? loopback::query_value(query, "token") : std::optional<std::string>();
  std::string_view why = loopback::refusal(server->token,
                                           token,
                                           soup_message_headers_get_one(headers, "Host"),
                                           soup_message_headers_get_one(headers, "Origin"),
                                           server->port);
  if (!why.empty()) {
    set_body(msg, 403, "text/plain; charset=utf-8", "forbidden\n");
    return;
  }
  // The upgrade is ours rather than libsoup's WebSocket handler's, so that
  // the connection reads through a stream that bounds each message whole.
  // No extension is offered (compression least of all: see create).
  if (!soup_websocket_server_process_handshake(msg, nullptr, nullptr, nullptr, nullptr)) return;
  g_signal_connect(msg, "wrote-informational", G_CALLBACK(on_upgraded), server);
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

void on_page_opened(Server* server, GSocket* socket, SoupWebsocketConnection* conn) {
  if (*server->host == nullptr) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    return;
  }
  // libsoup closes the connection on a bigger frame, the bounded stream on
  // a bigger message in fragments. Compression is never agreed, so nothing
  // inflates past this either.
  g_object_set(conn, "max-incoming-payload-size", static_cast<guint64>(kMaxPageMessage), nullptr);
  auto page = std::make_shared<SocketPage>(conn, socket);
  set_on_over(soup_websocket_connection_get_io_stream(conn), [weak = std::weak_ptr<SocketPage>(page)] {
    if (auto alive = weak.lock()) alive->close_too_large();
  });
  g_signal_connect(conn, "message", G_CALLBACK(on_page_message), server);
  g_signal_connect(conn, "closed", G_CALLBACK(on_page_closed), server);
  // An http page is the main window's own page.
  PageId id = (*server->host)->page_opened("main", true, page);
  server->pages[conn] = {id, page};
}

// The echo path sends each text frame back as it came.
void on_echo_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer) {
  if (type == SOUP_WEBSOCKET_DATA_TEXT) soup_websocket_connection_send_message(conn, SOUP_WEBSOCKET_DATA_TEXT, message);
}

void on_echo_closed(SoupWebsocketConnection* conn, gpointer) { g_object_unref(conn); }

void on_echo_opened(SoupWebsocketConnection* conn) {
  g_object_ref(conn);
  g_signal_connect(conn, "message", G_CALLBACK(on_echo_message), nullptr);
  g_signal_connect(conn, "closed", G_CALLBACK(on_echo_closed), nullptr);
}

// After the 101 went out: the connection is libsoup's no longer, and reads
// through the bounded stream.
void on_upgraded(SoupServerMessage* msg, gpointer data) {
  auto* server = static_cast<Server*>(data);
  g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(on_upgraded), data);
  GSocket* socket = server->claim(soup_server_message_get_remote_address(msg));
  GIOStream* stolen = soup_server_message_steal_connection(msg);
  GIOStream* bounded = bounded_frames_stream(stolen, kMaxPageMessage);
  g_object_unref(stolen);
  const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
  SoupWebsocketConnection* conn = soup_websocket_connection_new(
      bounded, soup_server_message_get_uri(msg), SOUP_WEBSOCKET_CONNECTION_SERVER, origin, nullptr, nullptr);
  g_object_unref(bounded);
  if (std::string_view(g_uri_get_path(soup_server_message_get_uri(msg))) == "/bridge") {
    on_page_opened(server, socket, conn);
  } else {
    on_echo_opened(conn);
  }
  g_object_unref(conn);
}

// 127.0.0.1 at a port the system picks, with a queue deep enough that a burst
// of connections waits in it rather than being refused.
Result<void> listen_on_loopback(Server& server) {
  GError* error = nullptr;
  auto fail = [&error]() -> Result<void> {
    std::string text = error != nullptr ? error->message : "cannot listen";
    if (error != nullptr) g_error_free(error);
    return Error::message(text).context("cannot start the loopback server");
  };
  server.listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (server.listener == nullptr) return fail();
  g_socket_set_blocking(server.listener, FALSE);
  g_socket_set_listen_backlog(server.listener, SOMAXCONN);
  GInetAddress* loopback_address = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback_address, 0);
  g_object_unref(loopback_address);
  const bool listening =
      g_socket_bind(server.listener, address, FALSE, &error) && g_socket_listen(server.listener, &error);
  g_object_unref(address);
  if (!listening) return fail();
  GSocketAddress* local = g_socket_get_local_address(server.listener, &error);
  if (local == nullptr) return fail();
  server.port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  if (server.port == 0) return Error::message("cannot start the loopback server: no port");
  return orlo::ok();
}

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
  // A compressed frame is bounded only by its compressed size (one of 1 MiB
  // can inflate to 1 GiB), and on loopback compression saves next to nothing.
  soup_server_remove_websocket_extension(server->soup, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  soup_server_add_handler(server->soup, nullptr, on_file, server.get(), nullptr);
  soup_server_add_handler(server->soup, "/bridge", on_bridge_request, server.get(), nullptr);
  if (const std::string& echo = shell->options_.echo_path; !echo.empty()) {
    soup_server_add_handler(server->soup, echo.c_str(), on_bridge_request, server.get(), nullptr);
  }

  ORLO_CHECK(listen_on_loopback(*server));
  server->context = g_main_context_ref_thread_default();
  server->watch_listener();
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

void HttpShell::start_panel(bool, std::function<void(PanelResult)> done) {
  done(Error::message("no display available"));
}

void HttpShell::exit(int code) { loop_.quit(code); }

void HttpShell::restart() {
  if (restarter_) restarter_();
}

}  // namespace vantor::shell::http
