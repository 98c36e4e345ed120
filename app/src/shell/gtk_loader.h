#pragma once

#include <string_view>

#include "shell/gtk/gtk_shell.h"
#include "util/result.h"

// Finds the GTK window backend beside the program and maps it. Toolkit-free:
// the loopback backend runs without GTK, WebKitGTK or AppIndicator mapped.
namespace vantor::shell {

// The module's file name, in "../lib/" of the program's folder.
inline constexpr std::string_view kGtkModuleName = "vantor-shell-gtk.so";

// The mapped module's entry point.
struct GtkBackend {
  gtk::CreateFn create = nullptr;
};

// Maps exactly <folder of real_binary_path>/../lib/vantor-shell-gtk.so (no
// search path) and gives its entry point; the module stays mapped until the
// process ends. `real_binary_path` is the program's absolute, resolved path
// (/proc/self/exe). The error names the path and the loader's reason.
orlo::Result<GtkBackend> load_gtk_backend(std::string_view real_binary_path);

}  // namespace vantor::shell
