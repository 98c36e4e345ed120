#include "scan/dev_cache/sizing.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <utility>
#include <variant>

#include "fs/walk.h"
#include "scan/dev_cache/discovery.h"
#include "util/pathx.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace orlo::scan::dev_cache {

namespace {

// In-walk progress goes out every this many walker items of one reclaim path.
constexpr std::uint64_t kWalkProgressEvery = 512;

bool stop_requested(const CancelTest& cancel) { return cancel && cancel(); }

// What one reclaim path, or the whole target, has measured so far.
struct Tally : outcome::Scanned {
  // A regular file by the space it takes, once however many of its links
  // the target reaches.
  void add_file(const struct stat& st, once::LinkSet& links) {
    const std::uint64_t bytes = once::file_bytes(st);
    if (!links.first(st, bytes)) return;
    size_bytes = saturating_add(size_bytes, bytes);
    file_count = saturating_add(file_count, 1);
  }

  void add_status(const struct stat& st, once::LinkSet& links) {
    if (S_ISDIR(st.st_mode)) {
      dir_count = saturating_add(dir_count, 1);
    } else if (S_ISREG(st.st_mode)) {
      add_file(st, links);
    }
    last_modified = max_modified(last_modified, modified_secs_from_metadata(st));
  }

  void fold(Tally other) {
    last_modified = max_modified(last_modified, other.last_modified);
    size_bytes = saturating_add(size_bytes, other.size_bytes);
    file_count = saturating_add(file_count, other.file_count);
    dir_count = saturating_add(dir_count, other.dir_count);
    failures.extend(std::move(other.failures));
  }
};

// True when an entry below `root` may be excluded although `root` itself is
// not: an excluded path lies below it, or the home folder (whose
// privacy-scoped children may then lie below it) is at or below it. Paths
// compare by components, so otherwise every entry below answers as `root`
// does and the per-entry test (which allocates) can be left out.
bool exclusions_possible_below(std::string_view root, const DevelopmentCacheScanOptions& options) {
  if (pathx::starts_with(options.home, root)) return true;
  return std::any_of(options.exclude_paths.begin(), options.exclude_paths.end(), [&](const std::string& e) {
    return pathx::starts_with(e, root);
  });
}

// Measures one target; owns the target's totals and the amounts already
// published to the shared counters.
class TargetMeasure {
 public:
  TargetMeasure(const CacheTarget& target, const DevelopmentCacheScanOptions& options, ParallelProgressState& state,
                std::uint64_t total, const ProgressCallback& progress, const CancelTest& cancel)
      : target_(target), options_(options), state_(state), total_(total), progress_(progress), cancel_(cancel) {}

