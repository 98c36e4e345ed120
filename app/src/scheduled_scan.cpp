/*
 * Runs one scheduled scan per pass of a background loop. A pass reads the configuration afresh,
 * claims the scan flag, scans on a copy of the service, then notifies the user if asked, stores a
 * history entry and sends the pages the updated history. What a pass returns is the pause before
 * the next: the retry pause when scanning is off or the service can't be had, else what is left of
 * the interval.
 */
#include "scheduled_scan.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "background.h"
#include "history.h"
#include "scan/path.h"
#include "seams.h"
#include "state.h"

namespace vantor::scheduled_scan {
namespace {

using orlo::scan::path::unix_seconds;
using orlo::analyzer::service::OrloService;
using orlo::types::command::ScheduledScanHistoryEntry;

}  // namespace

std::chrono::nanoseconds Loop::pass() {
  // The configuration comes back by value, so nothing below refers to the service after
  // with_service returns.
  auto config = app_.state.with_service(
      [](const OrloService& held) -> orlo::Result<orlo::types::config::AppConfig> { return held.app_config(); });
  if (!config.ok()) return background::kRetryPause;
  const orlo::types::config::ScheduledScanConfig settings = config->scheduled_scan;
  std::vector<std::string> roots = std::move(config->scan.project_roots);
  if (!settings.enabled) return background::kRetryPause;

  const auto started_wall = app_.seams.clocks.wall();
  const auto started = app_.seams.clocks.steady();
  const auto period = background::interval(settings.interval_seconds);
  // Measured on the steady clock, so setting the wall clock during a scan does not change the
  // pause.
  const auto rest_of_interval = [&] { return background::remaining(period, app_.seams.clocks.steady() - started); };

  // Given back however the pass ends, an exception included, so a manual
  // scan is never locked out for good.
  auto flag = app_.state.take_scan(state::ScanKind::Scheduled);
  // Another scan holds the flag: this turn is skipped without a history entry or a notification.
  if (!flag) return rest_of_interval();

  auto service = app_.state.copy_service();
  if (!service.ok()) return background::kRetryPause;
  const auto report = service->scan();

  ScheduledScanHistoryEntry entry;
  entry.started_at_unix = unix_seconds(started_wall);
  entry.duration_seconds = whole_seconds(app_.seams.clocks.steady() - started);
  entry.trigger = std::string(kTrigger);
  entry.roots = std::move(roots);
  if (report.ok()) {
    // Counts are filled in on success alone; a failed entry keeps their defaults and carries the
    // error text instead.
    entry.status = "Succeeded";
    entry.finding_count = report->summary.finding_count;
    entry.total_bytes = report->summary.total_bytes;
  } else {
    entry.status = "Failed";
    entry.error_message = report.error().message();
  }
  if (settings.notify_on_result) {
    if (report.ok()) {
      (void)app_.shell.notify(std::string(kCompletedTitle),
                              fmt::format("Found {} items ({} bytes), warnings: {}.",
                                          report->summary.finding_count,
                                          report->summary.total_bytes,
                                          report->warnings.size()));
    } else {
      (void)app_.shell.notify(std::string(kFailedTitle),
                              fmt::format("Scheduled scan failed: {}", report.error().message()));
    }
  }
  if (auto entries = app_.state.append_scan_history_entry(std::move(entry)); entries.ok()) {
    (void)history::emit_updated(app_.shell, std::move(*entries));
  }
  // Held until the entry is stored, so the next holder of the flag starts after this scan is in
  // the history.
  flag->release();
  return rest_of_interval();
}

void spawn(App app) { background::spawn_loop<Loop>(app); }

}  // namespace vantor::scheduled_scan
