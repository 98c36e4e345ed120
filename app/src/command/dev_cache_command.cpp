#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer development_cache_scan(const Context&, const Payload&) {
  return orlo::Error::message("development_cache_scan: not available");
}

}  // namespace vantor::command
