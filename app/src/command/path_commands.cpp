#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer pick_path(const Context&, const Payload&) { return orlo::Error::message("pick_path: not available"); }
Answer open_path(const Context&, const Payload&) { return orlo::Error::message("open_path: not available"); }
Answer open_external_url(const Context&, const Payload&) {
  return orlo::Error::message("open_external_url: not available");
}

}  // namespace vantor::command
