#pragma once

#include <string_view>
#include <vector>

#include "scan/dev_cache/types.h"
#include "types/finding.h"
#include "types/scan.h"

// Development-cache items turned into rule findings, so that the cleanup and
// its preview, which understand only findings, can take them.
namespace orlo::analyzer::service {

// The start of every such finding's rule id ("development_cache_node_frontend"):
// how the cleanup tells these findings from rule findings.
inline constexpr std::string_view development_cache_rule_prefix = "development_cache_";

// The finding that stands for one item. It keeps the item's id, is always
// reclaimable and selectable (a `Danger` item too, with risk `Dangerous`)
// and is moved to the restore area; each reclaim path is a child of size 0.
types::finding::Finding development_cache_finding(const scan::dev_cache::DevelopmentCacheScanItem& item);

// Appends a finding for each item whose id no finding of the report (nor an
// earlier item) has, sorts all findings stably by size, largest first, equal
// sizes by id bytes, and rebuilds the summary over all of them. Warnings,
// file-system coverage, validation and follow-up stay as they were. `items`
// is only read. Never fails.
void append_development_cache_findings(types::scan::ScanReport& report,
                                       const std::vector<scan::dev_cache::DevelopmentCacheScanItem>& items);

}  // namespace orlo::analyzer::service
