/*
 * Maps development-cache items to findings and merges them into a scan report. An item's category
 * picks the rule slug and the finding's category, and the item's own fields supply most of the
 * rest. The merge then drops ids already present, sorts the combined list and computes the summary
 * last, so that it covers the merged findings.
 */
#include "analyzer/dev_cache_merge.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "analyzer/analyze.h"
#include "util/pathx.h"

namespace orlo::analyzer::service {

namespace {

using scan::dev_cache::DevelopmentCacheScanItem;
using types::category::Category;
using types::category::DevelopmentCacheCategory;
using types::finding::Finding;
using types::finding::FindingChild;

// The slug views a string literal, so a row can be returned by value without owning any text.
struct CategoryRow {
  std::string_view rule_slug;
  Category category;
};

CategoryRow category_row(DevelopmentCacheCategory c) {
  switch (c) {
    case DevelopmentCacheCategory::NodeFrontend:
      return {"node_frontend", Category::NodeJs};
    case DevelopmentCacheCategory::Rust:
      return {"rust", Category::Rust};
    case DevelopmentCacheCategory::Go:
      return {"go", Category::Go};
    case DevelopmentCacheCategory::Python:
      return {"python", Category::Python};
    case DevelopmentCacheCategory::JavaJvm:
      return {"java_jvm", Category::Java};
    case DevelopmentCacheCategory::Homebrew:
      return {"homebrew", Category::Homebrew};
    case DevelopmentCacheCategory::Docker:
      return {"docker", Category::Docker};
    case DevelopmentCacheCategory::AiTools:
      return {"ai_tools", Category::AITools};
    case DevelopmentCacheCategory::Xcode:
      return {"xcode", Category::Xcode};
    case DevelopmentCacheCategory::Ide:
      return {"ide", Category::IdeCache};
    case DevelopmentCacheCategory::SystemCache:
      return {"system_cache", Category::SystemCache};
  }
  // Reached only by a value outside the cases above; the rule id is then the bare prefix, which
  // still passes the cleanup's prefix test.
  return {"", Category::Development};
}

}  // namespace

Finding development_cache_finding(const DevelopmentCacheScanItem& item) {
  const CategoryRow row = category_row(item.category);
  Finding f;
  f.id = item.id;
  // Rust gives "development_cache_rust". The prefix makes the cleanup move the children's paths
  // instead of `path`, and lets its guard also try the temp-path test.
  f.rule_id = std::string(development_cache_rule_prefix) + std::string(row.rule_slug);
  f.title = item.name;
  f.category = row.category;
  f.risk = types::risk::risk_of(item.safety_level);
  f.path = item.path;
  f.display_name = pathx::text_file_name_or(item.path, item.name);
  f.size_bytes = item.size_bytes;
  f.file_count = item.file_count;
  f.modified_at = item.last_modified;
  f.description = item.description;
  f.delete_impact = item.recommendation;
  // The user picked these items from the development-cache view, whatever
  // their safety; the restore area keeps them either way.
  f.reclaimable = true;
  f.selectable = true;
  f.reclaim_strategy = {types::rule::ReclaimStrategy::Kind::MoveToTrash, {}};
  // With no reclaim paths the children stay empty and the cleanup falls back to `path`. Its
  // progress splits the finding's size over the paths, so the zero child sizes do not matter
  // there.
  f.children.reserve(item.reclaim_paths.size());
  for (const std::string& p : item.reclaim_paths) f.children.push_back(FindingChild{p, 0, 0, std::nullopt});
  f.linked_files = item.linked_files;
  return f;
}

void append_development_cache_findings(types::scan::ScanReport& report,
                                       const std::vector<DevelopmentCacheScanItem>& items) {
  // Reserved up front: the set holds views of the findings' ids, which must
  // not move while it is in use.
  report.findings.reserve(report.findings.size() + items.size());
  std::unordered_set<std::string_view> ids;
  ids.reserve(report.findings.size() + items.size());
  for (const Finding& f : report.findings) ids.insert(f.id);
  for (const DevelopmentCacheScanItem& item : items) {
    // A repeated id is not inserted, so a finding already in the report wins over an item, and the
    // first of several equal items wins.
    if (!ids.insert(item.id).second) continue;
    report.findings.push_back(development_cache_finding(item));
  }

  // Sorting moves the id strings that `ids` views, so the set must not be consulted from here on.
  std::stable_sort(report.findings.begin(), report.findings.end(), [](const Finding& a, const Finding& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return a.id < b.id;
  });
  report.summary = analyze::summarize(report.findings);
}

}  // namespace orlo::analyzer::service
