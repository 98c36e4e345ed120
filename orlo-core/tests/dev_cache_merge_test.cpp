/*
 * Checks how development cache items are folded into a scan report that already holds rule
 * findings. An item is first turned into a finding by development_cache_finding, which maps
 * category, safety level and path; append_development_cache_findings then drops ids already
 * present, sorts the whole list and builds the summary anew. The tests follow that path: first
 * single conversions, one of them compared as a JSON string, then whole reports in which items and
 * rule findings meet. Nothing here touches the disk, so the paths are plain text and the sizes are
 * invented.
 */
#include "analyzer/dev_cache_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/analyze.h"
#include "serial/json.h"

namespace orlo::analyzer::service {
namespace {

using scan::dev_cache::DevelopmentCacheScanItem;
using types::category::Category;
using types::category::DevelopmentCacheCategory;
using types::finding::Finding;
using types::risk::RiskLevel;
using types::risk::SafetyLevel;
using types::scan::ScanReport;
using Strategy = types::rule::ReclaimStrategy::Kind;

// The path goes into both the item's own path and its single reclaim path, which is why it is
// copied and not moved. The name is fixed, so a test can tell a display name taken from the path
// from one that fell back to the item name.
DevelopmentCacheScanItem item(std::string id, std::uint64_t size, std::string path = "/h/p/node_modules") {
  DevelopmentCacheScanItem i;
  i.id = std::move(id);
  i.category = DevelopmentCacheCategory::NodeFrontend;
  i.name = "node_modules";
  i.path = path;
  i.reclaim_paths = {path};
  i.size_bytes = size;
  i.file_count = 3;
  i.dir_count = 2;
  i.safety_level = SafetyLevel::Safe;
  i.description = "Installed packages";
  i.recommendation = "Safe: reinstall with npm install";
  return i;
}

// The path stays unset. Findings built here still count one by one in the summary: in the sorting
// test two of them with 7 bytes each give 14 for Logs.
Finding rule_finding(std::string id, std::uint64_t size, Category category = Category::Logs) {
  Finding f;
  f.id = std::move(id);
  f.rule_id = "logs_scan";
  f.title = "Logs";
  f.category = category;
  f.size_bytes = size;
  f.reclaim_strategy = {Strategy::DeleteFilesOnly, {}};
  return f;
}

std::vector<std::string> ids_of(const ScanReport& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.findings) out.push_back(f.id);
  return out;
}

// The item name becomes the title, while the display name comes from the path, so "Codex sessions"
// and "sessions" both appear. The children show zero size and count and a null time because an
// item carries only the paths of its parts, not their figures.
TEST(DevCacheMerge, GoldenFindingOfADangerItemWithTwoReclaimPaths) {
  DevelopmentCacheScanItem i = item("ai-tools-00000000000000ff", 4096, "/h/.codex/sessions");
  i.category = DevelopmentCacheCategory::AiTools;
  i.ai_tool_key = "codex";
  i.name = "Codex sessions";
  i.reclaim_paths = {"/h/.codex/sessions/a", "/h/.codex/sessions/b"};
  i.safety_level = SafetyLevel::Danger;
  i.last_modified = 1700000000;
  i.description = "Conversation \"history\"";
  i.recommendation = "Danger: review first";

  ScanReport report;
  append_development_cache_findings(report, {i});
  ASSERT_EQ(report.findings.size(), 1u);
  auto json = serial::to_json(report.findings[0]);
  ASSERT_TRUE(json.ok()) << json.error().full_text();
  // Comparing the whole text also pins the order of the keys, the escaping of the quotes in the
  // description and the nulls for the unset project fields. A new field in a finding changes this
  // string.
  EXPECT_EQ(*json,
            R"({"id":"ai-tools-00000000000000ff","rule_id":"development_cache_ai_tools","title":"Codex sessions",)"
            R"("category":"AITools","risk":"Dangerous","path":"/h/.codex/sessions","display_name":"sessions",)"
            R"("size_bytes":4096,"file_count":3,"modified_at":1700000000,"project_root":null,"project_name":null,)"
            R"("description":"Conversation \"history\"","delete_impact":"Danger: review first",)"
            R"("reclaimable":true,"selectable":true,"reclaim_strategy":"MoveToTrash","children":[)"
            R"({"path":"/h/.codex/sessions/a","size_bytes":0,"file_count":0,"modified_at":null},)"
            R"({"path":"/h/.codex/sessions/b","size_bytes":0,"file_count":0,"modified_at":null}]})");
}

