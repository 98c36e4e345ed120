/*
 * Cuts the requested categories down to what the Full Disk Access status allows, scans the rest
 * while sending progress events, and settles the current scan, the history and the answer from one
 * report. A request with nothing left to scan is answered early, without the scan slot. Otherwise
 * the slot is taken before the first event and held until the state and the history are settled.
 * The progress throttle lives inside the scan job; the opening and closing progress events go past
 * it.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command/commands.h"
#include "command/dev_cache_scan.h"
#include "command/scan_records.h"
#include "command/scan_support.h"
#include "scan/permission.h"
#include "util/saturating.h"
#include "util/utf8.h"

// The development-cache scan behind the main window's start button. A
// completed scan becomes the current one, which the cleanup preview and the
// cleanup work from; a stopped one leaves none.
namespace vantor::command {
namespace {

using orlo::Error;
using orlo::platform::FullDiskAccessStatus;
using orlo::scan::dev_cache::DevelopmentCacheCategory;
using orlo::scan::dev_cache::DevelopmentCacheScanFailure;
using orlo::scan::dev_cache::DevelopmentCacheScanProgress;
using orlo::scan::dev_cache::DevelopmentCacheScanReport;
using orlo::types::command::DevelopmentCacheScanCommandRequest;

constexpr auto kProgressEvent = events::kDevelopmentCacheScanProgress;
constexpr auto kErrorEvent = events::kDevelopmentCacheScanError;
constexpr std::string_view kTrigger = "ManualDevelopmentCacheScan";

// Categories left out, each with a failure in its place, unless the access status is Granted.
bool is_protected(DevelopmentCacheCategory category) {
  return category == DevelopmentCacheCategory::Docker || category == DevelopmentCacheCategory::SystemCache;
}

// What the page shows once the scan has ended: the report's own figures
// under the final text.
DevelopmentCacheScanProgressPayload final_progress(const DevelopmentCacheScanReport& report) {
  DevelopmentCacheScanProgressPayload out;
  if (report.cancelled || report.timed_out) {
    // With both flags set the time-out wins, as it does when the history entry is chosen.
    out.current_path = report.timed_out ? "scan timed out" : "scan cancelled";
    out.progress_percent = 0;
  } else {
    out.current_path = "scan complete";
    out.progress_percent = 100;
  }
  out.scanned_bytes = report.total_size_bytes;
  out.scanned_file_count = report.total_file_count;
  out.scanned_path_count = report.scanned_path_count;
  out.failed_path_count = report.failed_path_count;
  // Stops at the type's maximum instead of wrapping. 40 scanned and 2 skipped paths give 42;
  // failed paths are not added.
  out.total_path_count = orlo::saturating_add(report.scanned_path_count, report.skipped_path_count);
  return out;
}

}  // namespace

// Any status but Granted holds the protected categories back. Docker with one unprotected category
// then gives one category to scan and one failure; Docker alone gives nothing to scan and one
// failure. An empty request also has nothing to scan, but brings no failure.
PreparedScanCategories prepare_scan_categories(const orlo::platform::Platform& platform,
                                               const std::vector<DevelopmentCacheCategory>& requested) {
  const FullDiskAccessStatus access = orlo::scan::permission::full_disk_access_status(platform);
  if (requested.empty()) return {.categories = {}, .skip_failures = {}, .nothing_to_scan = true};
  if (access == FullDiskAccessStatus::Granted)
    return {.categories = requested, .skip_failures = {}, .nothing_to_scan = false};
  PreparedScanCategories out;
  for (DevelopmentCacheCategory category : requested) {
    if (is_protected(category)) {
      out.skip_failures.push_back(protected_category_skip_failure(category));
    } else {
      out.categories.push_back(category);
    }
  }
  out.nothing_to_scan = out.categories.empty();
  return out;
}

// Meant for the categories is_protected accepts: whatever is not Docker gets the System Cache
// text.
DevelopmentCacheScanFailure protected_category_skip_failure(DevelopmentCacheCategory category) {
  if (category == DevelopmentCacheCategory::Docker) {
    return {"~/Library/Containers/com.docker.docker",
            "permission denied: Full Disk Access is required for the Docker container scan."};
  }
  return {"~/Library/Caches", "permission denied: Full Disk Access is required for the System Cache scan."};
}

DevelopmentCacheScanReport skipped_permission_report(std::uint64_t started_at,
                                                     std::vector<DevelopmentCacheScanFailure> failures) {
  DevelopmentCacheScanReport report;
  report.started_at = started_at;
  // No scan was cut short, so the figures count as complete; the failures tell what was skipped.
  report.statistics_complete = true;
  report.append_failures(std::move(failures));
  return report;
}

void DevelopmentCacheProgressThrottle::offer(const DevelopmentCacheScanProgress& record) {
  // Read before waiting for the lock, so a record kept waiting by another
  // thread's send is not counted as later than it came.
  const auto now = now_();
  auto guard = last_.lock();
  // Without the lock the record is dropped and the scan goes on.
  if (!guard.ok()) return;
  if (offered_) offered_(now, record);
  std::optional<Sent>& last = **guard;
  // A clock that went back gives a negative span: no time has passed.
  const bool due = !last || record.progress_percent > 99 || record.progress_percent != last->payload.progress_percent ||
                   now - last->at >= kInterval;
  // A record held back is not kept, and the interval still runs from the last one sent. After a 40
  // was sent, another 40 within kInterval stops here, while a 41 goes out at once.
  if (!due) return;
  auto payload = DevelopmentCacheScanProgressPayload::from(record);
  // Sent under the lock, so events leave in the order they were chosen; send_ must not offer a
  // record itself.
  send_(payload);
  last = Sent{std::move(payload), now};
}

Answer development_cache_scan(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<DevelopmentCacheScanCommandRequest>(args, cmd));
  ORLO_CHECK(refuse_split_paths(cmd, req.roots));
  state::AppState& state = ctx.app.state;
  PreparedScanCategories prepared = prepare_scan_categories(*ctx.platform, req.categories);
  const std::uint64_t started_at = unix_seconds(ctx.app.seams.clocks.wall());

  // Nothing left to scan answers at once, beside any running scan.
  if (prepared.nothing_to_scan) {
    auto report = skipped_permission_report(started_at, std::move(prepared.skip_failures));
    // Stored as a finished scan would be, with no categories. No event is sent and no history
    // entry is written on this path.
    ORLO_CHECK(state.cache_development_scan(req.roots, std::move(prepared.categories), report));
    return answer_record(DevelopmentCacheScanCommandResponse{std::move(report)});
  }

  // Taken before any event, so a refused call sends no progress and leaves no history entry.
  auto guard = state.take_scan(state::ScanKind::DevelopmentCache);
  if (!guard) return Error::message("Scan already in progress");
  // The duration is measured on the steady clock, so a change of the system's time during the scan
  // does not alter it; started_at is wall time.
  const auto started = ctx.app.seams.clocks.steady();
  ORLO_TRY(auto service, state.copy_service());

  history::Entry entry;
  entry.started_at_unix = started_at;
  entry.trigger = std::string(kTrigger);
  // Only the history's text is lossy: the scanner and the stored scan get the roots as they came.
  for (const auto& root : req.roots) entry.roots.push_back(orlo::utf8::lossy(root));

  emit(ctx, kProgressEvent, DevelopmentCacheScanProgressPayload{.current_path = "准备扫描开发环境缓存"});

  const std::shared_ptr<const std::atomic<bool>> cancel = guard->cancel();
  // The job captures this call's locals by reference, so it must have ended before they go.
  auto joined = run_scan_job<DevelopmentCacheScanReport>(ctx, cmd, [&]() -> orlo::Result<DevelopmentCacheScanReport> {
    DevelopmentCacheProgressThrottle throttle(
        ctx.app.seams.clocks.steady,
        [&ctx](const DevelopmentCacheScanProgressPayload& payload) { emit(ctx, kProgressEvent, payload); },
        ctx.hooks.progress_offered);
    const orlo::scan::dev_cache::ProgressCallback progress = [&throttle](DevelopmentCacheScanProgress record) {
      throttle.offer(record);
    };
    ORLO_TRY(auto report,
             service.development_cache_scan_with_roots_and_progress(req.roots, prepared.categories, progress, cancel));
    // After the scanner's own failures, counted with them.
    report.append_failures(prepared.skip_failures);
    return report;
  });
  // Failures come in two layers: here the job gave no result, and the error is answered without an
  // error event; below, the scanner's own error goes out both as an event and as the answer.
  if (!joined.ok()) return std::move(joined).error();
  auto outcome = std::move(joined).value();
  if (!outcome.ok()) {
    std::string message = outcome.error().message();
    emit(ctx, kErrorEvent, ScanErrorPayload{message});
    guard->release();
    return Error::message(std::move(message));
  }

  DevelopmentCacheScanReport& report = *outcome;
  // Read once more: a cancel that came as the scanner finished still counts.
  if (!report.timed_out && cancel->load()) report.cancelled = true;
  // Settled before the closing events and the choice below, which both read these flags.
  if (report.cancelled || report.timed_out) report.statistics_complete = false;
  emit(ctx, kProgressEvent, final_progress(report));
  // Sent for stopped scans too, so a listener has to look at the report's flags.
  emit(ctx, events::kDevelopmentCacheScanComplete, report);

  std::optional<history::Entry> recorded;
  if (report.timed_out) {
    ORLO_CHECK(state.clear_current_development_scan());
    entry.status = "TimedOut";
    entry.error_message = "scan timed out";
    recorded = std::move(entry);
  } else if (report.cancelled || !report.statistics_complete) {
    ORLO_CHECK(state.clear_current_development_scan());
  } else {
    ORLO_CHECK(state.cache_development_scan(req.roots, prepared.categories, report));
    entry.status = "Succeeded";
    entry.finding_count = report.items.size();
    entry.total_bytes = report.total_size_bytes;
    recorded = std::move(entry);
  }
  if (recorded) {
    recorded->duration_seconds = whole_seconds(ctx.app.seams.clocks.steady() - started);
    // The answer stays the report; the page hears of the failed append.
    if (auto appended = record_history(ctx, std::move(*recorded)); !appended.ok()) {
      emit(ctx, kErrorEvent, ScanErrorPayload{appended.error().message()});
    }
  }
  // Held until the current scan and the history are settled, so another scan of this kind cannot
  // come between; given up before the answer, so a page that starts again on it finds the slot
  // free.
  guard->release();
  // Moved only here, as the events, the stored scan and the history entry all read the report
  // first.
  return answer_record(DevelopmentCacheScanCommandResponse{std::move(report)});
}

}  // namespace vantor::command
