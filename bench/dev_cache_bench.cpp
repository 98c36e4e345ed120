// Runs one development-cache scan the way the application does, for timing:
//
//   dev_cache_bench HOME TEMP [--parallelism N]
//
// The home folder is also the only project root, every category is on, the
// sizing pool has N workers (default 4) and TEMP (an empty folder) stands
// for both temporary folders, so the machine's /tmp does not change the
// result. Prints what the scan found and how many entries it visited.

#include <fmt/core.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "platform/environment.h"
#include "scan/dev_cache/scan.h"
#include "scan/dev_cache/types.h"

namespace dc = orlo::scan::dev_cache;

namespace {

// Discovery tells how many entries it has visited only through its progress
// records (every 128 entries and at each target, counted per discovery root),
// so the sum of each root's last count is a lower bound: at most 127 entries
// per root go uncounted.
class DiscoveryCounter {
 public:
  void record(const dc::DevelopmentCacheScanProgress& p) {
    if (p.total_path_count != 0) return;  // a sizing record
    std::lock_guard lock(mutex_);
    if (p.scanned_path_count == 0 && p.scanned_file_count == 0) {
      // The first record of a discovery root: the counters start again.
      finished_ += current_;
      current_ = 0;
      ++roots_;
      return;
    }
    if (p.scanned_path_count > current_) current_ = p.scanned_path_count;
  }
  std::uint64_t entries() const { return finished_ + current_; }
  std::uint64_t roots() const { return roots_; }

 private:
  std::mutex mutex_;
  std::uint64_t finished_ = 0;
  std::uint64_t current_ = 0;
  std::uint64_t roots_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto [parallelism, positional] = parse_bench_args(argc, argv);
  if (positional.size() != 2) {
    fmt::print(stderr, "usage: dev_cache_bench HOME TEMP [--parallelism N]\n");
    return 2;
  }
  const std::string& home = positional[0];
  const std::string& temp = positional[1];

  dc::DevelopmentCacheScanOptions options = dc::DevelopmentCacheScanOptions::new_options(home, {home});
  options.temp_dir = temp;
  options.stat_parallelism = parallelism;

  DiscoveryCounter discovery;
  auto report = dc::scan_development_caches_with_progress(
      options,
      temp,
      [&](dc::DevelopmentCacheScanProgress p) { discovery.record(p); },
      [] { return false; },
      orlo::platform::Clocks::system());
  if (!report) {
    fmt::print(stderr, "scan failed: {}\n", report.error().full_text());
    return 1;
  }
  const dc::DevelopmentCacheScanReport& r = *report;
  std::uint64_t sized = r.total_file_count + r.total_dir_count;
  fmt::print("development-cache scan of {} (stat_parallelism {})\n", home, parallelism);
  fmt::print("items: {}\n", r.items.size());
  fmt::print("size_bytes: {}\n", r.total_size_bytes);
  fmt::print("files: {}\n", r.total_file_count);
  fmt::print("dirs: {}\n", r.total_dir_count);
  fmt::print("skipped_targets: {}\n", r.skipped_path_count);
  fmt::print("failures: {}\n", r.failed_path_count);
  fmt::print("cancelled: {}\n", r.cancelled);
  fmt::print("duration_ms: {}\n", r.duration_ms);
  fmt::print("discovery_roots: {}\n", discovery.roots());
  fmt::print("discovery_entries_at_least: {}\n", discovery.entries());
  fmt::print("sized_entries: {}\n", sized);
  fmt::print("visited_entries: {}\n", discovery.entries() + sized);
  for (const dc::DevelopmentCacheCategorySummary& c : r.categories) {
    if (c.item_count == 0) continue;
    fmt::print("category {}: {} items, {} files, {} dirs, {} bytes\n",
               c.title,
               c.item_count,
               c.file_count,
               c.dir_count,
               c.total_size_bytes);
  }
  for (const dc::DevelopmentCacheScanFailure& f : r.failures) fmt::print("failure {}: {}\n", f.path, f.message);
  return 0;
}
