#pragma once

#include <functional>

#include "command/context.h"
#include "command/support.h"

// The bodies of the commands, each named by its row in the route table
// (layer.cpp), which also says on which thread it runs; each gives its
// whole answer, and the engine work of one runs on that thread too. `cmd`
// is the body's own row: the name its request and its hooks go by, and the
// text an exception of its job answers.
namespace vantor::command {

// Rule scan and analysis.
Answer scan(const Context& ctx, const Command& cmd, const Payload& args);
Answer analyze(const Context& ctx, const Command& cmd, const Payload& args);
Answer cancel_scan(const Context& ctx, const Command& cmd, const Payload& args);

// Development-cache scan.
Answer development_cache_scan(const Context& ctx, const Command& cmd, const Payload& args);
Answer cancel_development_cache_scan(const Context& ctx, const Command& cmd, const Payload& args);

// Cleanup preview and cleanup; the cleanup's two names share one body, and
// its texts name the one called.
Answer reclaim_preview(const Context& ctx, const Command& cmd, const Payload& args);
Answer reclaim_apply(const Context& ctx, const Command& cmd, const Payload& args);
Answer cancel_cleanup(const Context& ctx, const Command& cmd, const Payload& args);

// A cleanup's call as the receiving thread accepts it, in arrival order:
// the cleanup takes its place in the state's cleanup slot there, before it
// waits for a pool thread, so a cancel_cleanup that comes after the call
// reaches it. Gives the body to run on the pool, once; a body dropped unrun
// gives the place up. reclaim_apply takes its place when it starts.
using AdmittedBody = std::function<Answer(const Context& ctx, const Payload& args)>;
AdmittedBody admit_reclaim_apply(const Context& ctx, const Command& cmd);

// Restore area.
Answer restore_list(const Context& ctx, const Command& cmd, const Payload& args);
Answer restore_apply(const Context& ctx, const Command& cmd, const Payload& args);
Answer restore_delete(const Context& ctx, const Command& cmd, const Payload& args);
Answer restore_delete_by_risk(const Context& ctx, const Command& cmd, const Payload& args);

// Disk figures.
Answer disk_overview(const Context& ctx, const Command& cmd, const Payload& args);
Answer full_disk_access_status(const Context& ctx, const Command& cmd, const Payload& args);
// The engine service's home folder as (lossy) text: the page shows it as "~".
Answer home_folder(const Context& ctx, const Command& cmd, const Payload& args);
Answer disk_space_analysis(const Context& ctx, const Command& cmd, const Payload& args);

// Updates. update_restart answers null; the dispatcher restarts once the
// answer is out (restart_after_answer).
Answer update_check(const Context& ctx, const Command& cmd, const Payload& args);
Answer update_download(const Context& ctx, const Command& cmd, const Payload& args);
Answer update_install(const Context& ctx, const Command& cmd, const Payload& args);
Answer update_restart(const Context& ctx, const Command& cmd, const Payload& args);
void restart_after_answer(const Context& ctx);

// Settings, on the settings worker.
Answer config_read(const Context& ctx, const Command& cmd, const Payload& args);
Answer config_update(const Context& ctx, const Command& cmd, const Payload& args);

// Paths and links.
Answer pick_path(const Context& ctx, const Command& cmd, const Payload& args);
Answer open_path(const Context& ctx, const Command& cmd, const Payload& args);
Answer open_external_url(const Context& ctx, const Command& cmd, const Payload& args);

// The scan history.
Answer scheduled_scan_history(const Context& ctx, const Command& cmd, const Payload& args);

}  // namespace vantor::command
