#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analyzer/detector.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "util/result.h"

// The stale-files detector: one candidate per folder that directly holds
// regular files not modified since a cutoff.
namespace orlo::analyzer::detector {

// `now` in whole seconds since the epoch minus `older_than_seconds`; 0 for a
// clock before the epoch or a span longer than the time since it.
std::uint64_t stale_cutoff(std::chrono::system_clock::time_point now, std::uint64_t older_than_seconds);

// The folders of one root's walk that hold stale files, in the order first met.
struct StaleParentIndex {
  std::vector<types::candidate::Candidate> candidates;
  std::string_view rule_id;
  std::unordered_map<std::string, std::size_t> positions;  // folder (as walked) -> index in candidates
  std::uint64_t cutoff = 0;

  // Counts one more stale file in `folder`: a new `Detected` candidate with
  // "stale_threshold" and "stale_file_count" "1", or the folder's count + 1.
  void record_file_parent(std::string_view folder);
};

// One root: every regular file (walked without following links below the
// root, down to `max_depth`, pruned by the rule's `exclude` and `excludes`) of
// at least `min_size_bytes` whose modification time is at or before
// `cutoff`, counted in its folder; our own folders are not entered. A root that is missing or no folder gives
// nothing. Only the cancel check fails it.
Result<std::vector<types::candidate::Candidate>> walk_for_stale(const std::string& root, const types::rule::Rule& rule,
                                                                std::optional<std::uint64_t> min_size_bytes,
                                                                const std::vector<std::string>& exclude,
                                                                const scan::exclude::ScanExcludes& excludes,
                                                                const scan::CancelCheck& cancel_check,
                                                                std::uint64_t cutoff, std::size_t max_depth,
                                                                const fs::OwnFolders& own_folders = fs::OwnFolders());

// The whole detection over `roots` (already expanded), with the cutoff from
// `now`: per-root lists in root order, each folder kept the first time it
// occurs (by components). `parallel` runs the roots as tasks on the current
// arena. Only the cancel check fails it.
Result<std::vector<types::candidate::Candidate>> detect_stale_files(
    const types::rule::Rule& rule, const types::rule::StaleFiles& kind, const std::vector<std::string>& roots,
    std::size_t max_depth, bool parallel, const scan::exclude::ScanExcludes& excludes,
    const scan::CancelCheck& cancel_check, std::chrono::system_clock::time_point now,
    const fs::OwnFolders& own_folders = fs::OwnFolders());

}  // namespace orlo::analyzer::detector
