/*
 * Runs the whole development cache scan on a small home folder built on disk and checks the
 * report, the progress records and the ways a scan can end. Control goes through discovery, which
 * walks the roots for project caches, then through sizing of the catalogue and discovered targets,
 * and last into the sorted report with its totals. Most tests run with one and with four workers,
 * because the result must not depend on the worker count. The figures in the tests come from the
 * file sizes and times that the Home fixture sets, so a change there moves many expected values.
 */
#include "scan/dev_cache/scan.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "environment_support.h"
#include "scan/control.h"
#include "scan/dev_cache/catalogue.h"
#include "scan/dev_cache/sizing.h"
#include "scan/path.h"
#include "support.h"
#include "util/error.h"

namespace orlo::scan::dev_cache {
namespace {

using C = DevelopmentCacheCategory;
using orlo::testing::child_check;
using orlo::testing::fixed_clocks;
using orlo::testing::make_dirs;
using orlo::testing::system_clocks;
using orlo::testing::set_mtime;
using orlo::testing::set_tree_mtime;
using orlo::testing::TempDir;
using orlo::testing::write_file;

using Recorder = orlo::testing::ProgressRecorder<DevelopmentCacheScanProgress>;

// Counts its calls; answers true from call number `n` (0-based) on.
struct CountingCancel {
  // Shared ownership lets copies of the callable count into the same number, so the test can read
  // it after the scan. It is atomic because sizing workers may ask at the same time.
  std::shared_ptr<std::atomic<std::uint64_t>> calls = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t n = UINT64_MAX;
  // Both members are copied into the callable, so n has to be set before this is called. The
  // counter is read before it is raised: with n = 0 the very first question is answered with true,
  // and calls go on being counted after that.
  CancelTest test() const {
    return [calls = calls, n = n] { return calls->fetch_add(1) >= n; };
  }
};

// A home with two catalogue caches holding equal bytes, a third one, two
// projects, a Codex temporary file and a project in a privacy-scoped folder.
// A "node_modules" inside the npm cache belongs to the cache alone.
struct Home {
  TempDir h;
  // The sizes are chosen so that the npm cache, 100 + 10, ties with the pnpm store at 110, which
  // forces the order by name. The other caches hold 50, 40, 30 and 7 bytes, so the total is 347.
  Home() {
    write_file(h / ".npm/_cacache/index", std::string(100, 'n'));
    write_file(h / ".npm/node_modules/pkg/f", std::string(10, 'n'));
    write_file(h / ".pnpm-store/v3/x", std::string(110, 'p'));
    write_file(h / ".cargo/registry/cache/x.crate", std::string(50, 'c'));
    write_file(h / "work/app/package.json", "{}");
    write_file(h / "work/app/node_modules/lib/index.js", std::string(30, 'j'));
    write_file(h / "work/crate/Cargo.toml", "[package]");
    write_file(h / "work/crate/target/debug/out", std::string(40, 't'));
    write_file(h / "work/.git/HEAD", "ref");
    write_file(h / "codex-123", "1234567");
    write_file(h / "Documents/proj/node_modules/x", "hidden");
    // Times are set after the last write, since writing would move them again. One file deep in
    // the npm cache is then made newer, and the report must show its 6000 as the time of the whole
    // cache.
    set_tree_mtime(h.path(), 1000);
    set_mtime(h / ".npm/node_modules/pkg/f", 6000);
  }

