#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer restore_list(const Context&, const Payload&) { return orlo::Error::message("restore_list: not available"); }
Answer restore_apply(const Context&, const Payload&) { return orlo::Error::message("restore_apply: not available"); }
Answer restore_delete(const Context&, const Payload&) { return orlo::Error::message("restore_delete: not available"); }
Answer restore_delete_by_risk(const Context&, const Payload&) {
  return orlo::Error::message("restore_delete_by_risk: not available");
}

}  // namespace vantor::command
