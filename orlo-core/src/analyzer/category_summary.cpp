/*
 * Groups entries with a linear search over the summaries built so far, which keeps one per
 * category, then sorts them.
 */
#include "analyzer/category_summary.h"

#include <algorithm>

#include "serial/codec.h"

namespace orlo::analyzer::category_summary {

using types::analyzer::CategorySummary;
using types::scan::ScanEntry;
using types::scan::ScanEntryKind;

std::vector<CategorySummary> summarize_categories(std::span<const ScanEntry> entries) {
  std::vector<CategorySummary> out;
  for (const ScanEntry& e : entries) {
    if (e.skipped || e.kind == ScanEntryKind::Directory || !e.category) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const CategorySummary& s) { return s.category == *e.category; });
    // insert returns an iterator to the new element; older ones may dangle once the vector grows.
    if (it == out.end()) it = out.insert(out.end(), CategorySummary{*e.category, 0, 0});
    it->total_size += e.size;
    it->entry_count += 1;
  }
  std::sort(out.begin(), out.end(), [](const CategorySummary& a, const CategorySummary& b) {
    if (a.total_size != b.total_size) return a.total_size > b.total_size;
    // A category occurs once in out, so its name settles equal totals whatever order the entries
    // came in.
    return serial::name_of(a.category) < serial::name_of(b.category);
  });
  return out;
}

}  // namespace orlo::analyzer::category_summary
