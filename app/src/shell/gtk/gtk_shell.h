#pragma once

#include <string>
#include <string_view>

#include "shell/gtk/config.h"
#include "shell/shell.h"
#include "util/result.h"

// The GTK window backend as the application sees it: a Shell with a window.
// Toolkit-free; the implementation lives in the module vantor-shell-gtk.so,
// which the application loads with gtk_loader, and only virtual calls cross.
namespace vantor::shell::gtk {

class GtkShell : public Shell {
 public:
  // The application's end of the pages, when it was not in the Config.
  // On the main loop, before run().
  virtual void set_page_host(PageHost* host) = 0;
  // Where emit() goes: the application's bridge sends to every page.
  virtual void set_emitter(std::function<orlo::Result<void>(std::string_view, std::string)> emitter) = 0;
  // Runs the main loop until exit() or a closed window; gives the exit code.
  // Pages and the window are gone when it returns.
  virtual int run() = 0;

  // Window calls of the bridge. On the main loop only (else they fail).
  // Starts moving the window with the pointer button that is held down over
  // it; fails when no button is down.
  virtual orlo::Result<void> start_dragging() = 0;
  virtual bool is_maximized() const = 0;
  virtual orlo::Result<void> unmaximize() = 0;
  // Centres the window on its monitor; where the system places windows
  // itself (Wayland) nothing happens.
  virtual orlo::Result<void> center() = 0;
  virtual orlo::Result<void> set_fullscreen(bool fullscreen) = 0;
  // Logical pixels of the content area; never below the minimum size.
  virtual orlo::Result<void> set_size(int width, int height) = 0;
};

// The module's entry point: makes the window and its page (visible, loading)
// on the calling thread, which runs `config.loop`. Null with `*error` set
// when the display cannot be opened or the configuration is unusable.
using CreateFn = GtkShell* (*)(const Config* config, std::string* error);
inline constexpr const char* kCreateSymbol = "vantor_shell_gtk_create";

}  // namespace vantor::shell::gtk