  // The fixture folder is the home and the only root, and the tests pass it as the temporary
  // folder too. That is how codex-123 at its top is found by the catalogue's pattern.
  DevelopmentCacheScanOptions options(std::size_t workers) const {
    auto o = DevelopmentCacheScanOptions::new_options(h.path(), {h.path()});
    o.temp_dir = h.path();  // never the machine's /tmp
    o.stat_parallelism = workers;
    return o;
  }
};

DevelopmentCacheScanReport scan_ok(const DevelopmentCacheScanOptions& options, std::string_view temp,
                                   const ProgressCallback& progress = {}, const CancelTest& cancel = {}) {
  auto r = scan_development_caches_with_progress(options, temp, progress, cancel, system_clocks());
  if (!r.ok()) {
    // A non-fatal failure is recorded because the fatal checks of the test library can't be used
    // in a function that returns a value. The caller goes on with an empty report.
    ADD_FAILURE() << r.error().full_text();
    return {};
  }
  auto report = std::move(r).value();
  report.started_at = 0;  // the clock's values are checked apart
  report.duration_ms = 0;
  return report;
}

// Targets the driver sizes for these options: catalogue and discovered, sorted, de-duplicated.
std::size_t sized_target_count(const Home& home, const DevelopmentCacheScanOptions& options) {
  auto targets = global_targets(options, home.h.path()).targets;
  // These two folders are what discovery is expected to find in the fixture. A new project in Home
  // that discovery finds needs an entry here, or the skipped and progress counts no longer match.
  const std::vector<std::string> discovered = {home.h / "work/app/node_modules", home.h / "work/crate/target"};
  for (const auto& p : discovered) {
    // Only the path matters, since repeated targets are recognised by path and just the number of
    // those left is used.
    CacheTarget t;
    t.path = p;
    targets.push_back(t);
  }
  sort_targets(targets);
  return dedupe_targets(std::move(targets)).size();
}

TEST(DevCacheScan, FullReportForAFixtureHomeInBothSizingModes) {
  Home home;
  const auto& h = home.h;
  // The wall clock is read before and after the scan, so the start time is checked by its bounds
  // without knowing it exactly.
  const auto before = path::unix_time_now();
  auto raw = scan_development_caches_with_progress(home.options(4), h.path(), {}, {}, system_clocks());
  ASSERT_TRUE(raw.ok()) << raw.error().full_text();
  EXPECT_GE(raw->started_at, before);
  EXPECT_LE(raw->started_at, path::unix_time_now());
  EXPECT_LT(raw->duration_ms, 60000u);
  // The start is the wall clock's; the duration is the steady clock's, read
  // at the start and at the end.
  platform::Clocks clocks = fixed_clocks(1'700'000'000);
  auto steady_reads = std::make_shared<std::atomic<int>>(0);
  // Each read moves this clock on by 7 ms. The first read gives 0 and the second 7, so a duration
  // of 7 proves that it is the difference of exactly two reads; a third read anywhere would break
  // the count below.
  clocks.steady = [steady_reads] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(7 * steady_reads->fetch_add(1)));
  };
  auto timed = scan_development_caches_with_progress(home.options(4), h.path(), {}, {}, clocks);
  ASSERT_TRUE(timed.ok()) << timed.error().full_text();
  EXPECT_EQ(timed->started_at, 1'700'000'000u);
  EXPECT_EQ(timed->duration_ms, 7u);
  EXPECT_EQ(steady_reads->load(), 2);

  // The report from four workers serves as the reference for the checks below, with its clock
  // values cleared so that two runs can be compared whole.
  const auto report = scan_ok(home.options(4), h.path());
  EXPECT_EQ(scan_ok(home.options(1), h.path()), report);  // sequential gives the same report

  using Row = std::tuple<std::string,
                         C,
                         std::string,
                         std::vector<std::string>,
                         std::uint64_t,
                         std::uint64_t,
                         std::uint64_t,
                         SafetyLevel,
                         std::optional<std::uint64_t>,
                         std::optional<std::string>>;
  // The rows stand in report order, largest first. Each holds bytes, files and folders in that
  // sequence: the npm cache has four folders, namely itself, _cacache, node_modules and pkg. The
  // node_modules inside it gets no row of its own.
  const std::vector<Row> want = {
      // Equal sizes: by name.
      {"npm cache", C::NodeFrontend, h / ".npm", {h / ".npm"}, 110, 2, 4, SafetyLevel::Safe, 6000, {}},
      {"pnpm store", C::NodeFrontend, h / ".pnpm-store", {h / ".pnpm-store"}, 110, 1, 2, SafetyLevel::Safe, 1000, {}},
      {"Cargo registry cache",
       C::Rust,
       h / ".cargo/registry/cache",
       {h / ".cargo/registry/cache"},
       50,
       1,
       1,
       SafetyLevel::Safe,
       1000,
       {}},
      {"Rust target",
       C::Rust,
       h / "work/crate/target",
       {h / "work/crate/target"},
       40,
       1,
       2,
       SafetyLevel::Caution,
       1000,
       {}},
      {"node_modules",
       C::NodeFrontend,
       h / "work/app/node_modules",
       {h / "work/app/node_modules"},
       30,
       1,
       2,
       SafetyLevel::Caution,
       1000,
       {}},
      // The pattern path itself does not exist: the time is the file's.
      {"Codex temporary files",
       C::AiTools,
       h / "codex-*",
       {h / "codex-123"},
       7,
       1,
       1,
       SafetyLevel::Safe,
       1000,
       "codex"},
  };
  std::vector<Row> got;
  for (const auto& i : report.items) {
    got.emplace_back(i.name,
                     i.category,
                     i.path,
                     i.reclaim_paths,
                     i.size_bytes,
                     i.file_count,
                     i.dir_count,
                     i.safety_level,
                     i.last_modified,
                     i.ai_tool_key);
    // The id depends only on the category and the path, so it stays the same between scans.
    EXPECT_EQ(i.id, item_id(i.category, i.path));
  }
  EXPECT_EQ(got, want);

  EXPECT_EQ(report.total_size_bytes, 347u);
  EXPECT_EQ(report.total_file_count, 7u);
  // 4 + 2 + 1 + 2 + 2 + 1 = 12. The last 1 belongs to the Codex item: its reclaim path is a file,
  // and the folder counted is the target that groups such paths.
  EXPECT_EQ(report.total_dir_count, 12u);
  EXPECT_EQ(report.scanned_path_count, 6u);
  // Every other target is missing and skipped, and so is the Documents folder.
  EXPECT_EQ(report.skipped_path_count, sized_target_count(home, home.options(4)) - 6 + 1);
  EXPECT_EQ(report.failed_path_count, 0u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(report.failures_truncated);
  EXPECT_FALSE(report.cancelled);
  EXPECT_FALSE(report.timed_out);
  EXPECT_TRUE(report.statistics_complete);

  // The report lists each category, even those without items. Only the ones with items go into the
  // map, so a wrongly filled category would show up in its size.
  ASSERT_EQ(report.categories.size(), 11u);
  std::map<C, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> sums;
  for (const auto& s : report.categories) {
    EXPECT_EQ(s.title, category_title(s.category));
    if (s.item_count > 0) sums[s.category] = {s.item_count, s.file_count, s.dir_count, s.total_size_bytes};
  }
  EXPECT_EQ(sums.size(), 3u);
  // Three items: 110 + 110 + 30 bytes, 2 + 1 + 1 files and 4 + 2 + 2 folders.
  EXPECT_EQ(sums[C::NodeFrontend], std::make_tuple(3u, 4u, 8u, 250u));
  EXPECT_EQ(sums[C::Rust], std::make_tuple(2u, 2u, 3u, 90u));
  EXPECT_EQ(sums[C::AiTools], std::make_tuple(1u, 1u, 1u, 7u));
}

TEST(DevCacheScan, ProgressGoesDiscoveryFirstThenOneRecordPerTarget) {
  Home home;
  const auto& h = home.h;
  const std::size_t n = sized_target_count(home, home.options(1));
  // Discovery reports the direct children of the home that it visits. Documents is absent because
  // the scan leaves out the privacy-scoped folder.
  const std::set<std::string> roots = {h / ".npm", h / ".pnpm-store", h / ".cargo", h / "work", h / "codex-123"};
  for (const std::size_t workers : {1u, 4u}) {
    Recorder rec;
    scan_ok(home.options(workers), h.path(), rec.callback());
    const auto& records = rec.records;
    // During discovery the number of targets is not yet known, so a total of 0 marks those
    // records. The first record with another total begins the sizing phase.
    const auto first_sizing =
        std::find_if(records.begin(), records.end(), [](const auto& r) { return r.total_path_count != 0; });
    std::set<std::string> root_records;
    std::set<std::string> target_records;
    // Discovery records stay at 1 percent. A scanned path count of 0 means that a root was
    // entered, any other value that a target was found, which is how the two kinds are told apart
    // here.
    for (auto it = records.begin(); it != first_sizing; ++it) {
      EXPECT_EQ(it->progress_percent, 1);
      EXPECT_EQ(it->scanned_bytes, 0u);
      EXPECT_EQ(it->failed_path_count, 0u);
      (it->scanned_path_count == 0 ? root_records : target_records).insert(it->current_path);
    }
    EXPECT_EQ(root_records, roots) << workers;
    // A folder target names the folder, a manifest trigger the file.
    EXPECT_EQ(target_records, (std::set<std::string>{h / "work/app/node_modules", h / "work/crate/Cargo.toml"}));

    // Sizing: nothing walks 512 items here, so one end record per target.
    const std::vector<DevelopmentCacheScanProgress> sizing(first_sizing, records.end());
    ASSERT_EQ(sizing.size(), n) << workers;
    std::multiset<int> percents, want_percents;
    // Percentages are cut to whole numbers: with three targets they would be 33, 66 and 100. With
    // several workers the records may arrive in another order, so they are compared as a multiset.
    for (std::size_t k = 1; k <= n; ++k) want_percents.insert(static_cast<int>(k * 100 / n));
    std::set<std::string> paths;
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_EQ(sizing[k].total_path_count, n);
      percents.insert(sizing[k].progress_percent);
      paths.insert(sizing[k].current_path);
      if (workers == 1) {
        EXPECT_EQ(sizing[k].progress_percent, (k + 1) * 100 / n);  // list order
      }
    }
    EXPECT_EQ(percents, want_percents) << workers;
    EXPECT_EQ(paths.size(), n) << workers;
    // Only the last finished target reaches 100 percent, so this picks the record with the final
    // totals wherever it stands in the list.
    const auto last = std::max_element(sizing.begin(), sizing.end(), [](const auto& a, const auto& b) {
      return a.progress_percent < b.progress_percent;
    });
    EXPECT_EQ(last->scanned_bytes, 347u);
    EXPECT_EQ(last->scanned_file_count, 7u);
    EXPECT_EQ(last->scanned_path_count, 6u);
  }
}

// A package in the cargo registry carries its own package.json and node_modules, just like a real
// project. With the Rust category off the registry is no target itself, yet discovery must still
// stay out of it. The real project must be found all the same, so that an empty report can't pass.
TEST(DevCacheScan, DiscoveryNeverEntersACacheWhoseCategoryIsOff) {
  Home home;
  const auto& h = home.h;
  write_file(h / ".cargo/registry/src/index/crate-1.0/package.json", "{}");
  write_file(h / ".cargo/registry/src/index/crate-1.0/node_modules/x/f", "js");
  auto options = home.options(1);
  options.categories = {C::NodeFrontend};
  const auto report = scan_ok(options, h.path());
  for (const auto& item : report.items) {
    EXPECT_EQ(item.path.find("/.cargo/"), std::string::npos) << item.path;
  }
  EXPECT_TRUE(std::any_of(
      report.items.begin(), report.items.end(), [&](const auto& i) { return i.path == h / "work/app/node_modules"; }));
}

TEST(DevCacheScan, WithoutDiscoveryCategoriesOrTargets) {
  Home home;
  const auto& h = home.h;
  // No category that discovery serves: the first record comes from sizing.
  auto options = home.options(4);
  // Neither category has project folders to look for, so no record with a total of 0 may appear.
  options.categories = {C::Homebrew, C::Docker};
  Recorder rec;
  const auto report = scan_ok(options, h.path(), rec.callback());
  ASSERT_FALSE(rec.records.empty());
  for (const auto& r : rec.records) EXPECT_NE(r.total_path_count, 0u);
  // A missing target still gives its end record, so the number of records equals the number of
  // skipped paths.
  EXPECT_EQ(report.skipped_path_count, rec.records.size());  // nothing of theirs exists
  EXPECT_TRUE(report.items.empty());

  // No target at all: no pool, no record, an empty complete report.
  options.categories = {C::SystemCache};  // and there is no Library/Caches
  Recorder none;
  auto raw = scan_development_caches_with_progress(options, h.path(), none.callback(), {}, system_clocks());
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(none.records.empty());
  // The expected report takes its clock values from the actual one and is otherwise empty. It
  // counts as complete, because having nothing to size is not an interruption.
  auto want = empty_report(raw->started_at);
  want.duration_ms = raw->duration_ms;
  want.statistics_complete = true;
  EXPECT_EQ(*raw, want);
}

TEST(DevCacheScan, ACancelAtSeveralMomentsGivesACancelledReport) {
  Home home;
  const auto& h = home.h;
  // This first run never cancels and only counts the questions. The later runs place their cancel
  // relative to that number, so they keep working when the fixture changes.
  CountingCancel counter;
  const auto full = scan_ok(home.options(1), h.path(), {}, counter.test());
  const std::uint64_t all_calls = counter.calls->load();
  // Keeps all_calls - 60 well above the small numbers used for discovery and rules out a wrap
  // below zero.
  ASSERT_GT(all_calls, 100u);
  std::map<std::string, DevelopmentCacheScanItem> full_items;
  for (const auto& i : full.items) full_items[i.id] = i;

  // 0: before anything; 1 and 3: inside discovery; the rest inside sizing or never.
  for (const std::uint64_t n :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, all_calls - 60, all_calls - 1, all_calls}) {
    for (const std::size_t workers : {1u, 4u}) {
      CountingCancel stop;
      stop.n = n;
      const auto report = scan_ok(home.options(workers), h.path(), {}, stop.test());
      const std::string where = std::to_string(workers) + " workers, n=" + std::to_string(n);
      // Calls are numbered from 0, so all_calls - 1 stops at the last question and all_calls is
      // never reached. This also needs four workers to ask exactly as often as one.
      const bool stopped = n < all_calls;
      EXPECT_EQ(report.cancelled, stopped) << where;
      EXPECT_EQ(report.statistics_complete, !stopped) << where;
      EXPECT_FALSE(report.timed_out) << where;
      if (n <= 3) {
        EXPECT_TRUE(report.items.empty()) << where;
      }
      if (!stopped) {
        EXPECT_EQ(report, full) << where;
      }
      for (const auto& i : report.items) {
        // A cancelled scan may hold fewer items than the full one, but no half-measured item: each
        // must match the full run in all its fields.
        ASSERT_EQ(full_items.count(i.id), 1u) << where;
        EXPECT_EQ(i, full_items[i.id]) << where;  // finished targets are exact
      }
    }
  }
}

TEST(DevCacheScan, ATimeLimitInTheCallersTestEndsItAsACancel) {
  Home home;
  // The flag stays false for the whole test, so a stop can come only from the time limit.
  std::atomic<bool> flag{false};
  std::atomic<bool> timed_out{false};
  const auto started = std::chrono::steady_clock::now();
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  // A clock that moves one millisecond per question: the 50 ms limit falls inside the scan.
  const CancelTest test = [&, ticks] {
    return is_cancelled_or_timed_out(flag, started, std::chrono::milliseconds(50), timed_out, [&] {
      return started + std::chrono::milliseconds(ticks->fetch_add(1));
    });
  };
  const auto report = scan_ok(home.options(4), home.h.path(), {}, test);
  // The scan sees only that the test answered true and reports a cancel. The reason is kept in the
  // caller's own variable, outside the report.
  EXPECT_TRUE(timed_out.load());
  EXPECT_TRUE(report.cancelled);  // the caller rewrites it to timed_out
  EXPECT_FALSE(report.timed_out);
  EXPECT_FALSE(report.statistics_complete);
}

TEST(DevCacheScan, FailingCallbacksAndAPoolThatCannotStartEndTheScanWithAnError) {
  Home home;
  // The error text must be the same with one worker, where no pool is involved, so an exception
  // from a callback never leaves the scan as an exception.
  const ProgressCallback throwing = [](DevelopmentCacheScanProgress) { throw std::runtime_error("sink broke"); };
  for (const std::size_t workers : {1u, 4u}) {
    auto r = scan_development_caches_with_progress(home.options(workers), home.h.path(), throwing, {}, system_clocks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "worker task failed: sink broke");
    auto options = home.options(workers);
    options.categories = {C::Docker, C::Xcode};  // no discovery: it is the sizing workers that throw
    r = scan_development_caches_with_progress(options, home.h.path(), throwing, {}, system_clocks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "worker task failed: sink broke");
  }

  const auto options = home.options(4);
  const std::string temp = home.h.path();
  // The limit on a user's processes is not enforced for root, so this has to run as an ordinary
  // user. Checks inside go through child_check and the returned value.
  ORLO_EXPECT_UNPRIVILEGED(([&] {
    struct rlimit lim;
    if (!child_check(::getrlimit(RLIMIT_NPROC, &lim) == 0, "getrlimit")) return false;
    lim.rlim_cur = 1;  // this process alone is at the limit: no thread can start
    if (!child_check(::setrlimit(RLIMIT_NPROC, &lim) == 0, "setrlimit")) return false;
    auto r = scan_development_caches_with_progress(options, temp, {}, {}, system_clocks());
    // The system's error must arrive as it is, with a chain of length one, so that callers can
    // compare it with Error::os(EAGAIN).
    bool ok = child_check(!r.ok() && r.error() == Error::os(EAGAIN) && r.error().chain().size() == 1,
                          "the pool's own error, no context");
    auto sequential = options;
    sequential.stat_parallelism = 1;  // needs no thread
    auto s = scan_development_caches_with_progress(sequential, temp, {}, {}, system_clocks());
    // Not the Codex file: it belongs to root, not to this user.
    ok &= child_check(s.ok() && s->items.size() == 5, "sequential scan works");
    // One target, or none, needs no pool whatever the worker count.
    auto single = options;
    // Homebrew has one target in this fixture. The worker count is still four and the thread limit
    // still holds, so success shows that no thread was asked for.
    single.categories = {C::Homebrew};
    auto one = scan_development_caches_with_progress(single, temp, {}, {}, system_clocks());
    ok &= child_check(one.ok() && one->skipped_path_count == 1, "a single target is sized on this thread");
    single.categories = {C::SystemCache};
    auto none = scan_development_caches_with_progress(single, temp, {}, {}, system_clocks());
    ok &= child_check(none.ok() && none->skipped_path_count == 0 && none->statistics_complete, "no target, no pool");
    return ok;
  }));
}

}  // namespace
}  // namespace orlo::scan::dev_cache
