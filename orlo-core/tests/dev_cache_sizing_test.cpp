/*
 * Tests the stage that measures cache targets, from sorting the list to the merged report, and the
 * thread pool under it. Targets go in as a list; the sequential and the parallel function each
 * return one result per finished position, and merge_stat_results turns those into items, counts
 * and failures, after which summarize fills the totals. Both modes must agree, so many tests run
 * them on the same targets and compare. The fixtures build real trees with links, holes, pipes and
 * locked folders, and their exact entry counts and times are what the expected numbers rest on.
 * Tests that need file permissions or thread limits to bite run in an unprivileged child.
 */
#include "scan/dev_cache/sizing.h"

#include <dirent.h>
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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "support.h"
#include "util/error.h"
#include "util/pool.h"

namespace orlo::scan::dev_cache {
namespace {

using C = DevelopmentCacheCategory;
using orlo::testing::run_with_deadline;
using orlo::testing::child_check;
using orlo::testing::make_hard_link;
using orlo::testing::make_sparse_file;
using orlo::testing::make_symlink;
using orlo::testing::make_dirs;
using orlo::testing::set_mtime;
using orlo::testing::set_tree_mtime;
using orlo::testing::TempDir;
using orlo::testing::write_file;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

CacheTarget target(C category, std::string name, std::string path, std::vector<std::string> reclaim = {},
                   bool merged = false) {
  CacheTarget t;
  t.category = category;
  t.name = std::move(name);
  t.path = std::move(path);
  // Without reclaim paths a target reclaims itself. The path is read from t because the parameter
  // has already been moved from.
  t.reclaim_paths = reclaim.empty() ? std::vector<std::string>{t.path} : std::move(reclaim);
  t.merged_children = merged;
  t.description = "d";
  t.recommendation = "Safe：r";
  return t;
}

// The list of scan roots is empty because these tests hand their targets over directly and no
// discovery runs.
DevelopmentCacheScanOptions options_for(const std::string& home, std::size_t workers) {
  auto o = DevelopmentCacheScanOptions::new_options(home, {});
  o.stat_parallelism = workers;
  return o;
}

void all_mtimes_1000(const std::string& root) { set_tree_mtime(root, 1000); }

// Progress records collected under a lock, as the command's sink would.
using Recorder = orlo::testing::ProgressRecorder<DevelopmentCacheScanProgress>;

// Answers false for the first `n` calls and true from then on.
CancelTest cancel_after(std::uint64_t n, std::shared_ptr<std::atomic<std::uint64_t>> calls = nullptr) {
  // A caller that wants to know how often the test was asked passes its own counter; otherwise a
  // private one is made.
  if (!calls) calls = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The atomic step gives each call its own number even when workers ask at once, so exactly n
  // calls get false. With n = 0 the first answer is already true.
  return [n, calls] { return calls->fetch_add(1) >= n; };
}

outcome::Scanned scanned(std::optional<std::uint64_t> mtime, std::uint64_t size, std::uint64_t files,
                         std::uint64_t dirs, std::vector<std::string> failures = {}) {
  outcome::Scanned s;
  s.last_modified = mtime;
  s.size_bytes = size;
  s.file_count = files;
  s.dir_count = dirs;
  // The count is taken before the list is moved away on the next statement; the other way round it
  // could read an emptied list.
  s.failures.total_count = failures.size();
  s.failures.messages = std::move(failures);
  return s;
}

outcome::Failed failed(std::vector<std::string> failures) {
  outcome::Failed f;
  f.failures.total_count = failures.size();
  f.failures.messages = std::move(failures);
  return f;
}

std::vector<TargetScanResult> run_mode(bool parallel, const std::vector<CacheTarget>& targets,
                                       const DevelopmentCacheScanOptions& options,
                                       const ProgressCallback& progress = {}, const CancelTest& cancel = {},
                                       std::uint64_t failed_before = 0) {
  // Both functions take the same arguments, so a test can switch the mode without other changes.
  // An error is recorded as a test failure and gives an empty list, which the size checks of the
  // callers then catch.
  auto r = parallel ? scan_targets_parallel(targets, options, progress, cancel, failed_before)
                    : scan_targets_sequential(targets, options, progress, cancel, failed_before);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().full_text();
    return {};
  }
  return std::move(r).value();
}

// Linux lists one entry per thread of the process in this folder, so the number of names is the
// number of threads.
std::size_t thread_count() { return orlo::testing::names_in("/proc/self/task").size(); }

// A joined thread may stay listed for a moment after it ended.
bool thread_count_settles_at(std::size_t n) {
  // Waits at most 200 × 10 ms, about two seconds, and then counts once more for the answer.
  for (int i = 0; i < 200 && thread_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return thread_count() == n;
}

TEST(DevCacheSizingOrder, SortByCategoryNameAndPathThenDropRepeatedPaths) {
  // Names are compared by bytes, paths by their components. That is why "/a/b" comes before
  // "/a-b", although plain text order would swap them, and why "/a//b/" is equal to "/a/b".
  std::vector<CacheTarget> in = {
      target(C::SystemCache, "a", "/x/shared"),
      target(C::Rust, "z", "/x/shared/"),  // same path as above by components
      target(C::Rust, "b", "/a-b"),
      target(C::Rust, "b", "/a/b"),  // components: "a" < "a-b" although '/' < '-'
      target(C::Rust, "B", "/q"),    // upper case sorts before lower case
      target(C::Rust, "b", "/a//b/"),
      target(C::NodeFrontend, "npm", "/n"),
      target(C::Rust, "bb", "/r"),  // a prefix sorts first
  };
  sort_targets(in);
  std::vector<std::tuple<C, std::string, std::string>> sorted;
  for (const auto& t : in) sorted.emplace_back(t.category, t.name, t.path);
  const std::vector<std::tuple<C, std::string, std::string>> want_sorted = {
      {C::NodeFrontend, "npm", "/n"},
      {C::Rust, "B", "/q"},
      {C::Rust, "b", "/a/b"},
      {C::Rust, "b", "/a//b/"},
      {C::Rust, "b", "/a-b"},
      {C::Rust, "bb", "/r"},
      {C::Rust, "z", "/x/shared/"},
      {C::SystemCache, "a", "/x/shared"},
  };
  EXPECT_EQ(sorted, want_sorted);  // "/a/b" and "/a//b/" compare equal: stable order kept

  // The first target with a path is kept. "/x/shared" is named by Rust and by SystemCache; Rust
  // sorts earlier, so its entry stays although the two are not neighbours in the list. Eight
  // targets become six.
  std::vector<std::string> kept;
  for (const auto& t : dedupe_targets(in)) kept.push_back(t.name + " " + t.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"npm /n", "B /q", "b /a/b", "b /a-b", "bb /r", "z /x/shared/"}));
}

