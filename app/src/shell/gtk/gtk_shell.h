#pragma once

#include <string>

#include "shell/gtk/config.h"
#include "shell/shell.h"
#include "util/result.h"

// The GTK window backend as the application sees it: a Shell with a window.
// Toolkit-free; the implementation lives in the module vantor-shell-gtk.so,
// which the application loads with gtk_loader, and only virtual calls cross.
namespace vantor::shell::gtk {

// Its window calls run on the main loop only (else they fail);
// start_dragging() moves the window with the pointer button held down over
// it and fails when none is; center() does nothing where the system places
// windows itself (Wayland); set_size() never goes below the minimum size.
// run() returns once the pages and the window are gone.
class GtkShell : public Shell {};

// The module's entry point: makes the window and its page (visible, loading)
// on the calling thread, which runs `config.loop`. Null with `*error` set
// when the display cannot be opened or the configuration is unusable.
using CreateFn = GtkShell* (*)(const Config* config, std::string* error);
inline constexpr const char* kCreateSymbol = "vantor_shell_gtk_create";

}  // namespace vantor::shell::gtk
