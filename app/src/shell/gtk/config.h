#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/pages.h"

namespace vantor::shell::glib {
class MainLoop;
class Notifier;
}  // namespace vantor::shell::glib

// What the GTK window backend is built from. Toolkit-free: the application
// fills it in without a GTK header and hands it to the module's entry point.
namespace vantor::shell::gtk {

// The one window, in logical pixels of its content area.
struct WindowConfig {
  std::string label = "main";
  std::string title = "Vantor";
  int width = 960;
  int height = 680;
  int min_width = 960;
  int min_height = 680;
};

// An image as 8-bit RGBA bytes, row by row from the top.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Config {
  WindowConfig window;
  ServeFile serve;           // the embedded files by request path; called on the main loop
  std::string entry_policy;  // the entry document's policy; the page carries it as its meta
  // The page the window opens; vantor-app://app/… serves `serve`.
  std::string entry_url = "vantor-app://app/index.html";
  // A development server's origin ("http://127.0.0.1:5173") to load instead;
  // empty in a built application.
  std::string dev_server_url;
  // The application's end of the pages; may also be set later, before run().
  PageHost* host = nullptr;
  glib::MainLoop* loop = nullptr;      // the loop of the thread that creates the shell
  glib::Notifier* notifier = nullptr;  // shared with the rest of the process
  // The window's close button: true keeps the window (the application then
  // hides it or quits), false lets it close, which ends the loop with code 0.
  std::function<bool(std::string_view window_label)> on_close_request;
  // Ctrl+Q in the window; empty: the key does nothing.
  std::function<void()> on_quit_request;
  // Called by restart(); the application waits for its queues and re-execs.
  std::function<void()> restart;
  // Each message text once the page has taken it; empty: nothing.
  std::function<void(const std::string& text)> on_taken;
  RgbaImage window_icon;  // 32 x 32; the default icon of every window
  // The menu-bar icon: a folder holding `<tray_icon_name>.svg`.
  std::string tray_icon_dir;
  std::string tray_icon_name = "vantor-tray-symbolic";
  bool developer_extras = false;  // the web inspector; a Debug build's choice
  // tray_icon_shown()'s first value and each change write one line to
  // standard error, so a test of the real program can wait for them.
  bool trace = false;
  // Hands texts to the page as script string literals, the way taken where
  // the call with an argument is unavailable; the tests run both ways.
  bool force_script_delivery = false;
};

}  // namespace vantor::shell::gtk
