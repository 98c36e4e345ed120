// Runs the duplicate-files detector over one folder, for timing:
//
//   duplicates_bench ROOT [--min-size BYTES] [--parallelism N]
//
// through the same dispatch the rule scan uses (a `Duplicates` rule whose
// only root is ROOT, the default depth limit, nothing excluded, never
// cancelled). Minimum size 1 byte unless given. With N above 1 it runs in
// parallel mode in a task arena of N, as the rule scan does; 1 (the
// default) runs on the calling thread. Prints what it found.
//
// With --against FILE (sets of paths separated by blank lines, as jdupes
// prints them) it also says whether both found the same sets of files, each
// file counted once whatever its hard links, and the bytes a detector reading
// each candidate once beyond its first block reads: the first block of every
// file of a shared size, and all of every file sharing its first block too.

#include <fmt/core.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/detector.h"
#include "analyzer/detector_duplicates.h"
#include "fs/content.h"
#include "platform/environment.h"
#include "scan/exclude.h"
#include "types/rule.h"
#include "types/scan.h"

namespace {

std::string current_dir() {
  std::vector<char> buf(4096);
  return ::getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string("/");
}

using FileId = std::pair<dev_t, ino_t>;
using Sets = std::set<std::set<FileId>>;

// Sets of files by identity; sets left with fewer than two files go.
void add_set(Sets& sets, const std::vector<std::string>& paths) {
  std::set<FileId> ids;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
  }
  if (ids.size() > 1) sets.insert(std::move(ids));
}

Sets sets_in(const std::string& file) {
  Sets sets;
  std::ifstream in(file);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      add_set(sets, paths);
      paths.clear();
    } else {
      paths.push_back(line);
    }
  }
  add_set(sets, paths);
  return sets;
}

// First blocks of the files of shared sizes, whole files of shared first blocks.
std::uint64_t read_once_bytes(const std::string& root, std::uint64_t min_size) {
  namespace d = orlo::analyzer::detector;
  auto groups = d::collect_file_entries_by_size(
      root, min_size, {}, 8, orlo::scan::exclude::ScanExcludes{}, [] { return orlo::ok(); });
  if (!groups) return 0;
  d::retain_possible_duplicate_file_size_groups(*groups);
  constexpr std::size_t kFirst = 65536;
  std::vector<char> buf(kFirst);
  std::uint64_t total = 0;
  for (const auto& [size, files] : *groups) {
    std::map<XXH64_hash_t, std::uint64_t> by_prefix;
    for (const auto& f : files) {
      auto file = orlo::fs::content::WalkedFile::open(f.path, f.dev, f.ino);
      if (!file) continue;
      auto n = file->read_some(buf.data(), kFirst);
      if (!n) continue;
      total += *n;
      ++by_prefix[XXH3_64bits(buf.data(), *n)];
    }
    for (const auto& [unused, count] : by_prefix) {
      if (count > 1) total += count * size;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::uint64_t min_size = 1;
  std::size_t parallelism = 1;
  std::vector<std::string> positional;
  std::string against;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--min-size" && i + 1 < args.size()) {
      min_size = std::stoull(std::string(args[++i]));
    } else if (args[i] == "--parallelism" && i + 1 < args.size()) {
      parallelism = std::max<std::size_t>(1, std::stoul(std::string(args[++i])));
    } else if (args[i] == "--against" && i + 1 < args.size()) {
      against = std::string(args[++i]);
    } else {
      positional.emplace_back(args[i]);
    }
  }
  if (positional.size() != 1) {
    fmt::print(stderr, "usage: duplicates_bench ROOT [--min-size BYTES] [--parallelism N] [--against FILE]\n");
    return 2;
  }
  const std::string& root = positional[0];

  orlo::types::rule::Rule rule;
  rule.id = "bench_duplicates";
  orlo::types::rule::Duplicates kind;
  kind.roots = {root};
  kind.min_size_bytes = min_size;
  rule.detect = kind;
  rule.enabled = true;

  orlo::types::scan::ScanContext context = orlo::types::scan::ScanContext::new_context(root, {root}, current_dir());
  auto excludes = orlo::scan::exclude::ScanExcludes::from_parts({}, {});
  if (!excludes) {
    fmt::print(stderr, "excludes: {}\n", excludes.error().full_text());
    return 1;
  }
  orlo::scan::CancelCheck never = [] { return orlo::ok(); };
  const auto detect = [&](bool parallel) {
    return orlo::analyzer::detector::detect_with_mode_and_cache(
        rule, context, parallel, *excludes, never, orlo::platform::Clocks::system());
  };
  // The rule scan's arena: TBB's global pool raised to at least N workers.
  const auto threads = static_cast<int>(parallelism);
  tbb::global_control limit(
      tbb::global_control::max_allowed_parallelism,
      std::max<std::size_t>(parallelism, static_cast<std::size_t>(tbb::info::default_concurrency())));
  tbb::task_arena arena(threads);
  auto found = parallelism > 1 ? arena.execute([&] { return detect(true); }) : detect(false);
  if (!found) {
    fmt::print(stderr, "detection failed: {}\n", found.error().full_text());
    return 1;
  }

  std::set<std::string> originals;
  std::uint64_t bytes = 0;
  for (const auto& c : *found) {
    if (auto it = c.metadata.find("original_path"); it != c.metadata.end()) originals.insert(it->second);
    if (auto it = c.metadata.find("duplicate_size"); it != c.metadata.end()) bytes += std::stoull(it->second);
  }
  fmt::print("duplicate detection under {} (min size {} bytes, parallelism {})\n", root, min_size, parallelism);
  fmt::print("duplicates: {}\n", found->size());
  fmt::print("groups: {}\n", originals.size());
  fmt::print("duplicate_bytes: {}\n", bytes);
  if (!against.empty()) {
    std::map<std::string, std::vector<std::string>> by_original;
    for (const auto& c : *found) {
      auto& set = by_original[c.metadata.at("original_path")];
      if (set.empty()) set.push_back(c.metadata.at("original_path"));
      set.push_back(*c.path);
    }
    Sets ours;
    for (const auto& [unused, paths] : by_original) add_set(ours, paths);
    const Sets theirs = sets_in(against);
    fmt::print("same_sets: {} ({} sets here, {} there)\n", ours == theirs ? "yes" : "no", ours.size(), theirs.size());
    fmt::print("read_once_bytes: {}\n", read_once_bytes(root, min_size));
  }
  return 0;
}
