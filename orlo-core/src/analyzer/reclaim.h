#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/progress.h"
#include "platform/environment.h"
#include "scan/exclude.h"
#include "types/finding.h"
#include "types/reclaim.h"
#include "types/scan.h"
#include "util/result.h"

// The cleanup: what a selection of findings would free, and moving each of
// their paths into the restore area. Nothing is ever deleted outright.
namespace orlo::analyzer::reclaim {

// The paths a cleanup of `finding` moves: a development-cache finding's
// children, else its own path; "finding has no path: {}" otherwise.
Result<std::vector<std::string>> reclaim_paths(const types::finding::Finding& finding);

// Progress items a cleanup of `finding` counts: one per path; 1 for a
// display-only finding or one without a path.
std::uint64_t progress_item_count_for_finding(const types::finding::Finding& finding);

// What a cleanup of `ids` (empty: every finding) would do. Touches no file.
types::reclaim::ReclaimPreview preview(const types::scan::ScanReport& report, const std::vector<std::string>& ids);

// Progress items of a cleanup of `ids` (empty: every finding).
std::uint64_t progress_total_items(const types::scan::ScanReport& report, const std::vector<std::string>& ids);

// Moves every path of the selected findings into the restore area of
// `env.home`, finding by finding, with one result entry each (ids matching no
// finding are ignored). Every path of a finding passes the delete guard
// before the first one moves. A path that is gone, or that `excludes`
// matches, is left alone (not moved, no failure, still counted in the
// progress); a finding all of whose paths were left alone is `Skipped`. A
// finding with several paths records each restore-area entry at the size its
// path held when moved; a single-path one, the finding's size. Fails as a
// whole only for an empty id list or a cancel seen before a finding (what
// moved before stays in the restore area). The moves go in waves
// (trash::MoveBatch), and the progress hears the same events in the same
// order as from moves made one after the other: a path counted once its move
// is made, a cancel stopping the moves not yet begun (the one under way is
// finished). A move that fails only as its wave ends, once counted, still
// fails its finding. Runs on the caller's thread; the progress may be
// cancelled from any other. With `parallelism` above 1, that many workers
// (bounded by pool::effective_parallelism) walk the coming trees ahead (the
// check that each can be moved); results and progress are the same.
Result<types::reclaim::ReclaimResult> apply_internal(const platform::Environment& env,
                                                     const types::scan::ScanReport& report,
                                                     const std::vector<std::string>& ids,
                                                     const std::shared_ptr<progress::CleanupProgress>& progress,
                                                     const scan::exclude::ScanExcludes& excludes = {},
                                                     std::size_t parallelism = 1);

}  // namespace orlo::analyzer::reclaim
