#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/pages.h"
#include "util/result.h"

// The application handle every part of the application talks to: the window,
// the pages' connections, the menu-bar icon, notifications and the process
// itself. It knows no toolkit; the GTK window, the loopback server and the
// tests' fake each implement it. Every member may be called from any thread
// unless it says otherwise. Events to the pages go through Events (the
// bridge), not through the shell.
namespace vantor::shell {

// The menu-bar icon's id.
inline constexpr std::string_view kTrayId = "van-tor-tray";
// The one window's label.
inline constexpr std::string_view kMainWindow = "main";

// What the path picker gives: the chosen path, none when the user cancelled,
// or the failure's text.
using PanelResult = orlo::Result<std::optional<std::string>>;

// What happened to the menu-bar icon.
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Pressed, Released };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Released;
};

struct MenuItem {
  std::string id;
  std::string text;
};

// The menu-bar icon: its menu, and where its menu choices (by item id) and
// icon events go; both are called on the main loop.
struct TrayDefinition {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const IconEvent&)> on_icon;
};

// The main window as the page may move it. Called on the main loop only;
// sizes are logical pixels. A backend without a window answers as an idle
// one: nothing to move, never maximised.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Starts moving the window with the pointer (the button is down).
  virtual orlo::Result<void> start_dragging() = 0;
  virtual orlo::Result<bool> is_maximized() = 0;
  virtual orlo::Result<void> unmaximize() = 0;
  virtual orlo::Result<void> center() = 0;
  virtual orlo::Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual orlo::Result<void> set_size(double width, double height) = 0;
};

class Shell : public WindowOps {
 public:
  // The application's end of the pages. On the main loop, before run().
  virtual void set_page_host(PageHost* host) = 0;
  // What restart() does once it has been asked for (the application drains
  // its pages first). Before run().
  virtual void set_restarter(std::function<void()> restarter) = 0;
  // Runs the main loop until exit() (or the window's end); gives the exit
  // code. On the thread that made the shell.
  virtual int run() = 0;

  // A desktop notification.
  virtual orlo::Result<void> notify(std::string title, std::string body) = 0;
  // Makes the menu-bar icon, hidden; once per process, on the main loop.
  virtual orlo::Result<void> create_tray(TrayDefinition tray) = 0;
  // Shows or hides the menu-bar icon (kTrayId).
  virtual orlo::Result<void> set_tray_visible(bool visible) = 0;
  // Whether the menu-bar icon is on screen now: made, set visible, and a
  // host on the session bus to show it. On the main loop.
  virtual bool tray_icon_shown() const = 0;
  // Show, unminimise and focus the main window, in that order, each failure
  // ignored; nothing when there is no window.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Runs `fn` on the main loop's thread (later, not inside this call); fails
  // with a text when the loop can take no more work.
  virtual orlo::Result<void> run_on_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Asks the user for a file (`choose_file`) or a folder from the main loop,
  // which must not wait: shows the picker and returns; `done` is called once,
  // on the main loop, with the answer (an error at once when called on
  // another thread or the loop has ended). Another thread waits for it
  // through wait_for_panel() (shell/panel.h).
  virtual void start_panel(bool choose_file, std::function<void(PanelResult)> done) = 0;
  // Ends the process with `code` once the main loop returns.
  virtual void exit(int code) = 0;
  // Starts the program afresh in place of this process, with the arguments
  // it was started with (through the restarter); on failure one line goes to
  // standard error and this process goes on.
  virtual void restart() = 0;
};

// A backend without a window (the loopback server, the tests' fake): the
// window calls answer as an idle window's would.
class WindowlessShell : public Shell {
 public:
  orlo::Result<void> start_dragging() override { return orlo::ok(); }
  orlo::Result<bool> is_maximized() override { return false; }
  orlo::Result<void> unmaximize() override { return orlo::ok(); }
  orlo::Result<void> center() override { return orlo::ok(); }
  orlo::Result<void> set_fullscreen(bool) override { return orlo::ok(); }
  orlo::Result<void> set_size(double, double) override { return orlo::ok(); }
};

}  // namespace vantor::shell
