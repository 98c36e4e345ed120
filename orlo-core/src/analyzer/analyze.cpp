/*
 * Turns each finding into a part, meaning the paths it frees with its size and linked files, then
 * sums the parts through sum_once: all together for the total, and again within each category.
 */
#include "analyzer/analyze.h"

#include <map>
#include <string>
#include <vector>

#include "analyzer/dev_cache_merge.h"
#include "serial/codec.h"
#include "util/count_once.h"

namespace orlo::analyzer::analyze {

namespace {

// What a finding releases: a development-cache finding its reclaim paths
// (its children), any other its path.
once::Part part_of(const types::finding::Finding& f) {
  once::Part part;
  if (std::string_view(f.rule_id).starts_with(service::development_cache_rule_prefix) && !f.children.empty()) {
    for (const auto& c : f.children) part.paths.emplace_back(c.path);
  } else if (f.path) {
    part.paths.emplace_back(*f.path);
  }
  part.bytes = f.size_bytes;
  part.files = f.file_count;
  // Borrowed, not copied: the findings must outlive the parts, which summarize ensures by dropping
  // the parts before it returns.
  part.linked = &f.linked_files;
  return part;
}

}  // namespace

types::scan::ScanSummary summarize(std::span<const types::finding::Finding> findings) {
  types::scan::ScanSummary summary;
  std::vector<once::Part> all;
  std::map<std::string, std::vector<once::Part>> by_category;
  all.reserve(findings.size());
  for (const types::finding::Finding& f : findings) {
    all.push_back(part_of(f));
    by_category[std::string(serial::name_of(f.category))].push_back(all.back());
  }
  summary.total_bytes = once::sum_once(all).bytes;
  // Categories are summed apart, so a path found under two of them counts in both, and together
  // they can exceed the total.
  for (const auto& [name, parts] : by_category) summary.by_category[name] = once::sum_once(parts).bytes;
  summary.finding_count = findings.size();
  return summary;
}

}  // namespace orlo::analyzer::analyze