TEST(DevCacheSizingHelpers, PercentTimesAndSaturatingFailureCount) {
  // No targets at all counts as done, more done than expected stops at 100, and fractions are cut,
  // so 2 of 3 gives 66. The rows near the largest 64-bit value would give wrong results if the
  // multiplication by 100 wrapped around.
  const std::tuple<std::uint64_t, std::uint64_t, int> pct[] = {
      {0, 0, 100},
      {1, 3, 33},
      {5, 4, 100},
      {0, 5, 0},
      {2, 3, 66},
      {u64_max - 1, u64_max, 99},
      {u64_max, 3, 100},
  };
  for (const auto& [done, total, want] : pct) EXPECT_EQ(progress_percent(done, total), want) << done << "/" << total;

  using O = std::optional<std::uint64_t>;
  // A missing time gives way to any known one, and 0 is a known time: it must not be mistaken for
  // a missing value.
  EXPECT_EQ(max_modified(O{}, O{}), O{});
  EXPECT_EQ(max_modified(O{3}, O{}), O{3});
  EXPECT_EQ(max_modified(O{}, O{0}), O{0});
  EXPECT_EQ(max_modified(O{3}, O{7}), O{7});

  struct stat st {};
  // A time before 1970 can't be held in the unsigned result, so it is reported as unknown.
  st.st_mtim.tv_sec = -1;
  EXPECT_EQ(modified_secs_from_metadata(st), O{});
  st.st_mtim.tv_sec = 42;
  EXPECT_EQ(modified_secs_from_metadata(st), O{42});

  TempDir t;
  write_file(t / "f", "x");
  set_mtime(t / "f", 1234);
  make_symlink("f", t / "link");
  // The link and its file get different times, so the result shows which of the two was read. A
  // walk over a target behaves differently and takes a link's own time, as the Fixture below
  // expects.
  set_mtime(t / "link", 99);
  EXPECT_EQ(modified_secs(t / "link"), O{1234});  // follows the link
  EXPECT_EQ(modified_secs(t / "missing"), O{});

  ParallelProgressState state;
  // Only 5 below the maximum, so adding 10 would wrap round to a small number if the addition did
  // not stop at the top.
  state.failed_path_count = u64_max - 5;
  state.add_failed_path_count(10);
  EXPECT_EQ(state.failed_path_count.load(), u64_max);

  // Four threads add at the same moment. An addition made of a separate read and write would lose
  // some of the 120000.
  ParallelProgressState shared;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) shared.add_failed_path_count(3);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.failed_path_count.load(), 4u * 10000u * 3u);
}

// Every kind of entry a target can hold, with its expected outcome.
struct Fixture {
  // The options member below is initialised from this folder, so it has to stay declared first.
  TempDir t;
  // Position i here belongs to position i in want. Entries go in through add, which keeps the two
  // lists the same length.
  std::vector<CacheTarget> targets;
  std::vector<ScanTargetOutcome> want;
  DevelopmentCacheScanOptions options = options_for(t / "hp/home", 1);

  void add(CacheTarget target, ScanTargetOutcome outcome) {
    targets.push_back(std::move(target));
    want.push_back(std::move(outcome));
  }

