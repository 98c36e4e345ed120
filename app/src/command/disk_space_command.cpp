#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer disk_space_analysis(const Context&, const Payload&) {
  return orlo::Error::message("disk_space_analysis: not available");
}

}  // namespace vantor::command
