/*
 * Caps the failure texts a scan keeps, decides which folders and categories it may cover, and
 * turns measured items into totals. Failures pass from a worker's FailureDetails into the report;
 * both count with saturating addition and keep a bounded list of texts. The report's totals and
 * the category summaries go through one helper, sum_items_once, so overlapping items are treated
 * alike. Summaries reflect the items present at the call, so summarize must run again after the
 * items change.
 */
#include "scan/dev_cache/types.h"

#include <algorithm>
#include <utility>

#include "util/fnv.h"
#include "util/pathx.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace orlo::scan::dev_cache {

namespace {

struct CategoryTexts {
  std::string_view title;
  std::string_view slug;
};

// Indexed by category_order, the enumerator's numeric value, so the rows must stand in that order.
// A missing last row would still compile and leave empty texts.
constexpr std::array<CategoryTexts, all_categories.size()> category_texts = {{
    {"Node / Frontend", "node-frontend"},
    {"Rust", "rust"},
    {"Go", "go"},
    {"Python", "python"},
    {"Java / JVM", "java-jvm"},
    {"Homebrew", "homebrew"},
    {"Docker", "docker"},
    {"AI Tools", "ai-tools"},
    {"Xcode", "xcode"},
    {"IDE", "ide"},
    {"System Cache", "system-cache"},
}};

}  // namespace

DevelopmentCacheScanOptions DevelopmentCacheScanOptions::new_options(std::string home, std::vector<std::string> roots) {
  DevelopmentCacheScanOptions o;
  // Must come before the move below, which gives `home` away.
  o.xdg = platform::XdgDirs::defaults(home);
  o.home = std::move(home);
  o.roots = std::move(roots);
  o.ai_tool_rules = types::config::default_ai_tool_rules();
  o.stat_parallelism = types::config::default_scan_worker_parallelism();
  return o;
}

// The 201st failure raises total_count to 201 while messages stays at 200; append_failure_details
// reads that gap as truncation.
void FailureDetails::push(std::string message) {
  total_count = saturating_add(total_count, 1);
  if (messages.size() < max_kept_failures) messages.push_back(std::move(message));
}

// The full count is added before any text is dropped: 150 kept texts extended by 100 give 200
// texts and a count of 250.
void FailureDetails::extend(FailureDetails other) {
  total_count = saturating_add(total_count, other.total_count);
  for (auto& m : other.messages) {
    if (messages.size() >= max_kept_failures) break;
    messages.push_back(std::move(m));
  }
}

void DevelopmentCacheScanReport::append_failure(DevelopmentCacheScanFailure failure) {
  failed_path_count = saturating_add(failed_path_count, 1);
  if (failures.size() >= max_kept_failures) {
    failures_truncated = true;
    return;
  }
  failures.push_back(std::move(failure));
}

void DevelopmentCacheScanReport::append_failure_details(const std::string& path_text, FailureDetails details) {
  failed_path_count = saturating_add(failed_path_count, details.total_count);
  for (auto& m : details.messages) {
    if (failures.size() >= max_kept_failures) {
      failures_truncated = true;
      break;
    }
    failures.push_back({path_text, std::move(m)});
  }
  // Catches texts the collector dropped itself: 200 messages with a total_count of 250 mark the
  // report truncated even when all 200 found room here.
  if (details.messages.size() < details.total_count) failures_truncated = true;
}

void DevelopmentCacheScanReport::append_failures(std::vector<DevelopmentCacheScanFailure> list) {
  for (auto& f : list) append_failure(std::move(f));
}

std::size_t resolved_stat_parallelism(const DevelopmentCacheScanOptions& options) {
  return pool::effective_parallelism(options.stat_parallelism);
}

bool blocked_by_privacy_scope(std::string_view path, const DevelopmentCacheScanOptions& options) {
  for (const auto& scope : privacy_scopes) {
    if (!pathx::starts_with(path, pathx::join(options.home, scope.folder))) continue;
    const auto& allowed = options.allowed_privacy_scoped_dirs;
    // The first scope containing the path decides, which is enough because the folders do not
    // nest. Movies and Music share the key "media", so allowing it opens both.
    return std::find(allowed.begin(), allowed.end(), scope.key) == allowed.end();
  }
  return false;
}

