#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scan/glob.h"
#include "util/result.h"

namespace orlo::scan::exclude {

// The scan-wide exclusion test. Built once before a scan's workers start,
// then only read: is_match may be called from any number of threads at once.
// A default-constructed value excludes nothing.
struct ScanExcludes {
  std::vector<std::string> paths;  // excluded folders, in the order given
  glob::PatternSet glob_set;       // the compiled exclude patterns

  // A pattern without "/" or "\" matches a last component anywhere (it is
  // compiled as "**/" + pattern); any other is compiled as written. Fails on
  // the first pattern that does not compile: "invalid exclude pattern: {}"
  // naming the pattern as configured, the matcher's fault beneath.
  static Result<ScanExcludes> from_parts(std::vector<std::string> paths, const std::vector<std::string>& patterns);

  // True when `path` lies at or under an excluded path (by whole components)
  // or when a pattern matches its whole text.
  bool is_match(std::string_view path) const;
};

}  // namespace orlo::scan::exclude