  // Builds the files first, then sets the times, then lists each target with its outcome. The
  // times must come after the files, since creating an entry also changes the time of its folder.
  Fixture() {
    write_file(t / "tree/a.txt", "0123456789");
    write_file(t / "tree/sub/b.txt", std::string(20, 'b'));
    make_dirs(t / "tree/sub/empty");
    // A second name for the same file, in another folder of the same target. Its 10 bytes may be
    // counted only once.
    if (::link((t / "tree/a.txt").c_str(), (t / "tree/sub/a-link").c_str()) != 0) throw std::runtime_error("link");
    make_symlink("a.txt", t / "tree/ln-file");
    make_symlink("../big", t / "tree/ln-dir");
    // The file is given a length of 1 MiB without any data being written, so it is counted as a
    // file but adds no bytes.
    const int fd = ::open((t / "tree/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) throw std::runtime_error("sparse");
    ::close(fd);
    if (::mkfifo((t / "tree/pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    for (const char* f : {"1", "2", "3"}) write_file(t / "big/" + std::string(f), std::string(100, 'x'));
    write_file(t / "file10", "0123456789");
    make_symlink(t / "big", t / "link-to-big");
    make_symlink(t / "nowhere", t / "dangling");
    write_file(t / "under-file", "x");
    make_dirs(t / "empty-dir");
    write_file(t / "merged/c1/f", "12345");
    write_file(t / "merged/c2/f", "12345");
    write_file(t / "merged/c3/f", "not measured: excluded");
    write_file(t / "skipme/f", "excluded target");
    write_file(t / "partial/keep/f", "1");
    write_file(t / "partial/skip/f", std::string(100, 's'));
    write_file(t / "partial/skip-file", std::string(100, 's'));
    // Guards against matching excluded paths as plain text: "partial/skipping" begins with the
    // characters of "partial/skip" but is a different entry and must be counted.
    write_file(t / "partial/skipping", "22");  // only a name prefix of an excluded path
    write_file(t / "hp/home/Documents/secret", std::string(1000, 's'));
    write_file(t / "hp/home/code/x", "xy");
    if (::mkfifo((t / "pipe2").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");

    // One common old time first, then the exceptions. Each exception is a time that a target must
    // pick up or, for linked and excluded entries, one that must not show in the result.
    all_mtimes_1000(t.path());
    set_mtime(t / "tree/ln-file", 5000);  // a link offers its own time
    set_mtime(t / "big/1", 8000);         // never seen through a link
    set_mtime(t / "file10", 2000);
    set_mtime(t / "link-to-big", 3000);
    set_mtime(t / "empty-dir", 1500);
    set_mtime(t / "merged", 9000);
    set_mtime(t / "merged/c1/f", 4000);
    set_mtime(t / "partial/keep/f", 1200);
    set_mtime(t / "partial/skip/f", 7777);
    set_mtime(t / "partial/skip-file", 7778);
    set_mtime(t / "hp/home/Documents/secret", 7779);
    set_mtime(t / "pipe2", 1300);

    options.exclude_paths = {t / "skipme", t / "partial/skip", t / "partial/skip-file", t / "merged/c3"};

    // A file with two links counts once; the sparse file by the space it
    // takes (none); links and the FIFO are no files.
    outcome::Scanned tree = scanned(5000, 10 + 20, 3, 3);
    // Device and inode are known only at run time, so they are read from the file itself. A file
    // with several links is listed with them, which lets later stages recognise it in another
    // target.
    struct stat a;
    if (::stat((t / "tree/a.txt").c_str(), &a) != 0) throw std::runtime_error("stat");
    tree.linked_files = {{static_cast<std::uint64_t>(a.st_dev), static_cast<std::uint64_t>(a.st_ino), 10}};
    // 10 + 20 bytes in three files: a.txt, b.txt and the sparse one. The folders are tree, sub and
    // empty. The time is that of ln-file; had the walk entered the linked folder, the 8000 of
    // big/1 would have won.
    add(target(C::Rust, "tree", t / "tree"), tree);
    add(target(C::Rust, "big", t / "big"), scanned(8000, 300, 3, 1));
    add(target(C::Go, "file", t / "file10"), scanned(2000, 10, 1, 0));
    // A target that is itself a link is not followed: it has its own time and no bytes, files or
    // folders.
    add(target(C::Go, "link to a folder", t / "link-to-big"), scanned(3000, 0, 0, 0));
    add(target(C::Go, "dangling", t / "dangling"), outcome::Skipped{});
    add(target(C::Go, "missing", t / "missing"), outcome::Skipped{});
    add(target(C::Go, "vanished", t / "vanished", {t / "gone-1", t / "gone-2"}), outcome::Skipped{});
    // A path below a regular file gives "Not a directory", which is a failure. Only targets that
    // are simply absent are skipped.
    add(target(C::Go, "below a file", t / "under-file/x"),
        failed({t / "under-file/x" + ": Not a directory (os error 20)"}));
    add(target(C::Python, "empty", t / "empty-dir"), scanned(1500, 0, 0, 1));
    // c1 and c2 give 5 bytes each; c3 is excluded and c4 does not exist, and neither causes a
    // failure. The folders are c1, c2 and the parent that groups them, and the time is the
    // parent's own 9000.
    add(target(C::Python,
               "merged",
               t / "merged",
               {t / "merged/c1", t / "merged/c2", t / "merged/c3", t / "merged/c4"},
               true),
        scanned(9000, 10, 2, 3));
    add(target(C::Python, "excluded", t / "skipme"), outcome::Skipped{});
    // "1" and "22" make 3 bytes in two files, and the folders are partial and keep. The newest
    // time is 1200, so excluded entries give neither bytes nor times.
    add(target(C::Python, "partly excluded", t / "partial"), scanned(1200, 3, 2, 2));
    // Privacy-scoped folders of the home are excluded even when the walk starts above the home.
    add(target(C::Ide, "above home", t / "hp"), scanned(1000, 2, 1, 3));
    add(target(C::Ide, "pipe", t / "pipe2"), scanned(1300, 0, 0, 0));
  }
};

// Each position is checked for its index, target, path text and outcome, so results that arrive in
// the order of completion would be noticed.
TEST(DevCacheSizingMeasure, BothModesCountEveryKindOfEntryAndKeepInputOrder) {
  Fixture f;
  for (const std::size_t workers : {1u, 4u}) {
    auto options = f.options;
    options.stat_parallelism = workers;
    const auto results = run_mode(workers > 1, f.targets, options);
    ASSERT_EQ(results.size(), f.targets.size()) << workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].index, i);
      EXPECT_EQ(results[i].target, f.targets[i]);
      EXPECT_EQ(results[i].path_text, f.targets[i].path);
      EXPECT_EQ(results[i].outcome, f.want[i]) << workers << " workers, " << f.targets[i].name;
    }
  }
}

TEST(DevCacheSizingMeasure, ParallelAndSequentialGiveTheSameReport) {
  Fixture f;
  // Many targets of different sizes, so that the workers finish out of order.
  for (int i = 0; i < 40; ++i) {
    const std::string dir = f.t / ("many/" + std::to_string(i));
    // Between 0 and 22 files per folder: i = 1 gives 7, i = 4 gives 5. For i = 0 and i = 23 there
    // are none, so the folder has to be made separately below.
    for (int k = 0; k < (i * 7) % 23; ++k)
      write_file(dir + "/f" + std::to_string(k), std::string(static_cast<std::size_t>(k + i), 'm'));
    make_dirs(dir);
    // Only five different names for forty targets, so matching a result to its target by name
    // would not work; the position has to do it.
    f.targets.push_back(target(C::JavaJvm, "many " + std::to_string(i % 5), dir));
  }
  auto one = f.options;
  one.stat_parallelism = 1;
  auto four = f.options;
  four.stat_parallelism = 4;
  Recorder rec_seq, rec_par;
  auto seq = run_mode(false, f.targets, one, rec_seq.callback());
  auto par = run_mode(true, f.targets, four, rec_par.callback());
  EXPECT_EQ(seq, par);
  // Both reports start from the same time value, so a difference can come only from the results.
  auto report_seq = empty_report(7);
  auto report_par = empty_report(7);
  merge_stat_results(report_seq, std::move(seq));
  merge_stat_results(report_par, std::move(par));
  EXPECT_EQ(report_seq, report_par);
  // Nine of the fixture's fourteen targets were measured; four are skipped and one fails, and
  // these give no item. The forty new folders give one each, the empty ones included.
  EXPECT_EQ(report_seq.items.size(), 9u + 40u);
  EXPECT_EQ(rec_seq.records.size(), rec_par.records.size());  // no in-walk records here: one per target
}

TEST(DevCacheSizingMeasure, UnreadableFoldersCountAsFoldersWithTheirFailures) {
  TempDir t;
  write_file(t / "tree/ok", "abc");
  write_file(t / "tree/locked/hidden", "secret");
  write_file(t / "tree/noexec/f", "12345");
  make_dirs(t / "tree/noexec/s");
  make_dirs(t / "sealed/inner");
  ::chmod((t / "tree/locked").c_str(), 0);
  ::chmod((t / "tree/noexec").c_str(), 0444);  // listable, but its entries cannot be stat'ed
  ::chmod((t / "sealed").c_str(), 0);
  const std::vector<CacheTarget> targets = {target(C::Rust, "tree", t / "tree"),
                                            target(C::Rust, "sealed", t / "sealed/inner")};
  // Builds the text the walker gives for a refused entry. A failure to read metadata wraps the
  // same text in a longer one, as the list below shows.
  const auto io = [&](const std::string& rel) {
    return "IO error for operation on " + (t / rel) + ": Permission denied (os error 13)";
  };
  std::vector<std::string> want_tree = {
      io("tree/locked"),
      io("tree/noexec/s"),
      "failed to read metadata for " + (t / "tree/noexec/f") + ": " + io("tree/noexec/f"),
      "failed to read metadata for " + (t / "tree/noexec/s") + ": " + io("tree/noexec/s"),
  };
  // The order in which a folder lists its entries is not fixed, so both sides are sorted before
  // they are compared.
  std::sort(want_tree.begin(), want_tree.end());
  const std::string want_sealed = (t / "sealed/inner") + ": Permission denied (os error 13)";

  // Root may read these folders in spite of their modes, so the failures appear only for an
  // ordinary user.
  ORLO_EXPECT_UNPRIVILEGED(([&] {
    bool ok = true;
    for (const bool parallel : {false, true}) {
      auto options = options_for(t / "home", parallel ? 4 : 1);
      auto r = parallel ? scan_targets_parallel(targets, options, {}, {}, 0)
                        : scan_targets_sequential(targets, options, {}, {}, 0);
      if (!child_check(r.ok() && r->size() == 2, "two results")) return false;
      const auto* tree = std::get_if<outcome::Scanned>(&(*r)[0].outcome);
      if (!child_check(tree != nullptr, "tree scanned")) return false;
      // tree, locked and noexec count as folders although two of them can't be read fully. Of the
      // files only ok counts, with 3 bytes; f and s in noexec can be listed but not examined.
      ok &= child_check(tree->dir_count == 3 && tree->file_count == 1 && tree->size_bytes == 3, "tree counts");
      auto msgs = tree->failures.messages;
      std::sort(msgs.begin(), msgs.end());
      ok &= child_check(msgs == want_tree && tree->failures.total_count == 4, "tree failures");
      // Here the target itself can't be reached, so the whole outcome is a failure. Trouble below
      // a readable target leaves it measured with failures attached.
      ok &= child_check((*r)[1].outcome == ScanTargetOutcome{failed({want_sealed})}, "sealed fails");

      auto report = empty_report(0);
      merge_stat_results(report, std::move(*r));
      // Four failures from the tree and one from the sealed target. In the report each stands
      // under the path of its target, not of the entry that failed.
      ok &= child_check(report.failed_path_count == 5 && report.failures.size() == 5, "report failures");
      ok &= child_check(report.failures[0].path == t / "tree" && report.failures[4].path == t / "sealed/inner",
                        "failures under the target path");
    }
    return ok;
  }));
}

// Five targets whose records are known exactly: A walks 1024 items (two
// in-walk records), B 511 (none), C fails, D is missing, E walks two paths of
// 301 items (the count restarts per path, so none).
struct ProgressFixture {
  TempDir t;
  std::vector<CacheTarget> targets;
  ProgressFixture() {
    // The folder itself is an item too, so A has 1023 + 1 = 1024, exactly twice 512, and B has 510
    // + 1 = 511, just below the first record.
    for (int i = 0; i < 1023; ++i) write_file(t / "A/" + std::to_string(i), "a");
    for (int i = 0; i < 510; ++i) write_file(t / "B/" + std::to_string(i), "b");
    write_file(t / "C", "file");
    // Each path has 301 items. Together that would be 602, so a count that ran on from one path to
    // the next would give an extra record.
    for (int i = 0; i < 300; ++i) {
      write_file(t / "E/one/" + std::to_string(i), "e");
      write_file(t / "E/two/" + std::to_string(i), "e");
    }
    targets = {
        target(C::Rust, "A", t / "A"),
        target(C::Rust, "B", t / "B"),
        target(C::Rust, "C", t / "C/x"),
        target(C::Rust, "D", t / "D"),
        target(C::Rust, "E", t / "E", {t / "E/one", t / "E/two"}, true),
    };
  }
};

TEST(DevCacheSizingProgress, RecordsAtEvery512thItemAndAtEachTargetEnd) {
  ProgressFixture f;
  const auto& t = f.t;
  Recorder rec;
  auto options = options_for(t / "home", 1);
  // The 7 stands for failures found before sizing. It is carried in the records from the start and
  // becomes 8 once C has failed.
  const auto results = run_mode(false, f.targets, options, rec.callback(), {}, 7);
  ASSERT_EQ(results.size(), 5u);
  using P = DevelopmentCacheScanProgress;
  // After the path come bytes, files, measured targets, failures, number of targets and percent.
  // The record at the 512th item is sent before that item is added, so it shows 510: 511 earlier
  // items less the folder. A target that fails or is missing still moves the percent on by 20 but
  // not the number of measured targets.
  const std::vector<P> want = {
      {t / "A", 510, 510, 0, 7, 5, 0},
      {t / "A", 1022, 1022, 0, 7, 5, 0},
      {t / "A", 1023, 1023, 1, 7, 5, 20},
      {t / "B", 1533, 1533, 2, 7, 5, 40},
      {t / "C/x", 1533, 1533, 2, 8, 5, 60},
      {t / "D", 1533, 1533, 2, 8, 5, 80},
      {t / "E", 2133, 2133, 3, 8, 5, 100},
  };
  EXPECT_EQ(rec.records, want);

  // In parallel the totals interleave, but each target's last record is its
  // end record, the percentages of those are each reached once, and the one
  // at 100 carries the final totals.
  Recorder par;
  options.stat_parallelism = 4;
  EXPECT_EQ(run_mode(true, f.targets, options, par.callback(), {}, 7), results);
  ASSERT_EQ(par.records.size(), want.size());
  // A later record for the same path overwrites an earlier one, so only the end record of each
  // target is left.
  std::map<std::string, P> last;
  for (const auto& r : par.records) last[r.current_path] = r;
  std::multiset<int> percents;
  for (const auto& [path, r] : last) percents.insert(r.progress_percent);
  EXPECT_EQ(percents, (std::multiset<int>{20, 40, 60, 80, 100}));
  const auto done =
      std::find_if(par.records.begin(), par.records.end(), [](const P& r) { return r.progress_percent == 100; });
  ASSERT_NE(done, par.records.end());
  EXPECT_EQ(done->scanned_bytes, 2133u);
  EXPECT_EQ(done->scanned_file_count, 2133u);
  EXPECT_EQ(done->scanned_path_count, 3u);
  EXPECT_EQ(done->failed_path_count, 8u);
}

TEST(DevCacheSizingCancel, ACancelAtAnyMomentEndsWithCancelledResults) {
  ProgressFixture f;
  const auto options = options_for(f.t / "home", 4);
  // An uncancelled run gives the reference that finished targets are compared with.
  const auto full = run_mode(false, f.targets, options);
  ASSERT_EQ(full.size(), 5u);
  // Calls of a full run: per target 1, per reclaim path 2 (1 when it is
  // missing or fails), per walker item 1: A 1027, B 514, C 2, D 2, E 607.
  for (const std::uint64_t n : {0u, 1u, 2u, 3u, 700u, 1027u, 1030u, 1600u, 2151u, 2152u, 100000u}) {
    for (const bool parallel : {false, true}) {
      Recorder rec;
      auto calls = std::make_shared<std::atomic<std::uint64_t>>(0);
      const auto results = run_mode(parallel, f.targets, options, rec.callback(), cancel_after(n, calls));
      const std::string where = (parallel ? "parallel, n=" : "sequential, n=") + std::to_string(n);
      // The calls per target add up to 1027 + 514 + 2 + 2 + 607 = 2152 and are numbered from 0. So
      // 2151 cancels at the very last question, and 2152 is never reached. The number 1027 is the
      // first question about B.
      const bool stopped = n < 2152;
      std::size_t cancelled = 0;
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].index, i) << where;
        if (std::holds_alternative<outcome::Cancelled>(results[i].outcome)) {
          ++cancelled;
        } else {
          EXPECT_EQ(results[i], full[i]) << where;  // a finished target is exact
        }
      }
      EXPECT_EQ(cancelled > 0, stopped) << where;
      EXPECT_EQ(rec.records.size() >= results.size(), true) << where;
      if (parallel) {
        // With workers, the targets not yet begun also come back as Cancelled, so the list keeps
        // its full length. The sequential loop stops at the first cancelled target and returns a
        // shorter list with that one at its end.
        EXPECT_EQ(results.size(), 5u) << where;  // every target still yields a result
        if (n == 0) {
          EXPECT_EQ(cancelled, 5u) << where;
        }
      } else {
        // The loop ends after the first Cancelled target.
        EXPECT_LE(cancelled, 1u) << where;
        if (stopped) {
          EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(results.back().outcome)) << where;
        }
        if (n == 0) {
          EXPECT_EQ(results.size(), 1u) << where;
        }
      }
      auto report = empty_report(0);
      merge_stat_results(report, results);
      // One cancelled result is enough to mark the whole report as cancelled.
      EXPECT_EQ(report.cancelled, stopped) << where;
    }
  }
}

