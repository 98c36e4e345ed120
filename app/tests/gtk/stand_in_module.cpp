// Stands in for the window backend in the loader's tests: the same entry
// point, no toolkit.
#include <string>

#include "shell/gtk/gtk_shell.h"

extern "C" __attribute__((visibility("default"))) vantor::shell::gtk::GtkShell* vantor_shell_gtk_create(
    const vantor::shell::gtk::Config*, std::string* error) {
  if (error != nullptr) *error = "stand-in backend";
  return nullptr;
}
