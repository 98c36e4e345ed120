#include "scan/canonical.h"

#include <cstdlib>
#include <memory>

namespace orlo::scan {

std::string canonicalize_entry_path(std::string path) {
  // A NUL cannot be part of a path: the system would resolve only the text before it.
  if (path.find('\0') != std::string::npos) return path;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) return path;
  return std::string(resolved.get());
}

}  // namespace orlo::scan
