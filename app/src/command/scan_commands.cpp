/*
 * Runs a rule scan or a disk analysis for the page and answers with the finished report or result.
 * Both commands decode the request and check its roots before they copy the engine service and run
 * the engine as a job. A scan also streams progress and then ends as cancelled, succeeded or
 * failed; the last two are written to the history before the running flag is given back.
 */
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "command/commands.h"
#include "command/scan_records.h"
#include "command/scan_support.h"
#include "util/utf8.h"

// The rule scan and the disk analysis. The rule scan holds the running flag
// from its start to its answer, so it never runs beside a development-cache
// or scheduled scan; the analysis takes no flag.
namespace vantor::command {
namespace {

using orlo::Error;
using orlo::types::command::AnalyzeCommandRequest;
using orlo::types::command::ScanCommandRequest;
using orlo::types::scan::ScanReport;

constexpr std::string_view kTrigger = "ManualScan";

// Names the first root alone: for {"/a", "/b"} the text mentions /a. The empty test has to come
// first, since front() on an empty vector is undefined.
std::string preparing_text(const std::vector<std::string>& roots) {
  return fmt::format("准备扫描 {}",
                     roots.empty() ? std::string("default scan roots") : orlo::utf8::lossy(roots.front()));
}

}  // namespace

Answer scan(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<ScanCommandRequest>(args, cmd));
  ORLO_CHECK(refuse_split_paths(cmd, req.roots));
  state::AppState& state = ctx.app.state;
  // Taken after the request checks, so a refused request does not occupy the flag. A second scan
  // leaves here before any event or history entry.
  auto guard = state.take_scan(state::ScanKind::Rule);
  if (!guard) return Error::message("Scan already in progress");
  history::Entry entry;
  entry.started_at_unix = unix_seconds(ctx.app.seams.clocks.wall());
  entry.trigger = std::string(kTrigger);
  // The duration is measured on the steady clock, so a change of the wall clock during the scan
  // cannot distort it.
  const auto started = ctx.app.seams.clocks.steady();

  emit(ctx, events::kScanProgress, ScanProgressPayload{preparing_text(req.roots), 0, 0});
  ORLO_TRY(auto service, state.copy_service());

  // The job's callback and the check after the job read the same flag through this handle.
  const auto cancel = guard->cancel();
  const orlo::scan::ProgressCallback progress = [&ctx](const orlo::scan::ScanProgress& record) {
    emit(ctx, events::kScanProgress, ScanProgressPayload::from(record));
  };
  const orlo::scan::CancelCallback cancelled = [cancel] { return cancel->load(); };
  // Two results are nested here: joined is the job's own, outcome is the scan's. Only the inner
  // one reaches the events and history below.
  auto joined = run_scan_job<ScanReport>(ctx, cmd, [&] {
    return req.roots.empty() ? service.scan_with_progress_and_cancel(progress, cancelled)
                             : service.scan_with_roots_and_progress_and_cancel(req.roots, progress, cancelled);
  });
  if (!joined.ok()) return std::move(joined).error();
  auto outcome = std::move(joined).value();

  // Read once more: a cancel that came as the scan ended still wins.
  if (cancel->load()) {
    // A finished report is dropped here, and no history entry is written for a cancelled scan.
    emit(ctx, events::kScanCancelled);
    guard->release();
    return Error::message(outcome.ok() ? std::string("scan cancelled") : outcome.error().message());
  }

  if (outcome.ok()) {
    // A reference into outcome: the events and the entry must read it before the answer moves it
    // away.
    ScanReport& report = *outcome;
    emit(ctx, events::kScanProgress, ScanProgressPayload{"scan complete", 100, report.summary.total_bytes});
    emit(ctx, events::kScanFinding, ScanFindingPayload{report.summary.finding_count});
    emit(ctx, events::kScanComplete, report);
    entry.status = "Succeeded";
    // Taken from the report, not the request, which may name no roots.
    for (const auto& root : report.filesystem.roots) entry.roots.push_back(root.path);
    entry.finding_count = report.summary.finding_count;
    entry.total_bytes = report.summary.total_bytes;
    entry.duration_seconds = whole_seconds(ctx.app.seams.clocks.steady() - started);
    // The page has the report from its complete event even when the history
    // cannot be written; the answer then says why.
    auto recorded = record_history(ctx, std::move(entry));
    // Released after the history write, so the next rule scan cannot start while this entry is
    // being written.
    guard->release();
    if (!recorded.ok()) return std::move(recorded).error();
    return answer_record(ScanCommandResponse{std::move(report)});
  }

  std::string message = outcome.error().message();
  emit(ctx, events::kScanError, ScanErrorPayload{message});
  entry.status = "Failed";
  entry.error_message = message;
  entry.duration_seconds = whole_seconds(ctx.app.seams.clocks.steady() - started);
  auto recorded = record_history(ctx, std::move(entry));
  guard->release();
  // A failed history write replaces the scan's message in the answer; the error event has already
  // carried that message.
  if (!recorded.ok()) return std::move(recorded).error();
  return Error::message(std::move(message));
}

Answer analyze(const Context& ctx, const Command& cmd, const Payload& args) {
  ORLO_TRY(auto req, request<AnalyzeCommandRequest>(args, cmd));
  ORLO_CHECK(refuse_split_paths(cmd, req.roots));
  ORLO_TRY(auto service, ctx.app.state.copy_service());
  ORLO_TRY(auto result, run_job(ctx, cmd, [&] {
             return req.roots.empty() ? service.analyze() : service.analyze_with_roots(req.roots);
           }));
  return answer_record(AnalyzeCommandResponse{std::move(result)});
}

}  // namespace vantor::command