TEST(DevCacheSizingMerge, OutcomesBecomeItemsCountsAndFailuresInListOrder) {
  FailureDetails many;
  // More messages than the report keeps, so the merge has to cut the list while still counting the
  // full 230.
  for (int i = 0; i < 230; ++i) many.push("m" + std::to_string(i));
  FailureDetails two;
  two.push("first");
  two.push("second");

  // The byte 0xff is not valid UTF-8. The id is made from the raw path, while the path and reclaim
  // paths in the item show the replacement character for it.
  CacheTarget tool = target(C::AiTools, "tool", "/h/\xff.tool", {"/h/\xff.tool/a", "/h/b"});
  tool.ai_tool_key = "claude";
  tool.safety_level = SafetyLevel::Caution;
  std::vector<TargetScanResult> results;
  results.push_back(target_scan_result(0, target(C::Rust, "skipped", "/s"), outcome::Skipped{}));
  results.push_back(target_scan_result(1, tool, outcome::Scanned{77, 10, 2, 1, two, {}}));
  results.push_back(target_scan_result(2, target(C::Go, "failed", "/f"), outcome::Failed{many}));
  results.push_back(target_scan_result(3, target(C::Go, "cancelled", "/c"), outcome::Cancelled{}));

  auto report = empty_report(5);
  // Added before the merge, as a failure from discovery would be, so it must keep the first place.
  report.append_failure({"/discovery", "found first"});
  merge_stat_results(report, std::move(results));

  EXPECT_EQ(report.skipped_path_count, 1u);
  EXPECT_EQ(report.scanned_path_count, 1u);
  EXPECT_TRUE(report.cancelled);
  EXPECT_FALSE(report.timed_out);
  ASSERT_EQ(report.items.size(), 1u);
  DevelopmentCacheScanItem want;
  want.id = item_id(C::AiTools, "/h/\xff.tool");
  want.category = C::AiTools;
  want.ai_tool_key = "claude";
  want.name = "tool";
  want.path = "/h/\xEF\xBF\xBD.tool";
  want.reclaim_paths = {"/h/\xEF\xBF\xBD.tool/a", "/h/b"};
  want.size_bytes = 10;
  want.file_count = 2;
  want.dir_count = 1;
  want.safety_level = SafetyLevel::Caution;
  want.description = "d";
  want.recommendation = "Safe：r";
  want.last_modified = 77;
  EXPECT_EQ(report.items[0], want);

  // Discovery's failure, then each target's under its path text; 200 kept of 233.
  EXPECT_EQ(report.failed_path_count, 1u + 2u + 230u);
  EXPECT_TRUE(report.failures_truncated);
  ASSERT_EQ(report.failures.size(), 200u);
  EXPECT_EQ(report.failures[0], (DevelopmentCacheScanFailure{"/discovery", "found first"}));
  EXPECT_EQ(report.failures[1], (DevelopmentCacheScanFailure{"/h/\xEF\xBF\xBD.tool", "first"}));
  EXPECT_EQ(report.failures[2], (DevelopmentCacheScanFailure{"/h/\xEF\xBF\xBD.tool", "second"}));
  EXPECT_EQ(report.failures[3], (DevelopmentCacheScanFailure{"/f", "m0"}));
  // One message from discovery and two from the tool leave 197 places for the failed target, so
  // the last one kept is number 196 counted from 0.
  EXPECT_EQ(report.failures[199], (DevelopmentCacheScanFailure{"/f", "m196"}));

  auto untouched = empty_report(5);
  merge_stat_results(untouched, {});
  EXPECT_EQ(untouched, empty_report(5));
}

