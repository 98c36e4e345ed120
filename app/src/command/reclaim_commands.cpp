#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analyzer/service.h"
#include "command/commands.h"
#include "command/dev_cache_scan.h"
#include "command/reclaim_records.h"
#include "scan/control.h"
#include "scan/path.h"
#include "state/history.h"
#include "state/state.h"
#include "util/channel.h"
#include "util/saturating.h"

// The cleanup preview, the cleanup and its cancel. Both start from the stored
// development-cache scan and build their input report afresh on a copy of
// the service; the cleanup then moves the selection into the restore area on
// a copy of the service, scans the development caches again, stores that
// scan and records the cleanup in the history.
namespace vantor::command {

namespace {

using orlo::Error;
using orlo::Result;
using orlo::analyzer::progress::CleanupProgress;
using orlo::analyzer::service::OrloService;
using orlo::scan::dev_cache::DevelopmentCacheScanFailure;
using orlo::scan::dev_cache::DevelopmentCacheScanReport;
using orlo::types::progress::CleanupProgressStatus;
using orlo::types::scan::ScanReport;
using state::CachedDevelopmentScan;
using HistoryEntry = orlo::types::command::ScheduledScanHistoryEntry;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kCleanupCancelled = "cleanup cancelled";
constexpr std::string_view kNoCurrentScan =
    "No current scan is available. Run a development cache scan before cleanup.";
// Most missing ids named by the answer of a stale selection.
constexpr std::size_t kMissingIdsNamed = 3;

Error outermost(const Error& error) { return Error::message(error.message()); }

Result<CachedDevelopmentScan> stored_scan(state::AppState& state) {
  ORLO_TRY(auto cached, state.current_development_scan());
  if (!cached) return Error::message(std::string(kNoCurrentScan));
  return std::move(*cached);
}

// An input scan registered with cancel_scan from its start to its end.
class InputScan {
 public:
  explicit InputScan(state::AppState& state) : state_(state), stop_(state.begin_input_scan()) {}
  InputScan(const InputScan&) = delete;
  InputScan& operator=(const InputScan&) = delete;
  ~InputScan() { state_.end_input_scan(stop_); }
  const std::shared_ptr<state::ScanStop>& stop() const { return stop_; }

