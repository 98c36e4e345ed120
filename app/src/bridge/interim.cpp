/*
 * Checks a call's name on the receiving thread and leaves the reading of the history to a pool
 * job.
 */
#include "bridge/interim.h"

#include <utility>

#include <fmt/format.h>

namespace vantor::bridge {

InterimHandler::InterimHandler(DispatcherPool& pool, HistorySource history)
    : pool_(pool), history_(std::move(history)) {}

void InterimHandler::accept(Call call) {
  if (call.cmd != "scheduled_scan_history") {
    call.reply.fail(fmt::format("Command {} not found", call.cmd));
    return;
  }
  // Copied so the refusal below can still answer after the job is dropped.
  Reply reply = call.reply;
  auto submitted = pool_.submit([history = history_, reply] { reply.answer(history()); });
  if (!submitted) reply.fail(submitted.error().message());
}

}  // namespace vantor::bridge