// A file counts the space it takes, once in an item however many of its
// links the item reaches; the totals count each file and folder once however
// many items reach it, and each category's sum once within the category.
TEST(DevCacheSizingFigures, EachByteCountedOnceInItemsAndTotals) {
  TempDir h;
  // A 2 GiB disk image holding 3 MiB.
  const std::uint64_t disk = make_sparse_file(h / "docker/Docker.raw", std::uint64_t{2} << 30, 3 << 20);
  // The bound is a little above the 3 MiB written, as the space a file takes need not equal its
  // data exactly. The same measured value is then used for the expected sizes.
  ASSERT_LT(disk, std::uint64_t{4} << 20) << "the fixture needs a file system with holes";
  // A cargo target whose binary is linked in debug/ and debug/deps/.
  write_file(h / "cargo/target/debug/app", std::string(100000, 'b'));
  make_hard_link(h / "cargo/target/debug/app", h / "cargo/target/debug/deps/app-1f2e");
  // A pnpm project's node_modules linked to the store.
  write_file(h / "pnpm/store/v3/files/ab/cd", std::string(5000, 'p'));
  make_hard_link(h / "pnpm/store/v3/files/ab/cd", h / "web/node_modules/.pnpm/x/index.js");
  // A cache aggregate that holds a link to the binary and, as one of its
  // reclaim paths, the pip cache another item names.
  make_hard_link(h / "cargo/target/debug/app", h / "cache/tool/app");
  write_file(h / "cache/pip/wheel", std::string(700, 'w'));

  // The targets overlap on purpose: node_modules and the store share a file, the user cache shares
  // the binary with the Rust target, and it also reaches the whole pip cache.
  const std::vector<CacheTarget> targets = {
      target(C::NodeFrontend, "node_modules", h / "web/node_modules"),
      target(C::NodeFrontend, "pnpm store", h / "pnpm/store"),
      target(C::Rust, "Rust target", h / "cargo/target"),
      target(C::Python, "pip cache", h / "cache/pip"),
      target(C::Docker, "Docker Desktop data", h / "docker"),
      target(C::SystemCache, "User cache", h / "cache", {h / "cache/pip", h / "cache/tool"}, true),
  };
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    auto report = empty_report(0);
    merge_stat_results(report, run_mode(parallel, targets, options_for(h.path(), parallel ? 3 : 1)));
    // The category sums and the totals checked below are filled in here, so this has to follow the
    // merge.
    summarize(report);

    std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> items;
    for (const auto& item : report.items) items[item.name] = {item.size_bytes, item.file_count, item.dir_count};
    // Each item shows what it reaches by itself, so the 5000 bytes appear twice and the 100000 are
    // also in the user cache, as 100000 + 700. The Rust target has two names for its binary and
    // still counts one file.
    const std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> want_items = {
        {"node_modules", {5000, 1, 3}},
        {"pnpm store", {5000, 1, 4}},
        {"Rust target", {100000, 1, 3}},
        {"pip cache", {700, 1, 1}},
        {"Docker Desktop data", {disk, 1, 1}},
        {"User cache", {100700, 2, 3}},
    };
    EXPECT_EQ(items, want_items);

    // The pip cache lies in the aggregate, the binary's third link in the
    // Rust target, the project's files in the store.
    EXPECT_EQ(report.total_size_bytes, 5000 + 100000 + disk + 700);
    // The four files are the package file, the binary, the disk image and the wheel.
    EXPECT_EQ(report.total_file_count, 4u);
    // The pip folder is left out as an addend because it is already one of the user cache's three
    // folders.
    EXPECT_EQ(report.total_dir_count, 3u + 4u + 3u + 1u + 3u);
    std::map<C, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> sums;
    for (const auto& c : report.categories) {
      if (c.item_count > 0) sums[c.category] = {c.item_count, c.total_size_bytes, c.file_count, c.dir_count};
    }
    // In NodeFrontend the shared file counts once, but its 3 + 4 folders are all different. Rust,
    // Python and SystemCache each count what they reach, so the categories together exceed the
    // report's total.
    const std::map<C, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> want_sums = {
        {C::NodeFrontend, {2, 5000, 1, 7}},
        {C::Rust, {1, 100000, 1, 3}},
        {C::Python, {1, 700, 1, 1}},
        {C::Docker, {1, disk, 1, 1}},
        {C::SystemCache, {1, 100700, 2, 3}},
    };
    EXPECT_EQ(sums, want_sums);
  }
}

