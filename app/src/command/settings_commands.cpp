#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer config_read(const Context&, const Payload&) { return orlo::Error::message("config_read: not available"); }
Answer config_update(const Context&, const Payload&) { return orlo::Error::message("config_update: not available"); }

}  // namespace vantor::command
