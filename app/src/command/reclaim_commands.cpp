#include "command/commands.h"

// Built next; answers that it is not there yet.
namespace vantor::command {

Answer reclaim_preview(const Context&, const Payload&) {
  return orlo::Error::message("reclaim_preview: not available");
}
Answer reclaim_apply_with_progress(const Context&, const Payload&) {
  return orlo::Error::message("reclaim_apply_with_progress: not available");
}
Answer cancel_cleanup(const Context&, const Payload&) { return std::string(kNull); }

}  // namespace vantor::command