  ScanTargetOutcome run() {
    if (stop_requested(cancel_)) return outcome::Cancelled{};
    if (is_excluded(target_.path, options_)) return outcome::Skipped{};
    if (target_.merged_children) {
      sum_.last_modified = modified_secs(target_.path);
      sum_.dir_count = 1;  // the parent folder counts itself
    }
    for (const auto& path : target_.reclaim_paths) {
      if (stop_requested(cancel_)) return outcome::Cancelled{};
      if (is_excluded(path, options_)) continue;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT) sum_.failures.push(fmt::format("{}: {}", utf8::lossy(path), os_error_text(err)));
        continue;  // missing, or a dangling link: nothing to measure
      }
      if (stop_requested(cancel_)) return outcome::Cancelled{};
      // The walker's lstat of its root is this path's one metadata read; a
      // folder's walk then goes on from that same item.
      fs::walk::Walker walker(path, walk_options());
      if (!walker.next(item_) || std::holds_alternative<fs::walk::WalkError>(item_)) {
        const std::string text = utf8::lossy(path);
        sum_.failures.push(fmt::format("{}: failed to read metadata for {}", text, text));
        continue;
      }
      const fs::walk::Entry& root = std::get<fs::walk::Entry>(item_);
      Tally one;
      if (root.followed_link) {
        // A link to a folder (the walker would enter it): measured as the
        // link itself, with the link's own time.
        if (::lstat(path.c_str(), &st) != 0) {
          const std::string text = utf8::lossy(path);
          sum_.failures.push(fmt::format("{}: failed to read metadata for {}", text, text));
          continue;
        }
        one.last_modified = modified_secs_from_metadata(st);
      } else {
        one.last_modified = modified_secs_from_metadata(root.st);
        if (S_ISDIR(root.st.st_mode)) {
          if (!walk_folder(walker, path, one)) return outcome::Cancelled{};
        } else if (S_ISREG(root.st.st_mode)) {
          one.add_file(root.st, links_);
        }
      }
      // Links, devices, sockets and pipes are measured as zero with their own time.
      sum_.fold(std::move(one));
      measured_ = true;
    }
    if (!measured_) {
      if (sum_.failures.total_count == 0) return outcome::Skipped{};
      return outcome::Failed{std::move(sum_.failures)};
    }
    sum_.linked_files = links_.take();
    return outcome::Scanned(std::move(sum_));
  }

  // Brings the shared counters up to date and sends the end-of-target record.
  void finish(const ScanTargetOutcome& outcome, const std::string& path_text) {
    if (const auto* s = std::get_if<outcome::Scanned>(&outcome)) {
      state_.scanned_bytes.fetch_add(s->size_bytes - published_bytes_);
      state_.scanned_file_count.fetch_add(s->file_count - published_files_);
      state_.scanned_path_count.fetch_add(1);
      state_.add_failed_path_count(s->failures.total_count);
    } else if (const auto* f = std::get_if<outcome::Failed>(&outcome)) {
      state_.add_failed_path_count(f->failures.total_count);
    }
    ProgressTotals t;
    t.completed_targets = state_.completed_targets.fetch_add(1) + 1;
    t.scanned_bytes = state_.scanned_bytes.load();
    t.scanned_file_count = state_.scanned_file_count.load();
    t.scanned_path_count = state_.scanned_path_count.load();
    t.failed_path_count = state_.failed_path_count.load();
    emit_target_progress(progress_, t, total_, path_text);
  }

 private:
  static fs::walk::WalkOptions walk_options() {
    fs::walk::WalkOptions wo;
    wo.stat_entries = true;  // the one status of each entry gives type, size and time
    return wo;
  }

  // Walks the folder whose root entry is in item_ into `walk`; false when
  // the cancel test stopped it (what it gathered is dropped then).
  bool walk_folder(fs::walk::Walker& walker, const std::string& root, Tally& walk) {
    const bool test_entries = exclusions_possible_below(root, options_);
    std::uint64_t items = 0;
    do {
      ++items;
      if (stop_requested(cancel_)) return false;
      if (items % kWalkProgressEvery == 0) send_walk_progress(root, walk);
      if (const auto* err = std::get_if<fs::walk::WalkError>(&item_)) {
        walk.failures.push(err->error.message());
        continue;
      }
      const fs::walk::Entry& e = std::get<fs::walk::Entry>(item_);
      if (test_entries && is_excluded(e.path, options_)) {
        walker.skip_current_dir();  // only acts on a folder
        continue;
      }
      if (!e.has_stat) {
        walk.failures.push(fmt::format("failed to read metadata for {}: {}",
                                       utf8::lossy(e.path),
                                       fs::walk::io_error(e.path, e.stat_errno).message()));
        continue;
      }
      walk.add_status(e.st, links_);
    } while (walker.next(item_));
    return true;
  }

  void send_walk_progress(const std::string& root, const Tally& walk) {
    const std::uint64_t bytes = saturating_add(sum_.size_bytes, walk.size_bytes);
    const std::uint64_t files = saturating_add(sum_.file_count, walk.file_count);
    const std::uint64_t bytes_delta = bytes - published_bytes_;
    const std::uint64_t files_delta = files - published_files_;
    published_bytes_ = bytes;
    published_files_ = files;
    DevelopmentCacheScanProgress record;
    record.scanned_bytes = saturating_add(state_.scanned_bytes.fetch_add(bytes_delta), bytes_delta);
    record.scanned_file_count = saturating_add(state_.scanned_file_count.fetch_add(files_delta), files_delta);
    if (!progress_) return;
    record.current_path = utf8::lossy(root);
    record.scanned_path_count = state_.scanned_path_count.load();
    record.failed_path_count = state_.failed_path_count.load();
    record.total_path_count = total_;
    record.progress_percent = progress_percent(state_.completed_targets.load(), total_);
    progress_(std::move(record));
  }

  const CacheTarget& target_;
  const DevelopmentCacheScanOptions& options_;
  ParallelProgressState& state_;
  const std::uint64_t total_;
  const ProgressCallback& progress_;
  const CancelTest& cancel_;
  Tally sum_;
  // Files with several links, counted once in the whole target.
  once::LinkSet links_;
  bool measured_ = false;
  fs::walk::Item item_;  // reused by every walk of this target
  // What in-walk records already added to the shared byte and file counters.
  std::uint64_t published_bytes_ = 0;
  std::uint64_t published_files_ = 0;
};

}  // namespace

void ParallelProgressState::add_failed_path_count(std::uint64_t amount) {
  std::uint64_t cur = failed_path_count.load();
  while (!failed_path_count.compare_exchange_weak(cur, saturating_add(cur, amount))) {
  }
}

bool target_less(const CacheTarget& a, const CacheTarget& b) {
  const auto ca = category_order(a.category);
  const auto cb = category_order(b.category);
  if (ca != cb) return ca < cb;
  if (const int c = a.name.compare(b.name); c != 0) return c < 0;  // bytes, unsigned
  return pathx::compare(a.path, b.path) < 0;
}

void sort_targets(std::vector<CacheTarget>& targets) { std::stable_sort(targets.begin(), targets.end(), target_less); }

