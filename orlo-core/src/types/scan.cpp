/*
 * Fills the two scan records that need computed values: the coverage figures of the scan roots and
 * a context with the default worker count.
 */
#include "types/scan.h"

namespace orlo::types::scan {

namespace {

std::uint8_t percent_of(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0;
  // part <= total, so the quotient is 0..100 (rounded down).
  return static_cast<std::uint8_t>(part * 100 / total);
}

}  // namespace

ScanFilesystemMeta ScanFilesystemMeta::from_roots(std::uint64_t scanned_at, std::vector<ScanRootCoverage> roots) {
  ScanFilesystemMeta meta;
  meta.scanned_at = scanned_at;
  meta.total_root_count = roots.size();
  for (const auto& r : roots) {
    if (r.exists) ++meta.existing_root_count;
    if (r.is_dir) ++meta.directory_root_count;
  }
  // Cannot wrap, as each root adds at most one to the existing count.
  meta.missing_root_count = meta.total_root_count - meta.existing_root_count;
  // With 2 of 3 roots existing this is 200 / 3, stored as 66.
  meta.coverage_percent = percent_of(meta.existing_root_count, meta.total_root_count);
  meta.directory_coverage_percent = percent_of(meta.directory_root_count, meta.total_root_count);
  // Moved last, because the size and the loop above read `roots`.
  meta.roots = std::move(roots);
  return meta;
}

ScanContext ScanContext::new_context(std::string home, std::vector<std::string> roots, std::string current_dir) {
  ScanContext ctx;
  ctx.home = std::move(home);
  ctx.roots = std::move(roots);
  ctx.current_dir = std::move(current_dir);
  ctx.parallelism = config::default_scan_worker_parallelism();
  return ctx;
}

}  // namespace orlo::types::scan
