#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/progress.h"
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

// Progress items `finding` produces: its path count, at least 1.
std::uint64_t progress_item_count_for_finding(const types::finding::Finding& finding);

// What a cleanup of `ids` (empty: every finding) would do. Touches no file.
types::reclaim::ReclaimPreview preview(const types::scan::ScanReport& report, const std::vector<std::string>& ids);

// Progress items of a cleanup of `ids` (empty: every finding).
std::uint64_t progress_total_items(const types::scan::ScanReport& report, const std::vector<std::string>& ids);

// Moves every path of the selected findings into the restore area of
// `home`, finding by finding, with one result entry each. A path that is
// gone, or that `excludes` matches, is left alone; a finding all of whose
// paths were left alone is `Skipped`. Fails as a whole only for an empty
// selection or a cancel seen before a finding.
Result<types::reclaim::ReclaimResult> apply_internal(const std::string& home, const types::scan::ScanReport& report,
                                                     const std::vector<std::string>& ids,
                                                     const std::shared_ptr<progress::CleanupProgress>& progress,
                                                     const scan::exclude::ScanExcludes& excludes = {});

}  // namespace orlo::analyzer::reclaim