std::vector<CacheTarget> dedupe_targets(std::vector<CacheTarget> targets) {
  std::vector<CacheTarget> out;
  out.reserve(targets.size());
  // pathx::compare is 0 exactly for paths equal by components.
  std::set<std::string, pathx::Less> seen;
  for (auto& t : targets) {
    if (!seen.insert(t.path).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

TargetScanResult target_scan_result(std::size_t index, CacheTarget target, ScanTargetOutcome outcome) {
  TargetScanResult r;
  r.path_text = utf8::lossy(target.path);
  r.outcome = std::move(outcome);
  r.target = std::move(target);
  r.index = index;
  return r;
}

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) return 100;
  // Wide enough that done * 100 cannot wrap for any count.
  const auto pct = static_cast<unsigned __int128>(done) * 100 / total;
  return static_cast<std::uint8_t>(pct);
}

void emit_target_progress(const ProgressCallback& progress, const ProgressTotals& totals, std::uint64_t total,
                          std::string_view target_path) {
  if (!progress) return;
  DevelopmentCacheScanProgress record;
  record.current_path = utf8::lossy(target_path);
  record.scanned_bytes = totals.scanned_bytes;
  record.scanned_file_count = totals.scanned_file_count;
  record.scanned_path_count = totals.scanned_path_count;
  record.failed_path_count = totals.failed_path_count;
  record.total_path_count = total;
  record.progress_percent = progress_percent(totals.completed_targets, total);
  progress(std::move(record));
}

std::optional<std::uint64_t> max_modified(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<std::uint64_t> modified_secs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return modified_secs_from_metadata(st);
}

std::optional<std::uint64_t> modified_secs_from_metadata(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

TargetScanResult measure_target(std::size_t index, const CacheTarget& target,
                                const DevelopmentCacheScanOptions& options, ParallelProgressState& state,
                                std::uint64_t total, const ProgressCallback& progress, const CancelTest& cancel) {
  TargetMeasure m(target, options, state, total, progress, cancel);
  ScanTargetOutcome outcome = m.run();
  TargetScanResult r = target_scan_result(index, target, std::move(outcome));
  m.finish(r.outcome, r.path_text);
  return r;
}

Result<std::vector<TargetScanResult>> scan_targets_sequential(const std::vector<CacheTarget>& targets,
                                                              const DevelopmentCacheScanOptions& options,
                                                              const ProgressCallback& progress,
                                                              const CancelTest& cancel,
                                                              std::uint64_t failed_after_discovery) {
  ParallelProgressState state;
  state.failed_path_count.store(failed_after_discovery);
  std::vector<TargetScanResult> out;
  out.reserve(targets.size());
  try {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      out.push_back(measure_target(i, targets[i], options, state, targets.size(), progress, cancel));
      if (std::holds_alternative<outcome::Cancelled>(out.back().outcome)) break;
    }
  } catch (...) {
    return pool::task_error(std::current_exception());
  }
  return out;
}

Result<std::vector<TargetScanResult>> scan_targets_parallel(const std::vector<CacheTarget>& targets,
                                                            const DevelopmentCacheScanOptions& options,
                                                            const ProgressCallback& progress, const CancelTest& cancel,
                                                            std::uint64_t failed_after_discovery) {
  ORLO_TRY(const auto workers, pool::FixedPool::create(resolved_stat_parallelism(options)));
  ParallelProgressState state;
  state.failed_path_count.store(failed_after_discovery);
  return pool::map_indexed<TargetScanResult>(*workers, targets.size(), [&](std::size_t i) {
    return measure_target(i, targets[i], options, state, targets.size(), progress, cancel);
  });
}

void merge_stat_results(DevelopmentCacheScanReport& report, std::vector<TargetScanResult> results) {
  for (auto& r : results) {
    if (std::holds_alternative<outcome::Skipped>(r.outcome)) {
      report.skipped_path_count = saturating_add(report.skipped_path_count, 1);
    } else if (auto* s = std::get_if<outcome::Scanned>(&r.outcome)) {
      DevelopmentCacheScanItem item;
      item.id = item_id(r.target.category, r.target.path);
      item.category = r.target.category;
      item.ai_tool_key = std::move(r.target.ai_tool_key);
      item.name = std::move(r.target.name);
      item.path = r.path_text;
      item.reclaim_paths.reserve(r.target.reclaim_paths.size());
      for (const auto& p : r.target.reclaim_paths) item.reclaim_paths.push_back(utf8::lossy(p));
      item.size_bytes = s->size_bytes;
      item.file_count = s->file_count;
      item.dir_count = s->dir_count;
      item.safety_level = r.target.safety_level;
      item.description = std::move(r.target.description);
      item.recommendation = std::move(r.target.recommendation);
      item.last_modified = s->last_modified;
      item.linked_files = std::move(s->linked_files);
      report.items.push_back(std::move(item));
      report.scanned_path_count = saturating_add(report.scanned_path_count, 1);
      report.append_failure_details(r.path_text, std::move(s->failures));
    } else if (auto* f = std::get_if<outcome::Failed>(&r.outcome)) {
      report.append_failure_details(r.path_text, std::move(f->failures));
    } else {
      report.cancelled = true;
    }
  }
}

}  // namespace orlo::scan::dev_cache
