// The GTK window backend: one window, its web view locked to the
// application's own files, the menu-bar icon and the path picker. Built as a
// module of its own; it takes the few out-of-line symbols it uses (errors,
// the main loop, the JSON writer) from the program that loads it.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "serial/json.h"
#include "shell/glib/loop.h"

// Last: Xlib's macros (Bool, None, Status) would rename the words of the
// headers above.
#include <gdk/gdkx.h>

namespace vantor::shell::gtk {

using orlo::Error;
using orlo::Result;

namespace {

constexpr const char* kScheme = "vantor-app";
// Every document and file of the application lives under this prefix.
constexpr std::string_view kAppPrefix = "vantor-app://app/";
// Body of the function the page runs for a delivery; `t` is the argument that deliver() puts in
// the dictionary under the same name.
constexpr const char* kDeliverBody = "window.__vantorBridge.deliver(t)";
// Must equal the detail in "script-message-received::vantor" in build_view(), or the page's
// messages reach no handler.
constexpr const char* kHandlerName = "vantor";
// The name a StatusNotifier host's watcher owns on the session bus; without
// it nothing shows the menu-bar icon.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// A dropped file would otherwise become a navigation to its file: URL.
constexpr const char* kDropGuard = "window.addEventListener('dragover', (e) => e.preventDefault());"
                                   "window.addEventListener('drop', (e) => e.preventDefault());";

bool is_app_uri(std::string_view uri) { return uri.substr(0, kAppPrefix.size()) == kAppPrefix; }

// Scheme, host and port of a URL; none when it does not parse or has no host.
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  const char* host = g_uri_get_host(parsed);
  if (host != nullptr && *host != '\0') {
    origin = Origin{g_ascii_strdown(g_uri_get_scheme(parsed), -1), host, g_uri_get_port(parsed)};
    // Fills in the scheme's usual port, so an http URL without a port equals the same one written
    // with :80. Other schemes keep -1.
    if (origin->port == -1) origin->port = origin->scheme == "https" ? 443 : origin->scheme == "http" ? 80 : -1;
  }
  g_uri_unref(parsed);
  return origin;
}

// Text a GVariant and a script can carry: each invalid UTF-8 sequence
// becomes U+FFFD.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  char* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = made;
  g_free(made);
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Goes on behind the inserted text, so a replacement is not searched again. `from` must not be
  // empty: an empty string is found everywhere and the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// `text` as a script's string literal. JSON leaves U+2028 and U+2029 raw,
// which older script parsers take for line ends.
std::string script_literal(const std::string& text) {
  // A JSON string is a script literal too, quotes included: a"b becomes "a\"b", so the text cannot
  // end the literal early.
  std::string literal = orlo::serial::write_json(orlo::serial::Value::of_string(text));
  // Puts in the six characters of the escape, which the script parser turns back into the one
  // character.
  replace_all(literal, "\u2028", "\\u2028");
  replace_all(literal, "\u2029", "\\u2029");
  return literal;
}

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }

// Hands the body over without copying it: the string moves to the heap, the GBytes points into its
// buffer, and delete_string frees it with the last reference.
GBytes* take_bytes(std::string body) {
  auto* held = new std::string(std::move(body));
  return g_bytes_new_with_free_func(held->data(), held->size(), delete_string, held);
}

// The web view's end of its current document. Deliveries run in call order:
// each is one asynchronous call to the page, and the page runs them in the
// order they were made.
class ViewPage final : public PageSink, public std::enable_shared_from_this<ViewPage> {
 public:
  ViewPage(WebKitWebView* view, std::string entry, bool script_delivery,
           std::function<void(const std::string&)> on_taken)
      : view_(view), entry_(std::move(entry)), script_delivery_(script_delivery), on_taken_(std::move(on_taken)) {}

  // Two ways lead to the page: a function call with the text as an argument, or a script with the
  // text written into it. The second is used when the configuration forces it or once a call has
  // shown that the first does not work here. After close() the text is dropped, because the view
  // may be gone.
  void deliver(const std::string& text) override {
    if (closed_) return;
    std::string valid = valid_utf8(text);
    // A GVariant string ends at the first NUL byte.
    if (script_delivery_ || valid.find('\0') != std::string::npos) {
      evaluate(valid);
      return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "t", g_variant_new_string(valid.c_str()));
    // The variant already holds its own copy, so the text can move into the call record. It is
    // kept there for on_called(), which reports it or sends it again. The page is held weakly
    // because the answer can arrive after the page was replaced.
    auto* call = new Call{weak_from_this(), std::move(valid)};
    webkit_web_view_call_async_javascript_function(
        view_, kDeliverBody, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr, on_called, call);
  }

