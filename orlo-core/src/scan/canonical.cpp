/*
 * Resolves a path through fs::real_path and falls back to the text given.
 */
#include "scan/canonical.h"

#include <utility>

#include "fs/files.h"

namespace orlo::scan {

std::string canonicalize_entry_path(std::string path) {
  auto resolved = fs::real_path(path);
  return resolved ? std::move(*resolved) : std::move(path);
}

}  // namespace orlo::scan
