/*
 * Stateless helpers that expand a leading "~", turn clock times into whole seconds and test a name
 * for a leading dot.
 */
#include "scan/path.h"

#include "util/pathx.h"

namespace orlo::scan::path {

std::string expand_tilde(std::string_view raw, std::string_view home) {
  if (raw == "~") return std::string(home);
  if (raw.size() >= 2 && raw.substr(0, 2) == "~/") return pathx::join(home, raw.substr(2));
  // Other users' forms such as "~bob/x" stay unchanged.
  return std::string(raw);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Before 1970 the count is negative, and a bare cast would wrap -1 to a huge value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_time_now() { return unix_seconds(std::chrono::system_clock::now()); }

bool is_hidden(std::string_view path) {
  const auto name = pathx::text_file_name(path);
  // front() needs a non-empty name.
  if (!name || name->empty()) return false;
  return name->front() == '.';
}

}  // namespace orlo::scan::path