 private:
  state::AppState& state_;
  std::shared_ptr<state::ScanStop> stop_;
};

// The rule scan over the stored roots with the stored items added as
// findings, on a copy of the service: its lock is held only for the copy, so
// the other commands answer while a folder under the roots never does. The
// scan runs on a thread of its own, and the command waits until it ends or
// `stop` is given; stopped, the answer is "scan cancelled" at once, and the
// thread, which may be stuck in the file system, ends on its own and its
// report is dropped.
Result<ScanReport> reclaim_scan_report_from_cache(const Context& ctx, const Command& cmd,
                                                  const CachedDevelopmentScan& cached,
                                                  const std::shared_ptr<state::ScanStop>& stop) {
  const Error cancelled = orlo::scan::ScanControlError(orlo::scan::ScanControlError::Cancelled{}).to_error();
  // A cancel kept from before the scan began needs no scan.
  if (stop->stopped()) return cancelled;
  ORLO_TRY(OrloService service, ctx.app.state.copy_service());
  auto report = std::make_shared<std::optional<Result<ScanReport>>>();
  auto scan = [service = std::move(service), cached, stop, report, hook = ctx.hooks.input_scan, cmd] {
    Result<ScanReport> built = [&]() -> Result<ScanReport> {
      try {
        if (hook) hook(cmd.name);
        return service.reclaim_scan_report_with_development_report(
            cached.roots, cached.report, [&stop] { return stop->stopped(); });
      } catch (...) {
        return Error::message(current_exception_text());
      }
    }();
    stop->finish([&] { *report = std::move(built); });
  };
  try {
    std::thread(std::move(scan)).detach();
  } catch (const std::system_error& e) {
    return Error::message(fmt::format("failed to start the scan thread: {}", orlo::os_error_text(e.code().value())));
  }
  if (!stop->wait([&] { return report->has_value(); })) return cancelled;
  Result<ScanReport> built = std::move(**report);
  if (!built.ok()) return outermost(built.error());
  return built;
}

// Every selected id names a finding of `report`; otherwise the answer names
// the first missing ones, in selection order, a repeated id as often as given.
Result<void> ensure_selected_findings(const ScanReport& report, const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> known;
  for (const auto& finding : report.findings) known.insert(finding.id);
  std::vector<std::string_view> missing;
  for (const auto& id : ids) {
    if (known.contains(id)) continue;
    missing.push_back(id);
    if (missing.size() == kMissingIdsNamed) break;
  }
  if (missing.empty()) return orlo::ok();
  return Error::message(
      fmt::format("Selected findings are no longer available. Rescan before cleanup: {}", fmt::join(missing, ", ")));
}

// One cleanup's place in the state's cleanup slot, from the moment its call
// is accepted until it is given up, exactly once: explicitly where the order
// of the answer's steps asks for it, otherwise when the admission goes.
// Shared between the thread that accepted the call and the one that runs it.
class CleanupAdmission {
 public:
  // Takes the slot, in place of (not cancelling) an earlier cleanup. A
  // poisoned slot is left as it is: the cleanup answers its text where it
  // would fill in its progress, after its checks, as it always has.
  explicit CleanupAdmission(state::AppState& state)
      : state_(state), accepted_(std::make_shared<state::AcceptedCleanup>()) {
    state_.admit_cleanup(accepted_);
  }
  CleanupAdmission(const CleanupAdmission&) = delete;
  CleanupAdmission& operator=(const CleanupAdmission&) = delete;
  ~CleanupAdmission() { release(); }

  // Hands the progress to cancel_cleanup. A cancel that came meanwhile,
  // while the cleanup had none, reaches it here, before anything moves.
  Result<void> fill(const std::shared_ptr<CleanupProgress>& progress) {
    return state_.fill_cleanup(accepted_, progress);
  }

  // Hands cancel_cleanup the stop of the input scan (none once it ended).
  void scanning(std::shared_ptr<state::ScanStop> stop) { state_.set_cleanup_input_scan(accepted_, std::move(stop)); }

  // Empties the slot if it still holds this cleanup.
  void release() {
    if (std::exchange(released_, true)) return;
    state_.drop_cleanup(accepted_);
  }

 private:
  state::AppState& state_;
  std::shared_ptr<state::AcceptedCleanup> accepted_;
  bool released_ = false;
};

// Gives the place up when the scope ends, however it ends.
class ReleaseAtEnd {
 public:
  explicit ReleaseAtEnd(CleanupAdmission& admission) : admission_(admission) {}
  ReleaseAtEnd(const ReleaseAtEnd&) = delete;
  ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;
  ~ReleaseAtEnd() { admission_.release(); }

 private:
  CleanupAdmission& admission_;
};

// Sends each record of one cleanup's channel to the page, in order, until
// the channel has closed and is empty or a send fails.
void cleanup_progress_forwarder(orlo::Receiver<CleanupProgressEvent> records, App app) {
  try {
    while (auto record = records.recv()) {
      if (!events::send(app.events, events::kCleanupProgress, *record).ok()) return;
    }
  } catch (...) {
    // Stops as a failed send does: the progress object's later sends fail.
  }
}

// The forwarding thread of one cleanup, always waited for before the
// command answers, so no progress event reaches the page after the answer.
class ProgressForwarder {
 public:
  ProgressForwarder() = default;
  ProgressForwarder(const ProgressForwarder&) = delete;
  ProgressForwarder& operator=(const ProgressForwarder&) = delete;
  ~ProgressForwarder() { finish(); }