// A rule id is the prefix development_cache_ plus a name for the category. The finding's category
// is a separate mapping and can be named differently, as with JavaJvm to Java or Ide to IdeCache.
TEST(DevCacheMerge, EachCategoryGivesItsRuleIdAndCategory) {
  struct Case {
    DevelopmentCacheCategory in;
    const char* rule_id;
    Category category;
  };
  using D = DevelopmentCacheCategory;
  const Case cases[] = {
      {D::NodeFrontend, "development_cache_node_frontend", Category::NodeJs},
      {D::Rust, "development_cache_rust", Category::Rust},
      {D::Go, "development_cache_go", Category::Go},
      {D::Python, "development_cache_python", Category::Python},
      {D::JavaJvm, "development_cache_java_jvm", Category::Java},
      {D::Homebrew, "development_cache_homebrew", Category::Homebrew},
      {D::Docker, "development_cache_docker", Category::Docker},
      {D::AiTools, "development_cache_ai_tools", Category::AITools},
      {D::Xcode, "development_cache_xcode", Category::Xcode},
      {D::Ide, "development_cache_ide", Category::IdeCache},
      {D::SystemCache, "development_cache_system_cache", Category::SystemCache},
  };
  for (const Case& c : cases) {
    DevelopmentCacheScanItem i = item("x", 1);
    i.category = c.in;
    const Finding f = development_cache_finding(i);
    EXPECT_EQ(f.rule_id, c.rule_id);
    EXPECT_EQ(f.category, c.category) << c.rule_id;
  }
}

// The safety level changes only the risk shown. Even a Danger item can be chosen, and its strategy
// is still the move to the trash.
TEST(DevCacheMerge, RiskFollowsSafetyAndEveryItemStaysSelectable) {
  const std::pair<SafetyLevel, RiskLevel> cases[] = {
      {SafetyLevel::Safe, RiskLevel::Safe},
      {SafetyLevel::Caution, RiskLevel::Caution},
      {SafetyLevel::Danger, RiskLevel::Dangerous},
  };
  for (const auto& [safety, risk] : cases) {
    DevelopmentCacheScanItem i = item("x", 1);
    i.safety_level = safety;
    const Finding f = development_cache_finding(i);
    EXPECT_EQ(f.risk, risk);
    EXPECT_TRUE(f.reclaimable);
    EXPECT_TRUE(f.selectable);
    EXPECT_EQ(f.reclaim_strategy.kind, Strategy::MoveToTrash);
  }
}

