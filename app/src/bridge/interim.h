#pragma once

#include <functional>
#include <string>

#include "bridge/bridge.h"
#include "bridge/dispatcher.h"
#include "util/result.h"

// The command handler the application runs with until its command layer
// exists: it answers the scan history and declines every other command.
namespace vantor::bridge {

// The history's JSON text, or the error whose message the page is given.
using HistorySource = std::function<orlo::Result<std::string>()>;

class InterimHandler final : public Handler {
 public:
  // The pool must outlive the handler; `history` is copied into each job.
  InterimHandler(DispatcherPool& pool, HistorySource history);

  // "scheduled_scan_history" is read on the pool; any other name is answered
  // at once with "Command {name} not found".
  void accept(Call call) override;

 private:
  DispatcherPool& pool_;
  HistorySource history_;
};

}  // namespace vantor::bridge
