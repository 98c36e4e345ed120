#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "shell/shell.h"
#include "util/result.h"

// How the one window comes back and goes away: the menu-bar icon and its
// menu, a second launch, a link of the URL scheme, a close request. The
// setup step makes the icon and starts the background tasks.
namespace vantor::application {

inline constexpr std::string_view kOpenMainItem = "open_main";
inline constexpr std::string_view kQuitAppItem = "quit_app";
inline constexpr std::string_view kTrayTooltip = "Vantor";

// The icon's menu, in order: "Open Vantor", "Quit Vantor".
std::vector<shell::MenuItem> menu_items();

// A released left click shows the window; every other icon event is ignored.
void on_menu_bar_icon_event(shell::Shell& shell, const shell::IconEvent& event);
// The user's way out ("Quit Vantor", Ctrl+Q in the window, or closing it
// where no icon is shown): exit with 0 once no release or restore runs, at
// once when none does; the window stays as it is until then, and no new one
// begins. Asking again while waiting changes nothing.
void quit(App app);
// "quit_app" quits, "open_main" shows the window; other ids are ignored.
void on_menu_event(App app, std::string_view item_id);
// A second launch shows the window; its arguments and folder are not used.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);
// `payload` is JSON text: a list of absolute URLs shows the window, anything
// else does nothing. The URLs are not used.
void on_deep_link_opened(shell::Shell& shell, std::string_view payload);

struct RunEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  std::string window_label;
};
// Gives true when the shell's default is prevented: closing the main window
// hides it while the menu-bar icon is shown (the way back), and otherwise
// quits as "Quit Vantor" does.
bool on_run_event(App app, const RunEvent& event);

// The background tasks setup starts; tests put recorders in their place.
struct BackgroundTasks {
  std::function<void(App)> disk_monitor;
  std::function<void(App)> scheduled_scan;
  // The disk monitor's and the scheduled scan's spawn.
  static BackgroundTasks standard();
};

// Makes the menu and the icon (shown when `menu_bar_enabled`), then starts
// the disk monitor and the scheduled scan. A failure of the menu or the icon
// is returned at once and nothing is started; the caller ends the app.
orlo::Result<void> setup_application(App app, bool menu_bar_enabled,
                                     const BackgroundTasks& tasks = BackgroundTasks::standard());

}  // namespace vantor::application
