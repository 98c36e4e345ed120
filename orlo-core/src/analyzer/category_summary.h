#pragma once

#include <span>
#include <vector>

#include "types/analyzer.h"
#include "types/scan.h"

namespace orlo::analyzer::category_summary {

// Totals per category of the classified entries that are neither skipped nor
// folders: one summary per category met, largest total first, equal totals
// by the category's name in byte order. Pure; cannot fail.
std::vector<types::analyzer::CategorySummary> summarize_categories(std::span<const types::scan::ScanEntry> entries);

}  // namespace orlo::analyzer::category_summary