  // A web view has no unread backlog of its own; a page the application gives
  // up on is loaded afresh, and the new document is a new page.
  void cut_off() override {
    if (closed_) return;
    // Set before the load, so nothing more goes to the document being given up. The reload's
    // commit makes a new ViewPage in document_committed().
    closed_ = true;
    webkit_web_view_load_uri(view_, entry_.c_str());
  }

  // Must be called before the view is destroyed; afterwards deliver(), cut_off() and a late
  // on_called() leave view_ alone.
  void close() { closed_ = true; }

 private:
  struct Call {
    std::weak_ptr<ViewPage> page;
    std::string text;
  };

  void evaluate(const std::string& text) {
    // No completion callback is passed, so on_taken_ is not called for a text sent this way.
    std::string script = fmt::format("window.__vantorBridge.deliver({});", script_literal(text));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes the record back from deliver(), so it is freed on every return below.
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // The value the page returned is of no use; whether there is an error decides what happens.
    if (value != nullptr) g_object_unref(value);
    if (error == nullptr) {
      if (auto page = call->page.lock(); page != nullptr && page->on_taken_) page->on_taken_(call->text);
      return;
    }
    // An exception inside the page's bridge is the page's; anything else
    // means the call itself cannot carry the text here: switch for good.
    const bool call_unusable =
        error->domain == WEBKIT_JAVASCRIPT_ERROR && error->code != WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED;
    g_error_free(error);
    auto page = call->page.lock();
    // The page may have been closed or freed while the call was under way; its text is then
    // dropped, since the new document is a different page.
    if (!call_unusable || page == nullptr || page->closed_) return;
    // Later texts go as scripts from the start, and the one that failed is sent again here so it
    // is not lost.
    page->script_delivery_ = true;
    page->evaluate(call->text);
  }

  WebKitWebView* view_;  // outlives the page: the shell closes the page first
  std::string entry_;
  bool script_delivery_;
  std::function<void(const std::string&)> on_taken_;
  bool closed_ = false;
};

// A path picker's answer, handed to `done` on the main loop. The first answer
// counts.
struct PanelWait {
  std::function<void(PanelResult)> done;

  void finish(PanelResult answer) {
    // Moved out first: the callback may start another picker.
    std::function<void(PanelResult)> call = std::move(done);
    // A moved-from std::function has an unspecified content. Clearing it makes sure a second
    // finish(), say from teardown() after an answer, finds nothing to call.
    done = nullptr;
    if (call) call(std::move(answer));
  }
};

// The pointer button last pressed over the page, for a drag the page asks
// for after the event itself is gone.
struct HeldButton {
  bool held = false;
  guint button = 0;
  // Screen coordinates, as gtk_window_begin_move_drag() expects them, not positions inside the
  // window.
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
};

// The shell over one GTK window. Construction just copies the configuration; build() makes the
// window and the view and may fail, run() serves the main loop, and teardown() undoes it all.
// Toolkit objects are touched on the loop's thread alone: calls from elsewhere are posted there or
// refused. Each committed document becomes one ViewPage, announced to the host with an id and
// closed before the next one, and page messages reach the host under that id.
class GtkWindowShell final : public GtkShell {
 public:
  explicit GtkWindowShell(const Config& config) : config_(config), host_(config.host) {}
  // run() has usually torn everything down already; the second call finds null pointers and zero
  // ids and does nothing. After a failed build() this is the call that cleans up.
  ~GtkWindowShell() override { teardown(); }

  // The order matters: the configuration is checked before any toolkit call, the program's name
  // and class are set before the display is opened, and the first load starts after build_view()
  // has connected its handlers, so its commit is seen.
  Result<void> build() {
    ORLO_CHECK(check_config());
    g_set_prgname("vantor");
    // The desktop file's StartupWMClass (app/install/vantor.desktop.in) names it.
    gdk_set_program_class("Vantor");
    if (!gtk_init_check(nullptr, nullptr)) return Error::message("cannot open the display");
    ORLO_CHECK(build_window());
    build_view();
    webkit_web_view_load_uri(view_, entry().c_str());
    gtk_widget_show_all(window_);
    present();
    return orlo::ok();
  }

