// Times the copy route of the restore area: a tree moved into a restore area
// on another file system, and back:
//
//   copy_route_bench TREE HOME [RUNS]
//
// TREE and HOME (absolute) must not exist yet and must come to lie on
// different file systems; both are made here and removed at the end. The
// tree TREE/src is built once (1,024 files of 1 MiB and 1,024 small ones in
// 32 folders), then each of RUNS runs (default 3) times, in this order:
//   move     move_to_trash of TREE/src into HOME's restore area: the copy,
//            the rename aside, the compare of the aside with the copy, the
//            removal of the aside
//   restore  restore_entry of that entry: a copy back, placed by one rename
//   copy     copy_tree of TREE/src to HOME/copy
//   compare  same_tree(TREE/src, HOME/copy)
//   remove   remove_tree(HOME/copy)
// so every run ends with the tree back in place and HOME empty. Prints the
// median, least and greatest time of each phase, the move less the compare of
// its own run, the compare's share of the move, and what each phase wrote per
// run; exits 1 when anything failed or the tree came back changed.

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_args.h"
#include "bench_phases.h"
#include "fs/moves.h"
#include "gen_common.h"
#include "platform/environment.h"
#include "trash/trash.h"

namespace fs = orlo::fs;
namespace trash = orlo::trash;
using bench::Clock;
using bench::Written;

namespace {

constexpr int kFolders = 32;
constexpr int kLargePerFolder = 32;
constexpr int kSmallPerFolder = 32;
constexpr std::uint64_t kLargeBytes = 1 << 20;

// Distinct content for every file, so nothing downstream can share blocks.
bench::Counts build_tree(const std::string& root) {
  bench::Counts counts;
  bench::Rng rng(0x636f7079);
  bench::make_dir(root, counts);
  std::uint64_t seed = 1;
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = fmt::format("{}/d{:02}", root, d);
    bench::make_dir(dir, counts);
    for (int f = 0; f < kLargePerFolder; ++f) {
      bench::write_segments_file(fmt::format("{}/large{:02}.bin", dir, f), {{seed++, 0, kLargeBytes}}, counts);
    }
    for (int f = 0; f < kSmallPerFolder; ++f) {
      bench::write_segments_file(fmt::format("{}/small{:02}.txt", dir, f), {{seed++, 0, rng.range(256, 8192)}}, counts);
    }
  }
  return counts;
}

// The times of one phase over the runs, in ms.
struct Samples {
  std::vector<double> ms;

  double median() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  void print(std::string_view name) const {
    std::string all;
    for (const double v : ms) all += fmt::format("{}{:.3f}", all.empty() ? "" : ",", v);
    fmt::print("{}: median {:.3f} min {:.3f} max {:.3f} runs {}\n",
               name,
               median(),
               *std::min_element(ms.begin(), ms.end()),
               *std::max_element(ms.begin(), ms.end()),
               all);
  }
};

// One timed phase: its times and what it wrote over all runs.
struct Phase {
  std::string_view name;
  Samples samples;
  Written written;
};

// Runs `step` (true when it succeeded) as one sample of `phase`.
template <class Step>
bool timed(Phase& phase, Step&& step) {
  const Written before = bench::written_so_far();
  const Clock::time_point start = Clock::now();
  const bool done = step();
  phase.samples.ms.push_back(static_cast<double>(bench::us_since(start)) / 1000.0);
  phase.written += bench::written_so_far() - before;
  return done;
}

