#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/dispatcher.h"
#include "command/context.h"
#include "command/support.h"

// The application's command handler: routes each call by its exact name to
// one of the commands of its route table, on the thread where it must run.
//   - the three cancels: at once, on the receiving thread;
//   - config_read, config_update: on one settings worker of their own, one
//     at a time in arrival order, so the page's saves apply in the order sent;
//   - every other command: on a dispatcher-pool thread, its engine job too,
//     so nothing slow ever runs on the main loop. A cleanup takes its place
//     in the state's cleanup slot first, on the receiving thread, so a
//     cancel_cleanup that comes after it is never refused while it waits or
//     prepares.
// A cleanup, a restore or a deletion from the restore area holds the state's
// move gate while it runs; once the user's quit is due none begins.
namespace vantor::command {

enum class Runs { Receiving, Settings, Pool };

// Where `name` runs; none for a name that is not a command.
std::optional<Runs> where_runs(std::string_view name);

// Runs the body of command `name` on this thread as its row gives it, with
// the layer's answer to an exception leaving it; the thread, the settings hook, the move gate and
// the row's `after` are left out. "Command {name} not found" for a name that
// is not a command. For tests that need a body on a thread of their own.
Answer run_body(const Context& ctx, std::string_view name, const Payload& args);

class CommandLayer final : public bridge::Handler {
 public:
  // `pool` and everything `ctx` refers to must outlive the layer.
  CommandLayer(Context ctx, bridge::DispatcherPool& pool);
  ~CommandLayer() override;
  CommandLayer(const CommandLayer&) = delete;
  CommandLayer& operator=(const CommandLayer&) = delete;

  // Unknown names are answered "Command {name} not found".
  void accept(bridge::Call call) override;

  // The command of `call` started (or, for the receiving thread's, answered);
  // false for a name outside the table, the call left unanswered.
  bool dispatch_command(bridge::Call& call);

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  bridge::DispatcherPool& pool_;
  std::unique_ptr<bridge::DispatcherPool> settings_;
};

}  // namespace vantor::command
