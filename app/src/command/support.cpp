#include "command/support.h"

#include <exception>

#include <fmt/format.h>

namespace vantor::command {

std::string Command::join_failure_text(std::string_view what) const {
  if (join_failure.empty()) return std::string(what);
  return fmt::format(fmt::runtime(join_failure), what);
}

std::string current_exception_text() { return orlo::exception_text(std::current_exception()); }

}  // namespace vantor::command