TEST(DevCacheSizingPool, RunsOnExactlyItsThreadsAndGivesResultsByPosition) {
  // In a forked child, whose only thread is the caller: the thread counts are exact.
  EXPECT_EQ(run_with_deadline(
                [] {
                  const std::size_t before = thread_count();
                  auto created = pool::FixedPool::create(4);
                  if (!child_check(created.ok(), "created")) return false;
                  // The reference points into the pool owned by created, so it must not be used
                  // after created gets a new value below.
                  auto& p = **created;
                  bool ok = child_check(p.size() == 4 && thread_count() == before + 4, "four threads started");

                  // Four tasks that each wait for all four: only four threads at once can pass.
                  std::mutex mu;
                  std::condition_variable cv;
                  std::size_t arrived = 0;
                  std::set<std::thread::id> ids;
                  bool all_met = true;
                  ok &=
                      child_check(p.run(4,
                                        [&](std::size_t) {
                                          // The lock covers the set, the counter and the flag, and
                                          // the wait releases it so that the other tasks can
                                          // arrive.
                                          std::unique_lock lk(mu);
                                          ids.insert(std::this_thread::get_id());
                                          ++arrived;
                                          cv.notify_all();
                                          // With fewer than four threads the fourth task would
                                          // never start. The limit of ten seconds turns that into
                                          // a failed check instead of an endless wait.
                                          if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived == 4; }))
                                            all_met = false;
                                        })
                                      .ok(),
                                  "run");
                  ok &= child_check(all_met && ids.size() == 4, "four tasks at once on four threads");
                  ok &= child_check(ids.count(std::this_thread::get_id()) == 0, "the caller only waits");

                  // Every seventh task gives up its turn to mix the order in which tasks finish.
                  // The results must still be stored by index.
                  auto squares = pool::map_indexed<std::uint64_t>(p, 1000, [](std::size_t i) {
                    if (i % 7 == 0) std::this_thread::yield();
                    return static_cast<std::uint64_t>(i) * i;
                  });
                  if (!child_check(squares.ok(), "map")) return false;
                  for (std::size_t i = 0; i < 1000; ++i)
                    ok &= child_check((*squares)[i] == i * i, "result by position");
                  ok &= child_check(p.run(0, [](std::size_t) {}).ok(), "nothing to run");

                  // Assigning an error replaces the pool held in this variable, which ends its
                  // life here and not at the end of the function.
                  created = Error::message("dropped");  // destroys the pool: its threads are joined
                  ok &= child_check(thread_count_settles_at(before), "threads joined");
                  ok &= child_check(!pool::FixedPool::create(0).ok(), "no pool without threads");
                  return ok;
                },
                20),
            0);
}

