#include "scan/exclude.h"

#include <fmt/format.h>

#include "util/pathx.h"

namespace orlo::scan::exclude {

Result<ScanExcludes> ScanExcludes::from_parts(std::vector<std::string> paths,
                                              const std::vector<std::string>& patterns) {
  std::vector<glob::Glob> globs;
  globs.reserve(patterns.size());
  for (const std::string& raw : patterns) {
    const bool as_written = raw.find_first_of("/\\") != std::string::npos;
    auto compiled = glob::Glob::compile(as_written ? raw : "**/" + raw);
    if (!compiled.ok()) return std::move(compiled).error().context(fmt::format("invalid exclude pattern: {}", raw));
    globs.push_back(std::move(compiled).value());
  }
  // Joining compiled globs into one set cannot fail, so there is no
  // "failed to build exclude pattern set" case to report here.
  ScanExcludes out;
  out.paths = std::move(paths);
  out.glob_set = glob::PatternSet(globs);
  return out;
}

bool ScanExcludes::is_match(std::string_view path) const {
  for (const std::string& excluded : paths) {
    if (pathx::starts_with(path, excluded)) return true;
  }
  return glob_set.is_match(path);
}

}  // namespace orlo::scan::exclude
