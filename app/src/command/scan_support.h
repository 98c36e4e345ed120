#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "command/support.h"
#include "history.h"
#include "scan/path.h"
#include "seams.h"
#include "state.h"
#include "util/result.h"

// What the two scan commands share besides the general command helpers: the
// times of a history entry, the engine job whose failure to finish stays
// apart from the engine's own failure, and the history append.
namespace vantor::command {

using orlo::scan::path::unix_seconds;

// The engine job of a scan command: the outer failure is the job's
// join-failure text (it did not finish), the inner result the engine's.
template <class T>
using Joined = orlo::Result<orlo::Result<T>>;

template <class T, class F>
Joined<T> run_scan_job(const Context& ctx, const Command& cmd, F&& job) {
  return run_job(ctx, cmd, [&]() -> Joined<T> { return std::forward<F>(job)(); });
}

// Appends the entry to the scan history and, once it is written, tells the
// page; the append's failure text otherwise (nothing is sent then).
inline orlo::Result<void> record_history(const Context& ctx, history::Entry entry) {
  ORLO_TRY(auto entries, ctx.app.state.append_scan_history_entry(std::move(entry)));
  (void)history::emit_updated(ctx.app.shell, std::move(entries));
  return orlo::ok();
}

}  // namespace vantor::command
