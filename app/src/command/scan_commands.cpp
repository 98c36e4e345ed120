#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer scan(const Context&, const Payload&) { return orlo::Error::message("scan: not available"); }
Answer analyze(const Context&, const Payload&) { return orlo::Error::message("analyze: not available"); }

}  // namespace vantor::command