TEST(DevCacheSizingPool, AThrowingTaskEndsTheRunWithAnError) {
  EXPECT_EQ(
      run_with_deadline(
          [] {
            auto p = pool::FixedPool::create(4);
            if (!p.ok()) return false;
            // Counted by several threads at once, hence atomic.
            std::atomic<int> ran{0};
            auto r = (*p)->run(10000, [&](std::size_t i) {
              // The count goes up before the throw, so the failing task is included. Tasks already
              // running may still finish, so the test asks only for fewer than 10000.
              ++ran;
              if (i == 3) throw std::runtime_error("boom");
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            });
            if (!child_check(!r.ok() && r.error().message() == "worker task failed: boom", "error text")) return false;
            if (!child_check(ran.load() < 10000, "no task started after the failure")) return false;
            // The pool still works afterwards, and a throwing callback in sizing ends it the same way.
            if (!child_check((*p)->run(3, [](std::size_t) {}).ok(), "usable after a failure")) return false;
            TempDir t;
            std::vector<CacheTarget> targets;
            // None of these paths exists, which is enough: a skipped target also sends its end
            // record, and that calls the throwing callback.
            for (int i = 0; i < 8; ++i) targets.push_back(target(C::Rust, "t", t / std::to_string(i)));
            auto options = options_for(t.path(), 4);
            const ProgressCallback throwing = [](DevelopmentCacheScanProgress) { throw std::runtime_error("sink"); };
            auto par = scan_targets_parallel(targets, options, throwing, {}, 0);
            auto seq = scan_targets_sequential(targets, options, throwing, {}, 0);
            return child_check(!par.ok() && par.error().message() == "worker task failed: sink", "parallel sink") &&
                   child_check(!seq.ok() && seq.error().message() == "worker task failed: sink", "sequential sink");
          },
          20),
      0);
}

