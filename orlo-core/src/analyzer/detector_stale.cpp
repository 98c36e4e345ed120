/*
 * Turns the walk of each root into candidates for the folders that directly hold old files. The
 * cutoff is computed once per detection, so every root is judged against the same instant. Each
 * root's walk fills its own index, which leaves roots run in parallel no mutable state to share
 * here. The per-root lists are merged only afterwards, and a folder met under two overlapping
 * roots keeps its first candidate, count included, rather than a sum.
 */
#include "analyzer/detector_stale.h"

#include <charconv>
#include <string>
#include <utility>

#include "analyzer/file_walk.h"
#include "analyzer/per_root.h"
#include "scan/path.h"
#include "util/pathx.h"

namespace orlo::analyzer::detector {

namespace {

using types::candidate::Candidate;

// An unsigned decimal count; anything else counts as 0.
std::uint64_t read_count(const std::string& text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first non-digit and still reports success, so "12x" would pass as 12
  // without the end check.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace

std::uint64_t stale_cutoff(std::chrono::system_clock::time_point now, std::uint64_t older_than_seconds) {
  const std::uint64_t secs = scan::path::unix_seconds(now);
  // Tested before subtracting because the type is unsigned: 100 - 150 would wrap to a huge cutoff
  // and make nearly every file stale.
  return secs < older_than_seconds ? 0 : secs - older_than_seconds;
}

void StaleParentIndex::record_file_parent(std::string_view folder) {
  std::string key(folder);
  if (const auto at = positions.find(key); at != positions.end()) {
    // The count lives only as text in the candidate's metadata, so each further file parses and
    // rewrites it: "1" becomes "2".
    std::string& count = candidates[at->second].metadata["stale_file_count"];
    count = std::to_string(read_count(count) + 1);
    return;
  }
  // Must precede the push: the current size is the index the new candidate will get, and `key` is
  // still needed here before it is moved into that candidate.
  positions.emplace(key, candidates.size());
  candidates.push_back(Candidate{types::candidate::Detected{},
                                 std::string(rule_id),
                                 std::move(key),
                                 {{"stale_threshold", std::to_string(cutoff)}, {"stale_file_count", "1"}}});
}

Result<std::vector<Candidate>> walk_for_stale(const std::string& root, const types::rule::Rule& rule,
                                              std::optional<std::uint64_t> min_size_bytes,
                                              const std::vector<std::string>& exclude,
                                              const scan::exclude::ScanExcludes& excludes,
                                              const scan::CancelCheck& cancel_check, std::uint64_t cutoff,
                                              std::size_t max_depth, const fs::OwnFolders& own_folders) {
  // The index holds only a view of the rule's id, so `rule` must outlive it.
  StaleParentIndex index{{}, rule.id, {}, cutoff};
  ORLO_CHECK(for_each_walked_file(
      root, exclude, max_depth, excludes, cancel_check, own_folders, [&](const fs::walk::Entry& e) {
        if (min_size_bytes && static_cast<std::uint64_t>(e.st.st_size) < *min_size_bytes) return;
        // Before the epoch: no whole-second time to compare.
        if (e.st.st_mtim.tv_sec < 0) return;
        // The cutoff second itself is stale and fractions are ignored: with cutoff 1000, a time of
        // 1000.9 counts and 1001 does not.
        if (static_cast<std::uint64_t>(e.st.st_mtim.tv_sec) > cutoff) return;
        if (const auto parent = pathx::parent(e.path)) index.record_file_parent(*parent);
      }));
  // A member of a local is not moved implicitly on return; without the move the list would be
  // copied.
  return std::move(index.candidates);
}

Result<std::vector<Candidate>> detect_stale_files(const types::rule::Rule& rule, const types::rule::StaleFiles& kind,
                                                  const std::vector<std::string>& roots, std::size_t max_depth,
                                                  bool parallel, const scan::exclude::ScanExcludes& excludes,
                                                  const scan::CancelCheck& cancel_check,
                                                  std::chrono::system_clock::time_point now,
                                                  const fs::OwnFolders& own_folders) {
  const std::uint64_t cutoff = stale_cutoff(now, kind.older_than_seconds);
  ORLO_TRY(
      auto per_root,
      run_per_root<std::vector<Candidate>>(
          roots.size(), parallel, cancel_check, [&](std::size_t i, const scan::CancelCheck& check) {
            return walk_for_stale(
                roots[i], rule, kind.min_size_bytes, kind.exclude, excludes, check, cutoff, max_depth, own_folders);
          }));
  return first_occurrences(std::move(per_root));
}

}  // namespace orlo::analyzer::detector