  void set_page_host(PageHost* host) override {
    host_ = host;
    // A document may have been committed while there was no host; it is announced now. If the page
    // already has an id, nothing happens.
    open_page();
  }

  void set_restarter(std::function<void()> restarter) override { config_.restart = std::move(restarter); }

  int run() override {
    const int code = config_.loop->run();
    // Done on the loop's thread as soon as the loop ends, so pickers still open get their answer
    // and the host hears that its page is gone.
    teardown();
    return code;
  }

  Result<void> notify(std::string title, std::string body) override { return config_.notifier->notify(title, body); }

  Result<void> create_tray(TrayDefinition tray) override {
    if (!is_main_thread()) return Error::message("the menu-bar icon is made on the main loop");
    if (tray_made_) return Error::message("the menu-bar icon exists already");
    // Set before the bus is checked: without a bus the icon still counts as made, so
    // set_tray_visible() succeeds and tray_icon_shown() stays false.
    tray_made_ = true;
    tray_ = std::move(tray);
    // Without a bus there is no host to show it; the Notifier said so.
    if (!glib::session_bus_available()) {
      note_tray();
      return orlo::ok();
    }
    // The icon by its file: the library's own theme-path handling reads past
    // the end of a list it keeps (a crash under the sanitizers), and a file
    // path reaches the icon host just as well.
    const std::string icon = config_.tray_icon_dir.empty()
                                 ? config_.tray_icon_name
                                 : config_.tray_icon_dir + "/" + config_.tray_icon_name + ".svg";
    // Made through its properties: newer releases of the library mark the
    // constructor functions deprecated, the properties are the same in all.
    indicator_ = static_cast<AppIndicator*>(g_object_new(app_indicator_get_type(),
                                                         "id",
                                                         tray_.id.c_str(),
                                                         "category",
                                                         "ApplicationStatus",
                                                         "icon-name",
                                                         icon.c_str(),
                                                         nullptr));
    if (indicator_ == nullptr) return Error::message("cannot make the menu-bar icon");
    // The tooltip serves as the icon's description as well as its title.
    app_indicator_set_icon_full(indicator_, icon.c_str(), tray_.tooltip.c_str());
    app_indicator_set_title(indicator_, tray_.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : tray_.menu) {
      GtkWidget* entry_item = gtk_menu_item_new_with_label(item.text.c_str());
      // Each entry carries its own copy of the id, freed with the entry; on_menu_item() reads it
      // back under the same key.
      g_object_set_data_full(G_OBJECT(entry_item), "vantor-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry_item, "activate", G_CALLBACK(on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry_item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Passive means hidden: the icon appears after set_tray_visible(true).
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    // A host may come or go while the program runs (a panel restarted, an
    // extension switched on).
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION,
                              kWatcherName,
                              G_BUS_NAME_WATCHER_FLAGS_NONE,
                              on_watcher_appeared,
                              on_watcher_vanished,
                              this,
                              nullptr);
    // The bus watch answers later through the main loop, so the first state traced here is false.
    note_tray();
    return orlo::ok();
  }

  Result<void> set_tray_visible(bool visible) override {
    if (!is_main_thread()) {
      // From another thread the result tells whether the change could be queued, not whether it
      // worked.
      return run_on_main([this, visible] { (void)set_tray_visible(visible); });
    }
    if (!tray_made_) return Error::message("there is no menu-bar icon");
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    }
    // Remembered even without an indicator, so the call succeeds the same way on a desktop with no
    // bus.
    tray_visible_ = visible;
    note_tray();
    return orlo::ok();
  }

  // All three must hold: an indicator was made, it was set visible, and a watcher is on the bus to
  // show it.
  bool tray_icon_shown() const override { return indicator_ != nullptr && tray_visible_ && watcher_present_; }

  void show_main_window() override {
    if (!is_main_thread()) {
      (void)run_on_main([this] { show_main_window(); });
      return;
    }
    present();
  }

  void hide_main_window() override {
    if (!is_main_thread()) {
      (void)run_on_main([this] { hide_main_window(); });
      return;
    }
    // The window and its page stay alive, so show_main_window() brings back the same document.
    if (window_ != nullptr) gtk_widget_hide(window_);
  }