// In an unprivileged child (root ignores RLIMIT_NPROC): sets the soft limit
// so that exactly `room` more threads can start. False when that fails.
bool leave_room_for_threads(std::size_t room) {
  struct rlimit old;
  if (::getrlimit(RLIMIT_NPROC, &old) != 0) return false;
  // The smallest limit that lets one thread start is the user's task count + 1.
  for (rlim_t k = 1; k < 4096; ++k) {
    // Only the soft limit changes. The hard limit stays as it was, so the next round may raise the
    // soft one again.
    struct rlimit lim = {k, old.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return false;
    bool started = false;
    try {
      // Starting a thread throws std::system_error when the system refuses it. That exception is
      // the expected answer while k is still too small.
      std::thread([] {}).join();
      started = true;
    } catch (const std::system_error&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the probe's thread be released
    if (started) {
      // The first k that works is one more than the tasks now running. With 5 tasks that is 6, so
      // room for two more means a limit of 6 - 1 + 2 = 7, and room for none means 5.
      lim.rlim_cur = k - 1 + room;
      return ::setrlimit(RLIMIT_NPROC, &lim) == 0;
    }
  }
  return false;
}

TEST(DevCacheSizingPool, AWorkerThatCannotStartFailsCreationWithTheSystemError) {
  // The text is fetched here, before the child lowers its thread limit.
  const std::string eagain = Error::os(EAGAIN).message();
  ORLO_EXPECT_UNPRIVILEGED(([&] {
    bool ok = true;
    for (const std::size_t room : {0u, 2u}) {  // none start, or two start and the third fails
      if (!child_check(leave_room_for_threads(room), "set the thread limit")) return false;
      // Taken before the pool is created, so that a worker left over from the failed attempt would
      // show as a higher count.
      const std::size_t before = thread_count();
      auto p = pool::FixedPool::create(4);
      ok &= child_check(!p.ok() && p.error().message() == eagain && p.error().chain().size() == 1,
                        "creation fails with EAGAIN, no context");
      ok &= child_check(thread_count_settles_at(before), "started workers are joined");
      // Sizing fails the same way and measures nothing.
      TempDir t;
      const std::vector<CacheTarget> targets = {target(C::Rust, "a", t / "a"), target(C::Rust, "b", t / "b")};
      Recorder rec;
      auto r = scan_targets_parallel(targets, options_for(t.path(), 4), rec.callback(), {}, 0);
      // The absence of records shows that the pool is created before any target is measured, so a
      // failed start leaves no half-done work behind.
      ok &= child_check(!r.ok() && r.error() == Error::os(EAGAIN) && rec.records.empty(), "sizing fails");
    }
    return ok;
  }));
}

}  // namespace
}  // namespace orlo::scan::dev_cache