TEST(DevCacheMerge, DisplayNameIsTheLastComponentOrElseTheItemName) {
  // Trailing slashes, doubled slashes and a final "." are ignored, so "/h/p//dist/." gives "dist".
  // The root, a path ending in ".." and the empty path have no usable last component, and the byte
  // 0xff is not valid UTF-8; these four fall back to the item name.
  const std::pair<const char*, const char*> cases[] = {
      {"/h/p/node_modules", "node_modules"},
      {"/h/p/.next/cache/", "cache"},
      {"/h/p//dist/.", "dist"},
      {"/", "node_modules"},
      {"/h/p/..", "node_modules"},
      {"", "node_modules"},
      {"/h/p/\xff", "node_modules"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(development_cache_finding(item("x", 1, path)).display_name, want) << path;
  }
}

// The finding that came first wins, whether it is a rule finding or an earlier item. The later
// ones leave no trace in the total: 10 + 5 = 15, without the 999 and the 50.
TEST(DevCacheMerge, AnIdAlreadyPresentIsNotAddedAgain) {
  ScanReport report;
  Finding rule = rule_finding("node-frontend-1", 10);
  report.findings.push_back(rule);
  DevelopmentCacheScanItem clash = item("node-frontend-1", 999);
  DevelopmentCacheScanItem first = item("node-frontend-2", 5, "/h/first");
  DevelopmentCacheScanItem again = item("node-frontend-2", 50, "/h/second");

  append_development_cache_findings(report, {clash, first, again});
  ASSERT_EQ(ids_of(report), (std::vector<std::string>{"node-frontend-1", "node-frontend-2"}));
  EXPECT_EQ(report.findings[0], rule);
  EXPECT_EQ(report.findings[1].path, "/h/first");
  EXPECT_EQ(report.summary.total_bytes, 15u);
  EXPECT_EQ(report.summary.finding_count, 2u);
}

// The cleanup's report holds a project's node_modules as a rule finding and
// as an item, and a store whose files the project links: the summary counts
// each once, while both stay to be chosen.
TEST(DevCacheMerge, TheSummaryCountsWhatSeveralFindingsReachOnce) {
  ScanReport report;
  Finding modules = rule_finding("node_node_modules_project-1", 300, Category::NodeJs);
  modules.rule_id = "node_node_modules_project";
  modules.path = "/h/p/node_modules";
  // One file with several links, given as device, inode and bytes. The same triple in the store is
  // what lets the summary see that both reach the same 100 bytes.
  modules.linked_files = {{1, 42, 100}};
  report.findings.push_back(modules);
  DevelopmentCacheScanItem store = item("node-frontend-store", 100, "/h/.local/share/pnpm/store");
  store.linked_files = {{1, 42, 100}};
  DevelopmentCacheScanItem same = item("node-frontend-2", 300);
  same.linked_files = modules.linked_files;
  append_development_cache_findings(report, {same, store});
  EXPECT_EQ(report.summary.finding_count, 3u);
  // The modules give 300, the item with the same path adds nothing, and the store's 100 bytes are
  // the linked file already counted. Both items map to NodeJs, so the category also shows 300.
  EXPECT_EQ(report.summary.total_bytes, 300u);
  EXPECT_EQ(report.summary.by_category, (std::map<std::string, std::uint64_t>{{"NodeJs", 300}}));
}

// Larger sizes come first and equal sizes go by id: e with 200, z with 100, then a to d with 7
// each. Items and rule findings alternate among the equal ones, so a merge that kept the two
// sources apart would fail here.
TEST(DevCacheMerge, SortsBySizeThenIdWhateverTheSourceAndRebuildsTheSummary) {
  ScanReport report;
  report.findings = {rule_finding("b", 7), rule_finding("z", 100, Category::Trash), rule_finding("d", 7)};
  report.summary.total_bytes = 123456;  // stale: must be replaced
  report.summary.by_category["Downloads"] = 1;
  report.warnings = {"missing root: /h/x"};
  report.follow_up = {"review dangerous findings manually before cleanup"};
  report.validation.passed = true;
  report.filesystem.total_root_count = 2;
  const ScanReport before = report;

  DevelopmentCacheScanItem rust = item("c", 7, "/h/c/target");
  rust.category = DevelopmentCacheCategory::Rust;
  append_development_cache_findings(report, {item("a", 7, "/h/a/node_modules"), rust, item("e", 200)});

  EXPECT_EQ(ids_of(report), (std::vector<std::string>{"e", "z", "a", "b", "c", "d"}));
  // 200 + 100 + 4 × 7 = 328. NodeJs gets 207 from e and a, and the stale Downloads entry must be
  // gone.
  EXPECT_EQ(report.summary.total_bytes, 328u);
  EXPECT_EQ(report.summary.finding_count, 6u);
  EXPECT_EQ(report.summary.by_category,
            (std::map<std::string, std::uint64_t>{{"Logs", 14}, {"NodeJs", 207}, {"Rust", 7}, {"Trash", 100}}));
  EXPECT_EQ(report.warnings, before.warnings);
  EXPECT_EQ(report.follow_up, before.follow_up);
  EXPECT_EQ(report.validation, before.validation);
  EXPECT_EQ(report.filesystem, before.filesystem);
}

// With no items the call must still leave a report in its final form. An already sorted report
// comes back unchanged, and a shuffled one without a summary ends up equal to it, so callers need
// no special case for an empty cache scan.
TEST(DevCacheMerge, NoItemsStillSortsAndTotalsTheRuleFindings) {
  ScanReport sorted;
  sorted.findings = {rule_finding("a", 9), rule_finding("b", 9), rule_finding("c", 1)};
  sorted.summary = analyze::summarize(sorted.findings);
  ScanReport same = sorted;
  append_development_cache_findings(same, {});
  EXPECT_EQ(same, sorted);

  ScanReport shuffled;
  shuffled.findings = {sorted.findings[2], sorted.findings[1], sorted.findings[0]};
  append_development_cache_findings(shuffled, {});
  EXPECT_EQ(shuffled, sorted);
}

}  // namespace
}  // namespace orlo::analyzer::service
