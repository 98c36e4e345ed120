/*
 * Loads the window backend module from a fixed place relative to the program and hands back its
 * entry point. The path is checked, turned into the module's path, mapped, then searched for the
 * one symbol; a failure at each step returns an error.
 */
#include "shell/gtk_loader.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "util/pathx.h"

namespace vantor::shell {

using orlo::Error;
using orlo::Result;

Result<GtkBackend> load_gtk_backend(std::string_view real_binary_path) {
  namespace pathx = orlo::pathx;
  if (!pathx::is_absolute(real_binary_path) || !pathx::ends_at_name(real_binary_path)) {
    return Error::message(
        fmt::format("cannot find the window backend: the program path {} is not absolute", real_binary_path));
  }
  const std::string folder = pathx::normal(*pathx::parent(real_binary_path));
  // Never a bare name: dlopen would search LD_LIBRARY_PATH and the system.
  const std::string module = pathx::join(folder, fmt::format("../lib/{}", kGtkModuleName));
  // Clears any older error, so that the text read after a failure belongs to this load.
  dlerror();
  // RTLD_NOW makes a missing library function fail here, not at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving those of later loads.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Error::message(why != nullptr ? why : "unknown reason")
        .context(fmt::format("cannot load the window backend {}", module));
  }
  void* symbol = dlsym(handle, gtk::kCreateSymbol);
  if (symbol == nullptr) {
    const char* why = dlerror();
    dlclose(handle);
    return Error::message(why != nullptr ? why : "no entry point")
        .context(fmt::format("cannot load the window backend {}", module));
  }
  // dlsym gives an object pointer; POSIX guarantees it converts to a function's.
  return GtkBackend{reinterpret_cast<gtk::CreateFn>(symbol)};
}

}  // namespace vantor::shell