bool report(std::string_view what, const orlo::Error& error) {
  fmt::print(stderr, "{} failed: {}\n", what, error.full_text());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [parallelism, positional] = parse_bench_args(argc, argv);
  (void)parallelism;
  if (positional.size() < 2 || positional.size() > 3 || positional[0].empty() || positional[0][0] != '/' ||
      positional[1].empty() || positional[1][0] != '/') {
    fmt::print(stderr, "usage: copy_route_bench TREE HOME [RUNS]  (TREE and HOME absolute and new)\n");
    return 2;
  }
  const std::string& root = positional[0];
  const std::string& home = positional[1];
  const std::size_t runs = positional.size() == 3 ? std::stoul(positional[2]) : 3;
  if (runs == 0) {
    fmt::print(stderr, "RUNS must be at least 1\n");
    return 2;
  }
  // The restore area of the throwaway home, and its steps for the plain moves too.
  const orlo::platform::Environment env = orlo::platform::Environment::for_home(home);
  for (const std::string& dir : {root, home}) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      fmt::print(stderr, "cannot make {} (it must not exist): {}\n", dir, std::strerror(errno));
      if (dir == home) ::rmdir(root.c_str());  // made just now, still empty
      return 2;
    }
  }
  const auto clear = [&] {
    bool cleared = true;
    for (const std::string& dir : {root, home}) {
      if (auto r = fs::moves::remove_tree(env.steps, dir); !r.ok()) cleared = report("removing " + dir, r.error());
    }
    return cleared;
  };
  struct stat root_st, home_st;
  if (::stat(root.c_str(), &root_st) != 0 || ::stat(home.c_str(), &home_st) != 0 || root_st.st_dev == home_st.st_dev) {
    fmt::print(stderr, "{} and {} must lie on different file systems\n", root, home);
    clear();
    return 2;
  }

  const std::string source = root + "/src";
  const std::string copy = home + "/copy";
  Clock::time_point start = Clock::now();
  const bench::Counts built = build_tree(source);
  const std::uint64_t build_ms = bench::ms_since(start);
  const fs::moves::TreeSize built_size{built.bytes, built.files};

  Phase move{"move", {}, {}}, restore{"restore", {}, {}}, copying{"copy", {}, {}}, compare{"compare", {}, {}},
      remove{"remove", {}, {}};
  Samples without_compare, share;
  // The steps of one run, each true when it succeeded.
  std::string id;
  const auto move_in = [&] {
    auto moved =
        trash::move_to_trash(env, source, "bench", "copy route", built.bytes, built.files, trash::RiskLevel::Safe);
    if (!moved.ok()) return report("move_to_trash", moved.error());
    id = moved->id;
    return true;
  };
  const auto put_back = [&] {
    auto restored = trash::restore_entry(env, id);
    return restored.ok() || report("restore_entry", restored.error());
  };
  // The tree that came back is the one the next run moves.
  const auto came_back_whole = [&] {
    auto size = fs::moves::check_movable(source);
    auto held = trash::list_entries(env);
    if (size.ok() && *size == built_size && held.ok() && held->empty()) return true;
    fmt::print(stderr, "the restored tree differs from the one built, or the restore area is not empty\n");
    return false;
  };
  const auto copy_alone = [&] {
    auto copied = fs::moves::copy_tree(env.steps, source, copy);
    return copied.ok() || report("copy_tree", copied.error());
  };
  const auto compare_alone = [&] {
    auto same = fs::moves::same_tree(source, copy);
    if (!same.ok()) return report("same_tree", same.error());
    if (!*same) fmt::print(stderr, "same_tree found the copy different\n");
    return *same;
  };
  const auto remove_copy = [&] {
    auto removed = fs::moves::remove_tree(env.steps, copy);
    return removed.ok() || report("remove_tree", removed.error());
  };
  bool ok = true;
  for (std::size_t run = 0; ok && run < runs; ++run) {
    ok = timed(move, move_in) && timed(restore, put_back) && came_back_whole() && timed(copying, copy_alone) &&
         timed(compare, compare_alone) && timed(remove, remove_copy);
    if (ok) {
      without_compare.ms.push_back(move.samples.ms.back() - compare.samples.ms.back());
      share.ms.push_back(100.0 * compare.samples.ms.back() / move.samples.ms.back());
    }
  }
  ok = clear() && ok;

  fmt::print("copy route of {} into the restore area of {}\n", source, home);
  fmt::print("files: {}\n", built.files);
  fmt::print("dirs: {}\n", built.dirs);
  fmt::print("size_bytes: {}\n", built.bytes);
  fmt::print("build_ms: {}\n", build_ms);
  fmt::print("runs: {}\n", runs);
  fmt::print("runs_done: {}\n", without_compare.ms.size());
  if (without_compare.ms.size() == runs) {
    for (const Phase* p : {&move, &restore, &copying, &compare, &remove}) {
      p->samples.print(fmt::format("{}_ms", p->name));
    }
    without_compare.print("move_without_compare_ms");
    share.print("compare_share_pct");
    for (const Phase* p : {&move, &restore, &copying, &compare, &remove}) {
      bench::print_phase(fmt::format("{} per run", p->name), {p->written.wchar / runs, p->written.write_bytes / runs});
    }
  }
  fmt::print("failed: {}\n", ok ? 0 : 1);
  return ok ? 0 : 1;
}
