/*
 * Builds the failure texts that commands answer with, from caught exceptions and from request
 * paths holding a NUL byte.
 */
#include "command/support.h"

#include <exception>

#include <fmt/format.h>

namespace vantor::command {

std::string Command::join_failure_text(std::string_view what) const {
  if (join_failure.empty()) return std::string(what);
  // The template is known only at run time, so fmt checks it here: "scan: {}" with "disk full"
  // gives "scan: disk full".
  return fmt::format(fmt::runtime(join_failure), what);
}

bool names_one_path(std::string_view path) { return path.find('\0') == std::string_view::npos; }

orlo::Result<void> refuse_split_paths(const Command& cmd, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!names_one_path(path)) return orlo::types::command::detail::invalid_args(cmd.name, "path holds a NUL byte");
  }
  return orlo::ok();
}

std::string current_exception_text() { return orlo::exception_text(std::current_exception()); }

}  // namespace vantor::command
