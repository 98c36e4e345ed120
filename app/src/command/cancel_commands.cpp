#include "command/commands.h"
#include "state.h"

// The scan cancels and the scan history: short enough for any thread.
namespace vantor::command {

Answer cancel_scan(const Context& ctx, const Command&, const Payload&) {
  ctx.app.state.request_cancel(state::ScanKind::Rule);
  return std::string(kNull);
}

Answer cancel_development_cache_scan(const Context& ctx, const Command&, const Payload&) {
  ctx.app.state.request_cancel(state::ScanKind::DevelopmentCache);
  return std::string(kNull);
}

Answer scheduled_scan_history(const Context& ctx, const Command&, const Payload&) {
  ORLO_TRY(auto history, ctx.app.state.scheduled_scan_history());
  return answer_record(history);
}

}  // namespace vantor::command
