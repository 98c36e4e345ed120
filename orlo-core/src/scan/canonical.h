#pragma once

#include <string>

namespace orlo::scan {

// The path resolved by the operating system: absolute, every symbolic link
// followed, no "." or ".." left. When it cannot be resolved for any reason (a
// dangling link, a vanished entry, no permission) the path comes back
// unchanged; never an error. Reads the file system; safe on any thread.
std::string canonicalize_entry_path(std::string path);

}  // namespace orlo::scan