  Result<void> run_on_main(std::function<void()> fn) override {
    if (!config_.loop->post(std::move(fn))) return Error::message("the main loop has ended");
    return orlo::ok();
  }

  bool is_main_thread() const override { return config_.loop->is_loop_thread(); }

  void start_panel(bool choose_file, std::function<void(PanelResult)> done) override {
    auto wait = std::make_shared<PanelWait>();
    wait->done = std::move(done);
    // A refusal goes through `done` as well, so the caller gets its answer in one place whatever
    // happens.
    if (!is_main_thread()) {
      wait->finish(Error::message("the path picker is shown on the main loop"));
      return;
    }
    bool ended = false;
    {
      // The check and the entry share one lock with teardown(): a picker is either listed in time
      // for teardown() to answer it or refused here, so no caller waits for good.
      std::lock_guard lock(panels_mu_);
      ended = ended_;
      if (!ended) panels_.push_back(wait);
    }
    // Answered after the lock is released, because the callback may call start_panel() again and
    // would block on the same mutex.
    if (ended) {
      wait->finish(Error::message("the main loop has ended"));
      return;
    }
    show_panel(wait, choose_file);
  }

  void exit(int code) override { config_.loop->quit(code); }

  void restart() override {
    if (config_.restart) config_.restart();
  }

