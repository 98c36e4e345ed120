/*
 * Wraps a GLib main loop that other threads can post work to, and sends desktop notifications over
 * the session bus. Posted functions become sources of the default main context, which run() serves
 * until quit() stores a code and stops the loop; from then on post() refuses work. The notifier
 * checks for a bus once, when made, and later calls go by that result.
 */
#include "shell/glib/loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vantor::shell::glib {

struct MainLoop::State {
  GMainLoop* loop = nullptr;
  std::atomic<int> code{0};
  std::atomic<bool> ended{false};
  guint term = 0;
  guint intr = 0;
};

namespace {

gboolean on_quit_signal(gpointer data) {
  // The source stays installed because the destructor removes it by its id.
  static_cast<MainLoop*>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

// The source's destroy notify and the one place that frees the function, whether it ran or was
// dropped unrun.
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

MainLoop::MainLoop() : state_(new State), owner_(std::this_thread::get_id()) {
  state_->loop = g_main_loop_new(nullptr, FALSE);
  state_->term = g_unix_signal_add(SIGTERM, on_quit_signal, this);
  state_->intr = g_unix_signal_add(SIGINT, on_quit_signal, this);
}

MainLoop::~MainLoop() {
  state_->ended = true;
  if (state_->term != 0) g_source_remove(state_->term);
  if (state_->intr != 0) g_source_remove(state_->intr);
  g_main_loop_unref(state_->loop);
  delete state_;
}

bool MainLoop::post(std::function<void()> fn) {
  if (state_->ended) return false;
  auto* held = new std::function<void()>(std::move(fn));
  // The default priority puts posted work level with ordinary events; the usual idle priority
  // would leave it waiting behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, held, drop_posted);
  return true;
}

int MainLoop::run() {
  g_main_loop_run(state_->loop);
  state_->ended = true;
  return state_->code.load();
}

void MainLoop::quit(int code) {
  // Stored before the loop stops, as run() reads it right after.
  state_->code = code;
  g_main_loop_quit(state_->loop);
}

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  // The user's bus of systemd-logind sessions.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat st {};
  // For example /run/user/1000 gives /run/user/1000/bus, which must exist and be a socket.
  std::string bus = std::string(runtime) + "/bus";
  return stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Notifier::Notifier(std::string app_name) {
  if (!session_bus_available()) {
    std::fputs("vantor: no session bus: no menu-bar icon and no notifications\n", stderr);
    return;
  }
  available_ = notify_init(app_name.c_str()) != FALSE;
  if (!available_) std::fputs("vantor: notifications are unavailable\n", stderr);
}

Notifier::~Notifier() {
  // Undoes notify_init only where it succeeded.
  if (available_) notify_uninit();
}

orlo::Result<void> Notifier::notify(const std::string& title, const std::string& body) {
  if (!available_) return orlo::Error::message("notifications are unavailable");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), "vantor");
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "notification failed";
    if (error != nullptr) g_error_free(error);
    return orlo::Error::message(text);
  }
  return orlo::ok();
}

}  // namespace vantor::shell::glib
