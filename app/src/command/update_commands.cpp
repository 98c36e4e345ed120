#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer update_check(const Context&, const Payload&) { return orlo::Error::message("update_check: not available"); }
Answer update_download(const Context&, const Payload&) {
  return orlo::Error::message("update_download: not available");
}
Answer update_install(const Context&, const Payload&) { return orlo::Error::message("update_install: not available"); }
Answer update_restart(const Context&, const Payload&) { return orlo::Error::message("update_restart: not available"); }

}  // namespace vantor::command
namespace vantor::command {
void restart_after_answer(const Context& ctx) { ctx.app.shell.restart(); }
}  // namespace vantor::command