  Result<void> start_dragging() override {
    ORLO_CHECK(window_call());
    HeldButton from;
    // Prefers the press being handled right now. A page's request normally comes later, as a
    // script message, when there is no such event; then held_, kept by on_button(), supplies the
    // button, place and time.
    if (GdkEvent* event = gtk_get_current_event(); event != nullptr) {
      guint button = 0;
      if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS && gdk_event_get_button(event, &button)) {
        from.held = true;
        from.button = button;
        gdk_event_get_root_coords(event, &from.x_root, &from.y_root);
        from.time = gdk_event_get_time(event);
      }
      // gtk_get_current_event() gives a copy that belongs to the caller.
      gdk_event_free(event);
    }
    if (!from.held) from = held_;
    if (!from.held) return Error::message("no pointer button is held down over the window");
    // The system takes the pointer over; the release will not reach the page.
    held_.held = false;
    gtk_window_begin_move_drag(GTK_WINDOW(window_),
                               static_cast<gint>(from.button),
                               static_cast<gint>(from.x_root),
                               static_cast<gint>(from.y_root),
                               from.time);
    return orlo::ok();
  }

  Result<bool> is_maximized() override {
    // Without a window, or off the main loop, the answer is false and not an error.
    return is_main_thread() && window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_));
  }

  Result<void> unmaximize() override {
    ORLO_CHECK(window_call());
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return orlo::ok();
  }

  Result<void> center() override {
    ORLO_CHECK(window_call());
    GdkDisplay* display = gtk_widget_get_display(window_);
    // Wayland places windows itself.
    if (!GDK_IS_X11_DISPLAY(display)) return orlo::ok();
    GdkWindow* surface = gtk_widget_get_window(window_);
    // A window not yet realized has no surface, so the primary monitor stands in for its own.
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                             : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return orlo::ok();
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    // Centred in the work area, which leaves out panels. With an area of 1920 x 1048 at (0, 32)
    // and a 960 x 680 window: x = 0 + 960 / 2 = 480, y = 32 + 368 / 2 = 216.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return orlo::ok();
  }

  Result<void> set_fullscreen(bool fullscreen) override {
    ORLO_CHECK(window_call());
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    return orlo::ok();
  }

  Result<void> set_size(double logical_width, double logical_height) override {
    ORLO_CHECK(window_call());
    // Fractions are cut off: 1000.9 becomes 1000, and 0.5 becomes 0, which is refused below.
    const int width = static_cast<int>(logical_width);
    const int height = static_cast<int>(logical_height);
    if (width <= 0 || height <= 0) return Error::message("a window size must be positive");
    // Raised to the minimum in each direction separately: with the default configuration 500 x 900
    // becomes 960 x 900.
    gtk_window_resize(
        GTK_WINDOW(window_), std::max(width, config_.window.min_width), std::max(height, config_.window.min_height));
    return orlo::ok();
  }

 private:
  // A configured development server takes the place of the entry page for the first load and every
  // reload.
  std::string entry() const { return config_.dev_server_url.empty() ? config_.entry_url : config_.dev_server_url; }

  Result<void> check_config() const {
    if (config_.loop == nullptr || config_.notifier == nullptr) {
      return Error::message("the window backend needs a main loop and a notifier");
    }
    if (!config_.loop->is_loop_thread()) return Error::message("the window backend is made on the main loop");
    if (!config_.serve) return Error::message("the window backend needs the application's files");
    // Required even when a development server is configured and the entry page is not loaded.
    if (!is_app_uri(config_.entry_url)) {
      return Error::message(fmt::format("the entry page {} is not one of the application's files", config_.entry_url));
    }
    if (!config_.dev_server_url.empty() && !origin_of(config_.dev_server_url.c_str())) {
      return Error::message(fmt::format("the development server {} is not a URL", config_.dev_server_url));
    }
    const RgbaImage& icon = config_.window_icon;
    // No bytes means no icon. Otherwise four bytes per pixel are needed, so 32 x 32 takes exactly
    // 4096. The signs are checked first because a negative size would turn huge in the cast, and
    // the product is made in size_t so it does not overflow an int.
    if (!icon.rgba.empty() &&
        (icon.width <= 0 || icon.height <= 0 ||
         icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)) {
      return Error::message(fmt::format("the window icon is not {}x{} RGBA", icon.width, icon.height));
    }
    return orlo::ok();
  }

  Result<void> build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    // The document's title never replaces this one: nothing follows notify::title.
    gtk_window_set_title(window, config_.window.title.c_str());
    gtk_window_set_default_size(window, config_.window.width, config_.window.height);
    GdkGeometry hints{};
    hints.min_width = config_.window.min_width;
    hints.min_height = config_.window.min_height;
    // A request to the window manager, which is what enforces it; on_configure() covers the case
    // where none does.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_decorated(window, TRUE);
    const RgbaImage& icon = config_.window_icon;
    if (!icon.rgba.empty()) {
      // Copies the pixels, so the pixbuf does not depend on config_. A row is width * 4 bytes,
      // with no padding.
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
      g_bytes_unref(bytes);
      gtk_window_set_icon(window, pixbuf);
      gtk_window_set_default_icon(pixbuf);
      // The window and the default-icon list hold their own references by now.
      g_object_unref(pixbuf);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    // An accelerator: the window takes it before the page sees the key.
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_accel_group_connect(
        keys, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, g_cclosure_new(G_CALLBACK(on_quit_key), this, nullptr));
    gtk_window_add_accel_group(window, keys);
    // The window keeps the group alive from here on.
    g_object_unref(keys);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // Without a window manager nothing holds the minimum size: put it back.
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    return orlo::ok();
  }

  void build_view() {
    // A context of its own keeps the scheme and the download handler to this view. The scheme has
    // to be registered before anything is loaded from it.
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Lets the application's documents count as secure contexts, and the next line allows CORS
    // requests to the scheme, which module scripts need.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download), nullptr);

    content_ = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no early message is missed.
    g_signal_connect(content_, "script-message-received::vantor", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content_, kHandlerName);
    // Injected at document start, before the page's own scripts, and just in the top frame.
    WebKitUserScript* guard = webkit_user_script_new(kDropGuard,
                                                     WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                     nullptr,
                                                     nullptr);
    webkit_user_content_manager_add_script(content_, guard);
    webkit_user_script_unref(guard);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, config_.developer_extras ? TRUE : FALSE);

    // The context and the content manager can be given to a view only while it is constructed. The
    // view takes its own references: settings is let go right after, while context_ and content_
    // stay ours until teardown().
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                         "web-context",
                                         context_,
                                         "user-content-manager",
                                         content_,
                                         "settings",
                                         settings,
                                         nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_view_terminated), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
    // The window now owns the view, so view_ is a borrowed pointer that ends with the window; this
    // is why the two are cleared together.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  // What the web view may show: the application's files, or the
  // development server's pages when one is configured.
  bool allowed_document(const char* uri) const {
    if (uri == nullptr) return false;
    if (is_app_uri(uri)) return true;
    if (config_.dev_server_url.empty()) return false;
    auto origin = origin_of(uri);
    // Scheme, host and port must all agree; the path is free. The first test keeps an address
    // without an origin from matching.
    return origin && origin == origin_of(config_.dev_server_url.c_str());
  }

  // Tells a test each change of what the icon's state comes to.
  void note_tray() {
    const bool shown = tray_icon_shown();
    // traced_shown_ is empty at first, so the first state is written even when it is false; after
    // that, just changes are.
    if (!config_.trace || traced_shown_ == shown) return;
    traced_shown_ = shown;
    std::fputs(shown ? "vantor: trace: tray_icon_shown true\n" : "vantor: trace: tray_icon_shown false\n", stderr);
  }

  void present() {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    // Stays in use where the surface is not an X11 one, as on Wayland.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* surface = gtk_widget_get_window(window_);
    // A focus request with no time is refused by window managers that guard
    // against focus stealing.
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) time = gdk_x11_get_server_time(surface);
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
  }

  Result<void> window_call() const {
    if (!is_main_thread()) return Error::message("window calls run on the main loop");
    if (window_ == nullptr) return Error::message("there is no window");
    return orlo::ok();
  }

  void open_page() {
    // Called from both sides, when a document commits and when a host is set; whichever comes
    // second opens the page. An existing id keeps the same page from being announced twice.
    if (host_ == nullptr || page_ == nullptr || page_id_) return;
    page_id_ = host_->page_opened(config_.window.label, page_local_, page_);
  }

  void close_page() {
    // The sink is closed first, so a text the host sends while handling page_closed() goes
    // nowhere. Calling this again without a page does nothing.
    if (page_ != nullptr) page_->close();
    if (page_id_ && host_ != nullptr) host_->page_closed(*page_id_);
    page_.reset();
    page_id_.reset();
  }

  void document_committed() {
    // Runs for every commit, a reload included: the old document is gone even if the new one turns
    // out not to be allowed, in which case there is no page at all.
    close_page();
    const char* uri = webkit_web_view_get_uri(view_);
    if (!allowed_document(uri)) return;
    page_ = std::make_shared<ViewPage>(view_, entry(), config_.force_script_delivery, config_.on_taken);
    page_local_ = is_app_uri(uri);
    open_page();
  }

  void page_message(WebKitJavascriptResult* result) {
    // Messages from a document the host has not been told about are dropped.
    if (page_ == nullptr || !page_id_ || host_ == nullptr) return;
    // Only the application's own document speaks to it.
    if (!allowed_document(webkit_web_view_get_uri(view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    // Read as bytes with a length, so a NUL character does not cut the message short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Longer messages are dropped without an answer. The view points into `bytes`, which is
    // released next, so the host must not keep it past the call.
    if (size <= kMaxPageMessage) (void)host_->page_message(*page_id_, std::string_view(data, size));
    g_bytes_unref(bytes);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    // Stands as the answer when the address does not parse or its host is not "app".
    FileResponse file{400, "", ""};
    if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
      file.status = 405;
    } else if (uri != nullptr && g_strcmp0(g_uri_get_host(uri), "app") == 0) {
      // GLib has undone the percent escapes in the path: /a%20b arrives as "/a b".
      file = config_.serve(g_uri_get_path(uri));
    }
    if (uri != nullptr) g_uri_unref(uri);
    if (file.status != 200) {
      file.content_type = "text/plain; charset=utf-8";
      // Whatever body came with another status is replaced by a short plain text.
      file.body = file.status == 404 ? "not found\n" : file.status == 405 ? "method not allowed\n" : "bad request\n";
    }
    // Taken before the body is moved away on the next line.
    const auto length = static_cast<gint64>(file.body.size());
    GBytes* bytes = take_bytes(std::move(file.body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(file.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", file.content_type.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // Module scripts load in CORS mode, even from their own origin.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "vantor-app://app");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  void show_panel(const std::shared_ptr<PanelWait>& wait, bool choose_file) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(choose_file ? "Open a file" : "Choose a folder",
                                    window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
                                    choose_file ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                    choose_file ? "_Open" : "_Choose",
                                    "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The dialog owns this share of the wait and frees it through delete_wait; panels_ holds
    // another, so teardown() can answer without the dialog.
    auto* held = new std::shared_ptr<PanelWait>(wait);
    g_object_set_data_full(G_OBJECT(dialog), "vantor-wait", held, delete_wait);
    g_signal_connect(dialog, "response", G_CALLBACK(on_panel_response), this);
    // Keeps the reference gtk_file_chooser_native_new() gave; panel_answered() or teardown() lets
    // go of it.
    dialogs_.push_back(dialog);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // What the user chose in the dialog: a path, none, or why it is none.
  static PanelResult chosen(GtkFileChooserNative* dialog, gint response) {
    // Any other response, such as Cancel or a closed dialog, counts as no choice, which is not an
    // error.
    if (response != GTK_RESPONSE_ACCEPT) return PanelResult(std::nullopt);
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // Null for items without a local path, such as those on some network locations.
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    PanelResult answer = path != nullptr
                             ? PanelResult(std::optional<std::string>(path))
                             : PanelResult(Error::message("the chosen item is not on this computer's file system"));
    g_free(path);
    if (file != nullptr) g_object_unref(file);
    return answer;
  }

  // Answers the caller before taking panels_mu_, because the callback may open another picker,
  // which needs that lock. The dialog goes last: `wait` belongs to it and dies with it.
  void panel_answered(GtkFileChooserNative* dialog, gint response) {
    auto* wait = static_cast<std::shared_ptr<PanelWait>*>(g_object_get_data(G_OBJECT(dialog), "vantor-wait"));
    if (wait != nullptr) {
      (*wait)->finish(chosen(dialog, response));
      std::lock_guard lock(panels_mu_);
      std::erase(panels_, *wait);
    }
    std::erase(dialogs_, dialog);
    g_object_unref(dialog);
  }

  void teardown() {
    // The pending idle holds a pointer to this shell and must not run after it.
    if (regrow_ != 0) g_source_remove(regrow_);
    regrow_ = 0;
    std::vector<std::shared_ptr<PanelWait>> waiting;
    {
      std::lock_guard lock(panels_mu_);
      // Set in the same locked step that empties the list, so a start_panel() from now on is
      // refused instead of being listed with nobody left to answer it.
      ended_ = true;
      waiting.swap(panels_);
    }
    // Runs on the swapped-out list with the lock free, as a callback may call start_panel() again.
    for (auto& wait : waiting) wait->finish(Error::message("the main loop has ended"));
    for (GtkFileChooserNative* dialog : dialogs_) {
      // Cut off first, so closing the dialog does not come back through panel_answered() and
      // release it twice.
      g_signal_handlers_disconnect_by_data(dialog, this);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
      g_object_unref(dialog);
    }
    dialogs_.clear();
    // Before the window goes, since the page holds a bare pointer to the view inside it.
    close_page();
    if (window_ != nullptr) {
      // Without this, destroying the window would run on_destroy(), which closes the page again
      // and asks the loop to quit with 0.
      g_signal_handlers_disconnect_by_data(window_, this);
      if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
      window_ = nullptr;
      view_ = nullptr;
    }
    if (content_ != nullptr) {
      // Disconnected before the reference is given up, so the manager cannot call a shell that is
      // gone if something else still holds it.
      g_signal_handlers_disconnect_by_data(content_, this);
      g_object_unref(content_);
      content_ = nullptr;
    }
    if (context_ != nullptr) {
      g_object_unref(context_);
      context_ = nullptr;
    }
    // Stops the watcher callbacks, which carry this shell as their data.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (indicator_ != nullptr) {
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
  }

  // Signal handlers: each turns a toolkit callback into one of the above.
  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantor-item"));
    if (id != nullptr && self->tray_.on_menu) self->tray_.on_menu(id);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const bool keep = self->config_.on_close_request && self->config_.on_close_request(self->config_.window.label);
    // TRUE stops GTK's own handling. FALSE lets it destroy the window, and on_destroy() then ends
    // the loop; that is also the outcome with no callback set.
    return keep ? TRUE : FALSE;
  }

  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    if (self->config_.on_quit_request) self->config_.on_quit_request();
    // The key counts as handled even with no callback, so the page does not see Ctrl+Q.
    return TRUE;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    self->watcher_present_ = true;
    self->note_tray();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    self->watcher_present_ = false;
    self->note_tray();
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    self->close_page();
    // GTK is already destroying both; clearing them makes teardown() skip them and window_call()
    // report that there is no window.
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->config_.loop->quit(0);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    const WindowConfig& w = self->config_.window;
    // GTK takes the size it was given as the one it asked for and would not
    // ask again: restore the minimum on the window itself, once this event
    // has been handled.
    if ((event->width < w.min_width || event->height < w.min_height) && self->regrow_ == 0) {
      // One idle at a time: further events before it runs find regrow_ set and add none.
      self->regrow_ = g_idle_add(regrow, self);
    }
    return FALSE;
  }

  static gboolean regrow(gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    // This source ends with the return below, so its id must be forgotten now, or teardown() would
    // remove a source that no longer exists.
    self->regrow_ = 0;
    GdkWindow* surface = self->window_ != nullptr ? gtk_widget_get_window(self->window_) : nullptr;
    if (surface == nullptr) return G_SOURCE_REMOVE;
    const WindowConfig& w = self->config_.window;
    // Grows just the side that is too small: with a 960 x 680 minimum, 800 x 700 becomes 960 x
    // 700.
    gdk_window_resize(surface,
                      std::max(gdk_window_get_width(surface), w.min_width),
                      std::max(gdk_window_get_height(surface), w.min_height));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      self->held_ = HeldButton{true, event->button, event->x_root, event->y_root, event->time};
    } else if (event->type == GDK_BUTTON_RELEASE && event->button == self->held_.button) {
      // Letting go of another button does not end the hold. FALSE below passes the event on to the
      // page.
      self->held_.held = false;
    }
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkWindowShell*>(data)->serve(request);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    static_cast<GtkWindowShell*>(data)->page_message(result);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // At the commit the view's address is that of the new document, which document_committed()
    // relies on; earlier stages still belong to the old one.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWindowShell*>(data)->document_committed();
  }

  static void on_view_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    // The document died with its process, so the host is told before the reload; the new commit
    // opens a new page.
    self->close_page();
    std::fputs("vantor: the page's process ended; loading the page again\n", stderr);
    // No reload when the program itself ended the process.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_load_uri(view, self->entry().c_str());
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkWindowShell*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Judged by the target address alone, so a link, a script and a redirect are treated
        // alike. TRUE tells WebKit the decision has been made here.
        if (self->allowed_document(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        // There is one window; links reach the system through the application.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // No frames, and nothing the view would only download.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response) ||
            !webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        // Leaves the response to WebKit's default, which shows it.
        return FALSE;
      }
    }
    return FALSE;
  }

  // Returning no view refuses the window a script or link asks for.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Denied without asking the user, whichever permission the page wants.
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_panel_response(GtkFileChooserNative* dialog, gint response, gpointer data) {
    static_cast<GtkWindowShell*>(data)->panel_answered(dialog, response);
  }

  static void delete_wait(gpointer data) { delete static_cast<std::shared_ptr<PanelWait>*>(data); }

  // A copy of the caller's configuration, so set_restarter() changes this shell alone.
  Config config_;
  PageHost* host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Shared with the host, which may keep it past close_page(); the page's closed_ flag covers that
  // time.
  std::shared_ptr<ViewPage> page_;
  // Empty while the current document has not been announced to a host.
  std::optional<PageId> page_id_;
  // True when the document is one of the application's files, false for the development server's.
  bool page_local_ = false;
  HeldButton held_;
  guint regrow_ = 0;  // the idle that restores the minimum size
  bool tray_made_ = false;
  TrayDefinition tray_;
  AppIndicator* indicator_ = nullptr;
  bool tray_visible_ = false;
  bool watcher_present_ = false;  // as the bus last said
  guint watch_ = 0;               // the watch on kWatcherName
  std::optional<bool> traced_shown_;
  // Open pickers, one reference each; used on the main loop alone and so not under panels_mu_.
  std::vector<GtkFileChooserNative*> dialogs_;
  // Guards panels_ and ended_.
  std::mutex panels_mu_;
  std::vector<std::shared_ptr<PanelWait>> panels_;
  bool ended_ = false;
};

}  // namespace

}  // namespace vantor::shell::gtk

// The module's entry point, with C linkage so a loader can find it by its plain name. On success
// the caller owns the shell. On failure the result is null and the reason goes to `error`, which
// may be null. The configuration is copied, but the loop, notifier and host it points to must
// outlive the shell.
extern "C" __attribute__((visibility("default"))) vantor::shell::gtk::GtkShell* vantor_shell_gtk_create(
    const vantor::shell::gtk::Config* config, std::string* error) {
  using vantor::shell::gtk::GtkWindowShell;
  if (config == nullptr) {
    if (error != nullptr) *error = "the window backend needs a configuration";
    return nullptr;
  }
  auto shell = std::make_unique<GtkWindowShell>(*config);
  auto built = shell->build();
  // Returning here destroys the shell, whose teardown() removes what build() had made so far.
  if (!built) {
    if (error != nullptr) *error = built.error().full_text();
    return nullptr;
  }
  return shell.release();
}