std::vector<std::string> blocked_privacy_scoped_folders(std::string_view home,
                                                        const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const auto& scope : privacy_scopes) {
    if (std::find(allowed.begin(), allowed.end(), scope.key) == allowed.end()) {
      out.push_back(pathx::join(home, scope.folder));
    }
  }
  return out;
}

bool category_enabled(const DevelopmentCacheScanOptions& options, DevelopmentCacheCategory category) {
  const auto& list = options.categories;
  return list.empty() || std::find(list.begin(), list.end(), category) != list.end();
}

std::set<std::string> scan_enabled_ai_tool_keys(const DevelopmentCacheScanOptions& options) {
  std::set<std::string> keys;
  for (const auto& rule : options.ai_tool_rules) {
    if (rule.scan_enabled) keys.insert(rule.key);
  }
  return keys;
}

std::string_view category_title(DevelopmentCacheCategory category) {
  return category_texts[category_order(category)].title;
}

std::string_view category_slug(DevelopmentCacheCategory category) {
  return category_texts[category_order(category)].slug;
}

std::string item_id(DevelopmentCacheCategory category, std::string_view path) {
  std::string id(category_slug(category));
  id += '-';
  // Hashing the lossy text gives a raw path and its already converted form the same id.
  id += fnv1a64_hex(utf8::lossy(path));
  return id;
}

namespace {

// The items the filter takes, as parts of a count in which nothing counts twice.
template <class Take>
once::Sum sum_items_once(const std::vector<DevelopmentCacheScanItem>& items, Take take, std::uint64_t* taken) {
  std::vector<once::Part> parts;
  for (const auto& item : items) {
    if (!take(item)) continue;
    once::Part part;
    part.paths.assign(item.reclaim_paths.begin(), item.reclaim_paths.end());
    part.bytes = item.size_bytes;
    part.files = item.file_count;
    part.dirs = item.dir_count;
    // Borrowed, not copied: `items` must stay unchanged until sum_once returns.
    part.linked = &item.linked_files;
    parts.push_back(std::move(part));
  }
  // Counts the items taken, not what is left after overlaps: two items sharing one file count as
  // 2, though the file is summed once.
  if (taken != nullptr) *taken = parts.size();
  return once::sum_once(parts);
}

}  // namespace

DevelopmentCacheCategorySummary summarize_category(DevelopmentCacheCategory category,
                                                   const std::vector<DevelopmentCacheScanItem>& items) {
  DevelopmentCacheCategorySummary s;
  s.category = category;
  s.title = std::string(category_title(category));
  const once::Sum sum = sum_items_once(
      items, [&](const DevelopmentCacheScanItem& item) { return item.category == category; }, &s.item_count);
  s.file_count = sum.files;
  s.dir_count = sum.dirs;
  s.total_size_bytes = sum.bytes;
  return s;
}

// Each category is summed on its own, so the summaries can add up to more than the totals. A
// 100-byte file hard-linked into a Rust item and a Go item gives 100 in both summaries but 100,
// not 200, in total_size_bytes.
void summarize(DevelopmentCacheScanReport& report) {
  const once::Sum sum = sum_items_once(
      report.items, [](const DevelopmentCacheScanItem&) { return true; }, nullptr);
  report.total_size_bytes = sum.bytes;
  report.total_file_count = sum.files;
  report.total_dir_count = sum.dirs;
  // Cleared first so that a repeated call replaces the summaries instead of appending eleven more.
  report.categories.clear();
  report.categories.reserve(all_categories.size());
  for (const auto c : all_categories) report.categories.push_back(summarize_category(c, report.items));
}

DevelopmentCacheScanReport empty_report(std::uint64_t started_at) {
  DevelopmentCacheScanReport r;
  r.started_at = started_at;
  summarize(r);
  return r;
}

}  // namespace orlo::scan::dev_cache
