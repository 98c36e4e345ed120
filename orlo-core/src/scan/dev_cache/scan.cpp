#include "scan/dev_cache/scan.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "scan/dev_cache/catalogue.h"
#include "scan/dev_cache/discovery.h"
#include "scan/dev_cache/sizing.h"
#include "scan/path.h"
#include "types/config.h"
#include "util/pool.h"

namespace orlo::scan::dev_cache {

namespace {

std::uint64_t elapsed_ms(const platform::SteadyClock& now, std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

bool item_before(const DevelopmentCacheScanItem& a, const DevelopmentCacheScanItem& b) {
  if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
  return a.name < b.name;  // bytes, unsigned
}

// What discovery must not enter: the catalogue's caches of every category and AI tool, scanned or not. A
// project folder inside one (a node_modules among a crate's unpacked sources) belongs to that cache, and
// removing it would damage the cache even when its own category is switched off.
std::vector<CacheTarget> never_entered_caches(const DevelopmentCacheScanOptions& options,
                                              const std::vector<CacheTarget>& scanned) {
  std::vector<CacheTarget> out = scanned;
  DevelopmentCacheScanOptions every = options;
  every.categories.clear();
  every.ai_tool_rules = types::config::default_ai_tool_rules();
  every.temp_dir.clear();  // temporary files are not folders discovery could walk into
  auto all = global_targets(every, {});
  out.insert(out.end(), std::make_move_iterator(all.targets.begin()), std::make_move_iterator(all.targets.end()));
  return out;
}

}  // namespace

Result<DevelopmentCacheScanReport> scan_development_caches_with_progress(const DevelopmentCacheScanOptions& options,
                                                                         std::string_view system_temp_dir,
                                                                         const ProgressCallback& progress,
                                                                         const CancelTest& cancel,
                                                                         const platform::Clocks& clocks) {
  const auto started = clocks.steady();
  DevelopmentCacheScanReport report = empty_report(path::unix_seconds(clocks.wall()));

  CatalogueTargets catalogue = global_targets(options, system_temp_dir);
  report.append_failures(std::move(catalogue.failures));
  std::vector<CacheTarget> targets = std::move(catalogue.targets);

  const DiscoveryCategories enabled = DiscoveryCategories::from_options(options);
  if (enabled.any()) {
    std::vector<CacheTarget> found;
    try {
      // The catalogue's reclaim paths are passed so discovery never walks them a second time.
      found =
          discover_project_targets(options, enabled, never_entered_caches(options, targets), report, progress, cancel);
    } catch (...) {
      return pool::task_error(std::current_exception());
    }
    targets.insert(targets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }

  sort_targets(targets);
  targets = dedupe_targets(std::move(targets));

  std::vector<TargetScanResult> results;
  if (!targets.empty()) {
    const std::uint64_t failed_so_far = report.failed_path_count;
    const bool sequential = targets.size() == 1 || resolved_stat_parallelism(options) < 2;
    ORLO_TRY(results,
             sequential ? scan_targets_sequential(targets, options, progress, cancel, failed_so_far)
                        : scan_targets_parallel(targets, options, progress, cancel, failed_so_far));
  }
  merge_stat_results(report, std::move(results));

  report.duration_ms = elapsed_ms(clocks.steady, started);
  report.statistics_complete = !report.cancelled;
  std::stable_sort(report.items.begin(), report.items.end(), item_before);
  summarize(report);
  return report;
}

}  // namespace orlo::scan::dev_cache
