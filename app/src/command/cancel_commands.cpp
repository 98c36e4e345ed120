#include "command/commands.h"
#include "state/state.h"

// The scan cancels and the scan history: short enough for any thread.
namespace vantor::command {

// One sequentially consistent store; a flag set while nothing runs is
// cleared by the next scan's start.
Answer cancel_scan(const Context& ctx, const Payload&) {
  ctx.app.state.scan_cancel_requested->store(true);
  return std::string(kNull);
}

Answer cancel_development_cache_scan(const Context& ctx, const Payload&) {
  ctx.app.state.development_scan_cancel_requested->store(true);
  return std::string(kNull);
}

Answer scheduled_scan_history(const Context& ctx, const Payload&) {
  ORLO_TRY(auto history, ctx.app.state.scheduled_scan_history());
  return answer_record(history);
}

}  // namespace vantor::command
