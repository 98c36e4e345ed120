#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/dev_cache/progress.h"
#include "scan/dev_cache/types.h"
#include "util/result.h"

// Sizing of the scan's targets and the merge of the outcomes into the
// report. A target is measured by one worker: each reclaim path is checked
// for existence (links followed), then walked with the shared walker, which
// stats every entry once without following links; that one status gives
// type, size (the length, not the blocks) and time. Links are measured as
// themselves and never entered, so a file with several hard links is
// counted once per link.
namespace orlo::scan::dev_cache {

// The counters every worker of one sizing shares. Read one by one for a
// progress record, never as a snapshot.
struct ParallelProgressState {
  // Targets finished, whatever their outcome.
  std::atomic<std::uint64_t> completed_targets{0};
  std::atomic<std::uint64_t> scanned_bytes{0};
  std::atomic<std::uint64_t> scanned_file_count{0};
  // Targets that ended Scanned.
  std::atomic<std::uint64_t> scanned_path_count{0};
  // Starts at the report's count after discovery; only grows, saturating.
  std::atomic<std::uint64_t> failed_path_count{0};

  // Adds to failed_path_count, stopping at the largest value.
  void add_failed_path_count(std::uint64_t amount);
};

// The counters as plain values, as one progress record carries them.
struct ProgressTotals {
  std::uint64_t completed_targets = 0;
  std::uint64_t scanned_bytes = 0;
  std::uint64_t scanned_file_count = 0;
  std::uint64_t scanned_path_count = 0;
  std::uint64_t failed_path_count = 0;
};

// One target's result, handed from its worker to the merge.
struct TargetScanResult {
  ScanTargetOutcome outcome;
  CacheTarget target;
  std::string path_text;  // the target's path as text
  std::size_t index = 0;  // position in the sorted, de-duplicated list

  friend bool operator==(const TargetScanResult&, const TargetScanResult&) = default;
};

// Sizing order: category position, then name as bytes, then path by
// components. True when `a` sorts before `b`.
bool target_less(const CacheTarget& a, const CacheTarget& b);

// Stable sort in sizing order.
void sort_targets(std::vector<CacheTarget>& targets);

// Keeps the first target of every path (compared by components, so "/a/b"
// and "/a/b/" are one path) and drops the later ones; order kept.
std::vector<CacheTarget> dedupe_targets(std::vector<CacheTarget> targets);

TargetScanResult target_scan_result(std::size_t index, CacheTarget target, ScanTargetOutcome outcome);

// done * 100 / total in whole numbers, at most 100; 100 when total is 0.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);

// Sends the end-of-target record: the totals, `total` targets, the
// percentage of totals.completed_targets, `target_path` as text. An empty
// callback sends nothing.
void emit_target_progress(const ProgressCallback& progress, const ProgressTotals& totals, std::uint64_t total,
                          std::string_view target_path);

// The later of two times; an absent one loses.
std::optional<std::uint64_t> max_modified(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);

// The path's modification time (links followed) in whole seconds since the
// epoch; none when its status cannot be read or the time is before the epoch.
std::optional<std::uint64_t> modified_secs(const std::string& path);
// The same from a status already read.
std::optional<std::uint64_t> modified_secs_from_metadata(const struct stat& st);

// Measures one target (the step both sizing modes run): cancel test first,
// then exclusion, then each reclaim path. Updates `state` at every 512th
// walker item of a reclaim path and at the end, and sends the in-walk and
// end-of-target records to `progress`; `total` is the number of targets.
// `cancel` is asked before the target, before and during each reclaim path
// and before every walker item; once it answers true the outcome is
// Cancelled. Safe to run for different targets on several threads at once
// when `progress` and `cancel` are. Empty callbacks mean no records and
// never cancelled.
TargetScanResult measure_target(std::size_t index, const CacheTarget& target,
                                const DevelopmentCacheScanOptions& options, ParallelProgressState& state,
                                std::uint64_t total, const ProgressCallback& progress, const CancelTest& cancel);

// Measures the targets one after another on the calling thread, in list
// order, with `failed_after_discovery` as the starting failure count; stops
// after the first Cancelled result, so later targets give no result and no
// record. An exception thrown by `progress` or `cancel` ends sizing with
// pool::task_error's text, as in the parallel mode.
Result<std::vector<TargetScanResult>> scan_targets_sequential(const std::vector<CacheTarget>& targets,
                                                              const DevelopmentCacheScanOptions& options,
                                                              const ProgressCallback& progress,
                                                              const CancelTest& cancel,
                                                              std::uint64_t failed_after_discovery);

// Measures every target as one task on a pool of exactly
// resolved_stat_parallelism(options) threads made for this call; the
// calling thread waits. Every target gives a result (after a cancel,
// Cancelled at once), in list order. Fails with the pool's own error when
// it cannot be created (nothing is measured then), or with task_error's
// text when `progress` or `cancel` throws. `progress` and `cancel` are
// called from every worker at once.
Result<std::vector<TargetScanResult>> scan_targets_parallel(const std::vector<CacheTarget>& targets,
                                                            const DevelopmentCacheScanOptions& options,
                                                            const ProgressCallback& progress, const CancelTest& cancel,
                                                            std::uint64_t failed_after_discovery);

// Folds the results into the report, in list order: Skipped counts as
// skipped; Scanned adds an item and its failures; Failed adds its failures
// (under the target's path text); Cancelled sets `cancelled`.
void merge_stat_results(DevelopmentCacheScanReport& report, std::vector<TargetScanResult> results);

}  // namespace orlo::scan::dev_cache
