// Cleans every development-cache item of a home folder and puts it all back,
// for counting the bytes that round trip writes:
//
//   cleanup_bench HOME TEMP [--parallelism N]
//
// HOME must be a throwaway copy: its caches are moved into its restore area
// and restored from there. The scan is the one dev_cache_bench runs (HOME as
// the only root, every category, TEMP an empty folder standing for both
// temporary folders). Every item becomes a finding, all of them are cleaned,
// then every restore-area entry is restored and the restore area must be
// empty again. The cleanup walks ahead on as many workers as the scan uses. Prints the counts, the time and the bytes
// each phase wrote; exits 1 when anything failed or was left behind.

#include <fmt/core.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analyzer/dev_cache_merge.h"
#include "analyzer/reclaim.h"
#include "analyzer/restore.h"
#include "bench_args.h"
#include "bench_phases.h"
#include "platform/environment.h"
#include "scan/dev_cache/scan.h"
#include "scan/dev_cache/types.h"
#include "trash/trash.h"
#include "types/reclaim.h"
#include "types/scan.h"

namespace dc = orlo::scan::dev_cache;
namespace trash = orlo::trash;
using orlo::types::reclaim::ReclaimEntryStatus;

using bench::Clock;
using bench::ms_since;
using bench::written_so_far;
using bench::Written;

int main(int argc, char** argv) {
  const auto [parallelism, positional] = parse_bench_args(argc, argv);
  if (positional.size() != 2 || positional[0].empty() || positional[0][0] != '/') {
    fmt::print(stderr, "usage: cleanup_bench HOME TEMP [--parallelism N]  (HOME absolute, a copy)\n");
    return 2;
  }
  const std::string& home = positional[0];
  const std::string& temp = positional[1];
  // The delete guard and the restore area take their folders from here: the copy.
  orlo::platform::Environment env = orlo::platform::Environment::for_home(home);
  env.temp = temp;

  const Written at_start = written_so_far();
  Clock::time_point start = Clock::now();
  dc::DevelopmentCacheScanOptions options = dc::DevelopmentCacheScanOptions::new_options(home, {home});
  options.temp_dir = temp;
  options.stat_parallelism = parallelism;
  auto scanned = dc::scan_development_caches_with_progress(
      options, temp, {}, [] { return false; }, env.clocks);
  if (!scanned) {
    fmt::print(stderr, "scan failed: {}\n", scanned.error().full_text());
    return 1;
  }
  const std::uint64_t scan_ms = ms_since(start);
  const Written after_scan = written_so_far();

  orlo::types::scan::ScanReport report;
  orlo::analyzer::service::append_development_cache_findings(report, scanned->items);
  std::vector<std::string> ids;
  for (const auto& finding : report.findings) ids.push_back(finding.id);

  int status = 0;
  start = Clock::now();
  orlo::types::reclaim::ReclaimResult cleaned;
  if (!ids.empty()) {
    auto applied = orlo::analyzer::reclaim::apply_internal(env, report, ids, nullptr, {}, parallelism);
    if (!applied) {
      fmt::print(stderr, "cleanup failed: {}\n", applied.error().full_text());
      return 1;
    }
    cleaned = std::move(*applied);
  }
  const std::uint64_t clean_ms = ms_since(start);
  const Written after_cleanup = written_so_far();
  std::uint64_t skipped = 0;
  for (const auto& entry : cleaned.entries) {
    if (entry.status == ReclaimEntryStatus::Skipped) ++skipped;
    if (entry.status == ReclaimEntryStatus::Failed) {
      fmt::print("cleanup failure {}: {}\n", entry.finding_id, entry.message.value_or(""));
    }
  }

  auto held = trash::list_entries(env);
  if (!held) {
    fmt::print(stderr, "listing the restore area failed: {}\n", held.error().full_text());
    return 1;
  }
  std::vector<std::string> entry_ids;
  for (const trash::TrashEntry& entry : *held) entry_ids.push_back(entry.id);

  start = Clock::now();
  orlo::analyzer::restore::RestoreResult restored = orlo::analyzer::restore::restore_entries(env, entry_ids);
  const std::uint64_t restore_ms = ms_since(start);
  const Written after_restore = written_so_far();
  for (const auto& [id, message] : restored.failed) fmt::print("restore failure {}: {}\n", id, message);

  auto left = trash::list_entries(env);
  if (!left) {
    fmt::print(stderr, "listing the restore area failed: {}\n", left.error().full_text());
    return 1;
  }
  for (const trash::TrashEntry& entry : *left) fmt::print("left in the restore area: {}\n", entry.id);

  const std::uint64_t failed = cleaned.failed_count + restored.failed.size();
  if (failed != 0 || !left->empty() || restored.succeeded.size() != entry_ids.size()) status = 1;

  fmt::print("cleanup and restore of {} (parallelism {})\n", home, parallelism);
  fmt::print("items: {}\n", scanned->items.size());
  fmt::print("size_bytes: {}\n", scanned->total_size_bytes);
  fmt::print("findings_cleaned: {}\n", cleaned.success_count);
  fmt::print("findings_skipped: {}\n", skipped);
  fmt::print("paths_moved: {}\n", entry_ids.size());
  fmt::print("entries_restored: {}\n", restored.succeeded.size());
  fmt::print("entries_left: {}\n", left->size());
  fmt::print("failed: {}\n", failed);
  fmt::print("scan_ms: {}\n", scan_ms);
  fmt::print("cleanup_ms: {}\n", clean_ms);
  fmt::print("restore_ms: {}\n", restore_ms);
  bench::print_phase("scan", after_scan - at_start);
  bench::print_phase("cleanup", after_cleanup - after_scan);
  bench::print_phase("restore", after_restore - after_cleanup);
  return status;
}
