/*
 * Turns configured path texts into absolute paths, the list form passing each item through the
 * single one.
 */
#include "config/paths.h"

#include <fmt/format.h>

#include "scan/path.h"
#include "util/pathx.h"

namespace orlo::config {

Result<std::string> resolve_config_path(std::string_view raw, std::string_view home) {
  std::string expanded = scan::path::expand_tilde(raw, home);
  // Checked after the expansion, because a text starting with "~" is not absolute before it; the
  // message quotes the text as configured.
  if (!pathx::is_absolute(expanded)) return Error::message(fmt::format("config path must be absolute: {}", raw));
  return expanded;
}

Result<std::vector<std::string>> resolve_config_paths(const std::vector<std::string>& raws, std::string_view home) {
  std::vector<std::string> out;
  out.reserve(raws.size());
  for (const auto& raw : raws) {
    ORLO_TRY(std::string p, resolve_config_path(raw, home));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace orlo::config
