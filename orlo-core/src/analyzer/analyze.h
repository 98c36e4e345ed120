#pragma once

#include <span>

#include "types/finding.h"
#include "types/scan.h"

namespace orlo::analyzer::analyze {

// Totals of a rule scan's findings, reclaimable or not: their sizes, their
// number, and the size per category name ("AITools"); a category without
// findings has no key. A file or folder counts once in the total and once in
// its category however many findings reach it (once::sum_once). Pure;
// cannot fail.
types::scan::ScanSummary summarize(std::span<const types::finding::Finding> findings);

}  // namespace orlo::analyzer::analyze
