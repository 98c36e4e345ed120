#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer disk_overview(const Context&, const Payload&) { return orlo::Error::message("disk_overview: not available"); }
Answer full_disk_access_status(const Context&, const Payload&) {
  return orlo::Error::message("full_disk_access_status: not available");
}

}  // namespace vantor::command
