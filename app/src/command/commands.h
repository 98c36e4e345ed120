#pragma once

#include <functional>

#include "command/context.h"
#include "command/support.h"

// The bodies of the 26 commands. Each runs on the thread the dispatcher
// chose for it (layer.h) and gives its whole answer; the engine work of one
// runs on that thread too.
namespace vantor::command {

// Rule scan and analysis.
Answer scan(const Context& ctx, const Payload& args);
Answer analyze(const Context& ctx, const Payload& args);
Answer cancel_scan(const Context& ctx, const Payload& args);

// Development-cache scan.
Answer development_cache_scan(const Context& ctx, const Payload& args);
Answer cancel_development_cache_scan(const Context& ctx, const Payload& args);

// Cleanup preview and cleanup; the cleanup's two names do the same.
Answer reclaim_preview(const Context& ctx, const Payload& args);
Answer reclaim_apply(const Context& ctx, const Payload& args);
Answer reclaim_apply_with_progress(const Context& ctx, const Payload& args);
Answer cancel_cleanup(const Context& ctx, const Payload& args);

// A cleanup's call as the receiving thread accepts it, in arrival order:
// the cleanup takes its place in the cancel slot there, before it waits for
// a pool thread, so a cancel_cleanup that comes after the call reaches it.
// Gives the body to run on the pool, once; a body dropped unrun gives the
// place up. The two bodies above take their place when they start.
using AdmittedBody = std::function<Answer(const Context& ctx, const Payload& args)>;
AdmittedBody admit_reclaim_apply();
AdmittedBody admit_reclaim_apply_with_progress();

// Restore area.
Answer restore_list(const Context& ctx, const Payload& args);
Answer restore_apply(const Context& ctx, const Payload& args);
Answer restore_delete(const Context& ctx, const Payload& args);
Answer restore_delete_by_risk(const Context& ctx, const Payload& args);

// Disk figures.
Answer disk_overview(const Context& ctx, const Payload& args);
Answer full_disk_access_status(const Context& ctx, const Payload& args);
// The engine service's home folder as (lossy) text: the page shows it as "~".
Answer home_folder(const Context& ctx, const Payload& args);
Answer disk_space_analysis(const Context& ctx, const Payload& args);

// Updates. update_restart answers null; the dispatcher restarts once the
// answer is out (restart_after_answer).
Answer update_check(const Context& ctx, const Payload& args);
Answer update_download(const Context& ctx, const Payload& args);
Answer update_install(const Context& ctx, const Payload& args);
Answer update_restart(const Context& ctx, const Payload& args);
void restart_after_answer(const Context& ctx);

// Settings, on the settings worker.
Answer config_read(const Context& ctx, const Payload& args);
Answer config_update(const Context& ctx, const Payload& args);

// Paths and links.
Answer pick_path(const Context& ctx, const Payload& args);
Answer open_path(const Context& ctx, const Payload& args);
Answer open_external_url(const Context& ctx, const Payload& args);

// The scan history.
Answer scheduled_scan_history(const Context& ctx, const Payload& args);

}  // namespace vantor::command