  Result<void> start(orlo::Receiver<CleanupProgressEvent> events, const App& app) {
    try {
      thread_ = std::thread(cleanup_progress_forwarder, std::move(events), app);
    } catch (const std::system_error& e) {
      return Error::message(
          fmt::format("failed to start cleanup progress thread: {}", orlo::os_error_text(e.code().value())));
    }
    return orlo::ok();
  }

  // Waits until the thread has sent what was queued and ended: it ends once
  // every sending end is gone (the progress object's and the final event's).
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// How the command sends a cleanup's last progress event: queued behind
// the progress records still waiting, so the page never sees a record after
// the final status; straight to the page once the forwarder has stopped.
class FinalEvent {
 public:
  FinalEvent(const Context& ctx, orlo::Sender<CleanupProgressEvent> sender) : ctx_(ctx), sender_(std::move(sender)) {}

  void send(const CleanupProgressEvent& event) {
    if (sender_ && sender_->send(event).ok()) return;
    emit(ctx_, events::kCleanupProgress, event);
  }
  // Lets go of the sending end; the forwarder ends once the progress object
  // has gone too.
  void close() { sender_.reset(); }

 private:
  const Context& ctx_;
  std::optional<orlo::Sender<CleanupProgressEvent>> sender_;
};

// What a cleanup fixes when it starts.
struct CleanupStart {
  std::uint64_t started_at = 0;  // whole seconds since the epoch
  SteadyTime instant;
  std::string progress_id;
};

struct Totals {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
};

// Each selected finding's size counted once, however often its id is given.
Totals cleanup_totals(const ScanReport& report, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> selected(ids.begin(), ids.end());
  Totals totals{.items = orlo::analyzer::service::cleanup_progress_items(report, ids)};
  for (const auto& finding : report.findings) {
    if (selected.contains(finding.id)) totals.bytes = orlo::saturating_add(totals.bytes, finding.size_bytes);
  }
  return totals;
}

// The selection as the stored scan knows it, for a cleanup stopped before
// its input report was built: each selected item counted once.
Totals stored_totals(const CachedDevelopmentScan& stored, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string_view> selected(ids.begin(), ids.end());
  Totals totals;
  for (const auto& item : stored.report.items) {
    if (!selected.contains(item.id)) continue;
    ++totals.items;
    totals.bytes = orlo::saturating_add(totals.bytes, item.size_bytes);
  }
  return totals;
}

// The last progress event of a cleanup, sent by the command itself.
CleanupProgressEvent final_event(const CleanupStart& start, const Totals& totals, CleanupProgressStatus status,
                                 std::uint64_t completed_items, std::uint64_t completed_bytes) {
  return CleanupProgressEvent{.progress_id = start.progress_id,
                              .total_items = totals.items,
                              .completed_items = completed_items,
                              .total_bytes = totals.bytes,
                              .completed_bytes = completed_bytes,
                              .current_item = std::nullopt,
                              .estimated_remaining_seconds = 0,
                              .status = std::move(status)};
}

// The work on the service copy, and what it hands back.
struct CleanupOutcome {
  orlo::types::reclaim::ReclaimResult result;
  DevelopmentCacheScanReport development;
  ScanReport after;
};

Result<CleanupOutcome> clean_and_rescan(const OrloService& service, const std::vector<std::string>& ids,
                                        const CachedDevelopmentScan& stored, const ScanReport& input,
                                        const std::shared_ptr<CleanupProgress>& progress, std::uint64_t started_at) {
  CleanupOutcome out;
  ORLO_TRY(out.result, service.reclaim_apply_with_report_and_progress(input, ids, progress));
  if (stored.categories.empty()) {
    // A stored nothing-to-scan answer: the engine would take an empty list
    // as every category, so the answer is rebuilt instead.
    out.development = skipped_permission_report(started_at, stored.report.failures);
  } else {
    const orlo::analyzer::service::DevelopmentCacheCancelSource cancel =
        std::shared_ptr<const CleanupProgress>(progress);
    ORLO_TRY(out.development,
             service.development_cache_scan_with_roots_and_progress(stored.roots, stored.categories, {}, cancel));
  }
  ORLO_TRY(out.after, service.reclaim_scan_report_with_development_report(stored.roots, out.development));
  return out;
}

// The differences are taken in two's complement on 64 bits: they wrap rather
// than fail on sizes no disk holds.
HistoryEntry cleanup_history_entry(const CleanupStart& start, SteadyTime now, const ScanReport& before,
                                   const ScanReport& after) {
  HistoryEntry entry;
  entry.started_at_unix = start.started_at;
  entry.duration_seconds = whole_seconds(now - start.instant);
  entry.trigger = "CleanupApply";
  entry.status = "Succeeded";
  for (const auto& root : after.filesystem.roots) entry.roots.push_back(root.path);
  entry.finding_count = after.summary.finding_count;
  entry.total_bytes = after.summary.total_bytes;
  entry.cleanup_snapshot = orlo::types::command::CleanupSpaceSnapshot{
      .before_finding_count = before.summary.finding_count,
      .after_finding_count = after.summary.finding_count,
      .finding_count_delta = static_cast<std::int64_t>(after.summary.finding_count - before.summary.finding_count),
      .before_total_bytes = before.summary.total_bytes,
      .after_total_bytes = after.summary.total_bytes,
      .reclaimed_bytes = static_cast<std::int64_t>(before.summary.total_bytes - after.summary.total_bytes),
  };
  return entry;
}

// Steps 3 on of a cleanup. Every sending end of the channel is gone when it
// returns, which ends the forwarding thread.
Answer run_cleanup(const Context& ctx, const Command& cmd, const std::vector<std::string>& ids,
                   const CleanupStart& start, orlo::Sender<CleanupProgressEvent> sender, ProgressForwarder& forwarder,
                   CleanupAdmission& slot) {
  state::AppState& state = ctx.app.state;
  ORLO_TRY(const CachedDevelopmentScan stored, stored_scan(state));
  FinalEvent final_sender(ctx, sender);
  bool stopped = false;
  Result<ScanReport> built = [&] {
    const InputScan scan(state);
    slot.scanning(scan.stop());
    auto report = reclaim_scan_report_from_cache(ctx, cmd, stored, scan.stop());
    slot.scanning(nullptr);
    stopped = scan.stop()->stopped();
    return report;
  }();
  // A stop from either cancel is the cleanup's, before its input report was
  // built: nothing has moved, and the totals are the stored scan's.
  if (stopped) {
    const std::string text(kCleanupCancelled);
    final_sender.send(final_event(
        start, stored_totals(stored, ids), CleanupProgressStatus{CleanupProgressStatus::Kind::Failed, text}, 0, 0));
    return Error::message(text);
  }
  ORLO_TRY(const ScanReport input, std::move(built));
  ORLO_CHECK(ensure_selected_findings(input, ids));
  const Totals totals = cleanup_totals(input, ids);
  auto progress = CleanupProgress::create(
      start.progress_id, totals.items, totals.bytes, std::move(sender), ctx.app.seams.clocks.wall);
  ORLO_CHECK(slot.fill(progress));
  ORLO_TRY(const OrloService service, state.copy_service());

  // The outer result is the job's own end (an exception: the join-failure
  // text, no final event); the inner one the work's outcome.
  auto joined = run_job(ctx, cmd, [&]() -> Result<Result<CleanupOutcome>> {
    return clean_and_rescan(service, ids, stored, input, progress, start.started_at);
  });
  if (!joined.ok()) return std::move(joined).error();
  Result<CleanupOutcome> work = std::move(joined).value();

  if (!work.ok()) {
    const std::string message = work.error().message();
    final_sender.send(
        final_event(start, totals, CleanupProgressStatus{CleanupProgressStatus::Kind::Failed, message}, 0, 0));
    slot.release();
    return Error::message(message);
  }

  // Stored whatever its cancelled or timed-out marks say: it is what is on disk now.
  ORLO_CHECK(state.cache_development_scan(stored.roots, stored.categories, std::move(work->development)));
  slot.release();
  final_sender.send(final_event(start,
                                totals,
                                CleanupProgressStatus{CleanupProgressStatus::Kind::Completed, {}},
                                totals.items,
                                work->result.reclaimed_bytes));
  // With the last sending ends gone the forwarder ends after the final
  // event, so the history event follows it.
  progress.reset();
  final_sender.close();
  forwarder.finish();

  // The items are moved and the page was told so: a history that cannot be
  // recorded does not turn the cleanup into a failure.
  auto appended =
      state.append_scan_history_entry(cleanup_history_entry(start, ctx.app.seams.clocks.steady(), input, work->after));
  if (appended.ok()) {
    (void)history::emit_updated(ctx.app.events, std::move(appended).value());
  } else {
    fmt::print(stderr, "failed to record cleanup history: {}\n", appended.error().message());
  }
  return answer_record(ReclaimApplyCommandResponse{.result = std::move(work->result)});
}

}  // namespace

Answer reclaim_preview(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(const auto req, request<orlo::types::command::ReclaimPreviewCommandRequest>(args, cmd));
  state::AppState& state = ctx.app.state;
  ORLO_TRY(const CachedDevelopmentScan stored, stored_scan(state));
  Result<ScanReport> built = [&] {
    const InputScan scan(state);
    return reclaim_scan_report_from_cache(ctx, cmd, stored, scan.stop());
  }();
  ORLO_TRY(const ScanReport input, std::move(built));
  ORLO_CHECK(ensure_selected_findings(input, req.finding_ids));
  ORLO_TRY(const OrloService service, state.copy_service());
  ORLO_TRY(auto preview, run_job(ctx, cmd, [&]() -> Result<orlo::types::reclaim::ReclaimPreview> {
             return service.reclaim_preview_with_report(input, req.finding_ids);
           }));
  return answer_record(ReclaimPreviewCommandResponse{.preview = std::move(preview)});
}

namespace {

// Both names of the cleanup: the page's texts name the one it called. The
// place taken at admission is given up before the answer, whatever it is.
Answer cleanup(const Context& ctx, const Command& cmd, const Payload& args, CleanupAdmission& admission) {
  const ReleaseAtEnd release(admission);
  ORLO_TRY(const auto req, request<orlo::types::command::ReclaimApplyCommandRequest>(args, cmd));
  const std::uint64_t started_at = orlo::scan::path::unix_seconds(ctx.app.seams.clocks.wall());
  const CleanupStart start{.started_at = started_at,
                           .instant = ctx.app.seams.clocks.steady(),
                           .progress_id = fmt::format("cleanup-{}", started_at)};

  auto [sender, receiver] = orlo::make_channel<CleanupProgressEvent>();
  ProgressForwarder forwarder;
  ORLO_CHECK(forwarder.start(std::move(receiver), ctx.app));
  Answer answer = run_cleanup(ctx, cmd, req.finding_ids, start, std::move(sender), forwarder, admission);
  forwarder.finish();
  return answer;
}

}  // namespace

AdmittedBody admit_reclaim_apply(const Context& ctx, const Command& cmd) {
  auto admission = std::make_shared<CleanupAdmission>(ctx.app.state);
  return
      [admission, cmd](const Context& running, const Payload& args) { return cleanup(running, cmd, args, *admission); };
}

Answer reclaim_apply(const Context& ctx, const Command& cmd, const Payload& args) {
  return admit_reclaim_apply(ctx, cmd)(ctx, args);
}

// Reaches the latest accepted cleanup: its progress at once, or, while it
// still prepares, through the cancel kept for it, which stops it before its
// first move.
Answer cancel_cleanup(const Context& ctx, const Command&, const Payload&) {
  ORLO_TRY(const bool cancelled, ctx.app.state.cancel_cleanup());
  if (!cancelled) return Error::message("No cleanup in progress");
  return std::string(kNull);
}

}  // namespace vantor::command
