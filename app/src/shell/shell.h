#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// The application handle every part of the application talks to: the window,
// the pages, the menu-bar icon, notifications and the process itself. It
// knows no toolkit; the GTK window, the loopback server and the tests' fake
// each implement it. Every member may be called from any thread unless it
// says otherwise.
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

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event to every page; each page hands it to its own listeners.
  // `payload` is compact JSON text. Queued behind everything already sent.
  virtual orlo::Result<void> emit(std::string_view name, std::string payload) = 0;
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
  // Asks the user for a file (`choose_file`) or a folder, without blocking
  // the main loop: the calling thread, never the main one, waits for the answer.
  virtual PanelResult open_panel(bool choose_file) = 0;
  // The same from the main loop, which must not wait: shows the picker and
  // returns; `done` is called once, on the main loop, with the answer (an
  // error at once when called on another thread or the loop has ended).
  virtual void start_panel(bool choose_file, std::function<void(PanelResult)> done) = 0;
  // Ends the process with `code` once the main loop returns.
  virtual void exit(int code) = 0;
  // Starts the program afresh in place of this process, with the arguments
  // it was started with; on failure one line goes to standard error and this
  // process goes on.
  virtual void restart() = 0;
};

}  // namespace vantor::shell
