/*
 * Checks the plain values behind a development-cache scan: its options, the ids and failure texts
 * it gathers, and the report it ends in. The tests share no fixture; each builds its options or
 * report through a factory, sets public fields directly and compares the result with literal
 * expectations. Failure texts pass through a capped collector into the report, totals are derived
 * from the item list, and the finished report is compared as exact JSON. Limits, orderings and ids
 * are therefore pinned here, and changing one means changing the expected values with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "scan/dev_cache/types.h"
#include "serial/json.h"
#include "types/config.h"
#include "util/pool.h"

namespace orlo::scan::dev_cache {
namespace {

using C = DevelopmentCacheCategory;
// Start and end value for the counter tests: a count that reaches it must stay there instead of
// wrapping round to a small number.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

template <class T>
std::string json_of(const T& v) {
  // An error comes back as text, so a failed serialization shows its message in the comparison and
  // the empty result is not dereferenced.
  auto r = serial::to_json(v);
  return r.ok() ? *r : "error: " + r.error().message();
}

// The range is half open: numbered("f", 0, 3) gives f0, f1, f2, and from >= to gives an empty
// list.
std::vector<std::string> numbered(const std::string& stem, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// Sets just the fields that totals are computed from. Id, paths, texts and safety level keep their
// defaults, and a test that needs them fills them in afterwards. Mind the order: bytes come first
// here, but last in a category summary.
DevelopmentCacheScanItem item(C category, std::string name, std::uint64_t size, std::uint64_t files,
                              std::uint64_t dirs) {
  DevelopmentCacheScanItem it;
  it.category = category;
  it.name = std::move(name);
  it.size_bytes = size;
  it.file_count = files;
  it.dir_count = dirs;
  return it;
}

TEST(DevCacheTypes, NewOptionsAndTheResolvedWorkerCount) {
  auto o = DevelopmentCacheScanOptions::new_options("/home/u", {"/home/u/a", "/srv/b"});
  EXPECT_EQ(o.home, "/home/u");
  EXPECT_EQ(o.roots, (std::vector<std::string>{"/home/u/a", "/srv/b"}));
  EXPECT_FALSE(o.discovery_max_depth.has_value());
  EXPECT_TRUE(o.exclude_paths.empty());
  EXPECT_TRUE(o.allowed_privacy_scoped_dirs.empty());
  EXPECT_EQ(o.temp_dir, "/tmp");
  EXPECT_TRUE(o.categories.empty());
  EXPECT_EQ(o.ai_tool_rules, types::config::default_ai_tool_rules());
  // Compared with the config function, not a number, so the test follows a change of the default.
  EXPECT_EQ(o.stat_parallelism, types::config::default_scan_worker_parallelism());

  // Bounded as every pool is: at most twice the hardware threads, at most 256.
  const std::size_t bound = pool::effective_parallelism(std::numeric_limits<std::uint64_t>::max());
  // Pairs of configured and resolved counts. Zero is raised to 1, values within the bound pass
  // through, and larger ones are cut to it. The 8 goes through min because a machine with few
  // hardware threads can have a bound below 8.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 1}, {1, 1}, {2, 2}, {8, std::min<std::size_t>(8, bound)}, {100'000, bound}, {std::size_t{1} << 40, bound}};
  for (const auto& [set, resolved] : cases) {
    o.stat_parallelism = set;
    EXPECT_EQ(resolved_stat_parallelism(o), resolved) << set;
  }
}

TEST(DevCacheTypes, CategoriesAndAiToolKeysThatAreOn) {
  auto o = DevelopmentCacheScanOptions::new_options("/h", {});
  // An empty category list means no filter, so each category is on; once the list has an entry it
  // acts as an allow-list.
  for (const C c : all_categories) EXPECT_TRUE(category_enabled(o, c));
  o.categories = {C::Docker};
  for (const C c : all_categories) EXPECT_EQ(category_enabled(o, c), c == C::Docker);

  // The first flag of a rule decides and the second has no influence: codex {false, true} stays
  // off. For a repeated key one enabled rule is enough, whichever comes first, which the swapped
  // claude pair below checks.
  o.ai_tool_rules = {{"claude", true, false}, {"claude", false, true}, {"codex", false, true}, {"aider", true, true}};
  EXPECT_EQ(scan_enabled_ai_tool_keys(o), (std::set<std::string>{"aider", "claude"}));
  o.ai_tool_rules = {{"claude", false, true}, {"claude", true, true}};
  EXPECT_EQ(scan_enabled_ai_tool_keys(o), (std::set<std::string>{"claude"}));
  // Unlike an empty category list, an empty rule list turns nothing on.
  o.ai_tool_rules.clear();
  EXPECT_TRUE(scan_enabled_ai_tool_keys(o).empty());
}

// The folders a scan leaves out are exactly those the privacy test blocks,
// in the table's order.
TEST(DevCacheTypes, BlockedPrivacyFoldersFollowTheAllowedKeys) {
  using Strings = std::vector<std::string>;
  // Allowed keys on the left, folders still blocked on the right. One key can free several
  // folders: "media" frees both Movies and Music. The last row passes folder names, and "Desktop"
  // does not match the key "desktop", so matching is case sensitive.
  const std::pair<Strings, Strings> cases[] = {
      {{}, {"Movies", "Music", "Pictures", "Desktop", "Documents", "Downloads"}},
      {{"media"}, {"Pictures", "Desktop", "Documents", "Downloads"}},
      {{"photos", "downloads"}, {"Movies", "Music", "Desktop", "Documents"}},
      {{"desktop", "documents", "media", "photos", "downloads"}, {}},
      {{"Desktop", "music", ""}, {"Movies", "Music", "Pictures", "Desktop", "Documents", "Downloads"}},  // keys only
  };
  for (const auto& [allowed, blocked] : cases) {
    Strings expected;
    for (const auto& name : blocked) expected.push_back("/home/u/" + name);
    EXPECT_EQ(blocked_privacy_scoped_folders("/home/u", allowed), expected);

    auto o = DevelopmentCacheScanOptions::new_options("/home/u", {"/home/u"});
    o.allowed_privacy_scoped_dirs = allowed;
    // Walks the whole scope table, including the allowed folders, so a folder blocked by one
    // function but not listed by the other fails in either direction.
    for (const auto& scope : privacy_scopes) {
      const std::string folder = "/home/u/" + std::string(scope.folder);
      const bool listed = std::find(expected.begin(), expected.end(), folder) != expected.end();
      // The path tested lies inside the folder, so the block has to cover contents as well as the
      // folder itself.
      EXPECT_EQ(blocked_by_privacy_scope(folder + "/x", o), listed) << folder;
    }
  }
}

TEST(DevCacheTypes, ItemIdIsTheSlugAndTheHashOfThePathText) {
  // The ids are spelled out, so any change to a slug or to the hash shows up here. The first one
  // appears again in the golden JSON below.
  const std::tuple<C, std::string, std::string> cases[] = {
      {C::NodeFrontend, "/Users/u/.npm", "node-frontend-ff071476b754dbe8"},
      {C::Xcode, "", "xcode-cbf29ce484222325"},
  };
  for (const auto& [category, path, id] : cases) EXPECT_EQ(item_id(category, path), id);

  // Invalid bytes are hashed as U+FFFD (EF BF BD), so the two paths share an id.
  EXPECT_EQ(item_id(C::Rust, "/a/\xff"), item_id(C::Rust, "/a/\xEF\xBF\xBD"));
  // Without this check, a hash that ignored the last path component would also satisfy the
  // equality above.
  EXPECT_NE(item_id(C::Rust, "/a/\xff"), item_id(C::Rust, "/a/b"));

  // The same path in two categories: same hash, different slug.
  const std::string a = item_id(C::AiTools, "/x"), b = item_id(C::SystemCache, "/x");
  EXPECT_EQ(a, "ai-tools-" + a.substr(a.size() - 16));
  // Compared against the hash taken from a, which proves that the category does not feed into the
  // hash.
  EXPECT_EQ(b, "system-cache-" + a.substr(a.size() - 16));
}

TEST(DevCacheTypes, FailureDetailsKeepTwoHundredTextsAndCountAll) {
  FailureDetails many;
  for (const auto& m : numbered("f", 0, 250)) many.push(m);
  EXPECT_EQ(many.total_count, 250u);
  // The first 200 texts are kept, f0 to f199; the later 50 are only counted.
  EXPECT_EQ(many.messages, numbered("f", 0, 200));

  FailureDetails a;
  for (const auto& m : numbered("a", 0, 150)) a.push(m);
  FailureDetails b;
  for (const auto& m : numbered("b", 0, 100)) b.push(m);
  b.total_count = 120;  // it had dropped some already
  // a holds 150 texts, so there is room for b0 to b49. The totals add up separately: 150 + 120 =
  // 270, using the count b claims and not its 100 texts.
  a.extend(std::move(b));
  EXPECT_EQ(a.total_count, 270u);
  auto expected = numbered("a", 0, 150);
  for (const auto& m : numbered("b", 0, 50)) expected.push_back(m);
  EXPECT_EQ(a.messages, expected);

  FailureDetails near_max;
  near_max.total_count = u64_max - 1;
  near_max.push("x");
  // The first push reaches the maximum and this one leaves it there. Its text is still kept,
  // because the cap looks at the number of stored texts, not at the total.
  near_max.push("y");
  EXPECT_EQ(near_max.total_count, u64_max);
  FailureDetails big;
  big.total_count = u64_max;
  near_max.extend(std::move(big));
  EXPECT_EQ(near_max.total_count, u64_max);
  EXPECT_EQ(near_max.messages, (std::vector<std::string>{"x", "y"}));
}

TEST(DevCacheTypes, ReportFailureRulesCountKeepAndMarkTruncation) {
  DevelopmentCacheScanReport r = empty_report(1);
  r.append_failures({{"/p", "one"}, {"/q", "two"}});
  EXPECT_EQ(r.failed_path_count, 2u);
  EXPECT_FALSE(r.failures_truncated);

  // A collector that dropped texts marks the report even though it has room.
  FailureDetails d;
  d.push("m1");
  d.total_count = 5;
  // One text with a count of 5 means four were dropped. The count grows by the full 5, from 2 to
  // 7, and the path given here is attached to the stored text.
  r.append_failure_details("/target", std::move(d));
  EXPECT_EQ(r.failed_path_count, 7u);
  EXPECT_TRUE(r.failures_truncated);
  EXPECT_EQ(r.failures.back(), (DevelopmentCacheScanFailure{"/target", "m1"}));

  DevelopmentCacheScanReport full = empty_report(1);
  FailureDetails lots;
  for (const auto& m : numbered("m", 0, 230)) lots.push(m);
  full.append_failure_details("/t", std::move(lots));
  EXPECT_EQ(full.failed_path_count, 230u);
  EXPECT_EQ(full.failures.size(), 200u);
  EXPECT_EQ(full.failures[199], (DevelopmentCacheScanFailure{"/t", "m199"}));
  EXPECT_TRUE(full.failures_truncated);

  // Cleared by hand so that the append below has to set it again: the list is already full, so the
  // new failure is dropped, and the count is already at its maximum.
  full.failures_truncated = false;
  full.failed_path_count = u64_max;
  full.append_failure({"/late", "late"});
  EXPECT_EQ(full.failures.size(), 200u);
  EXPECT_EQ(full.failed_path_count, u64_max);
  EXPECT_TRUE(full.failures_truncated);
}

TEST(DevCacheTypes, EmptyReportHasElevenTitledZeroSummaries) {
  const DevelopmentCacheScanReport r = empty_report(1700000000);
  EXPECT_EQ(r.started_at, 1700000000u);
  EXPECT_TRUE(r.items.empty());
  EXPECT_TRUE(r.failures.empty());
  EXPECT_FALSE(r.cancelled || r.timed_out || r.statistics_complete || r.failures_truncated);
  // Matched by index with all_categories, so both must keep the same order.
  const char* titles[] = {"Node / Frontend",
                          "Rust",
                          "Go",
                          "Python",
                          "Java / JVM",
                          "Homebrew",
                          "Docker",
                          "AI Tools",
                          "Xcode",
                          "IDE",
                          "System Cache"};
  // Must be an ASSERT: the loop indexes eleven entries and would read past the end of a shorter
  // list.
  ASSERT_EQ(r.categories.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(r.categories[i], (DevelopmentCacheCategorySummary{all_categories[i], titles[i], 0, 0, 0, 0}));
  }
}

TEST(DevCacheTypes, SummarizeRecomputesTotalsAndEveryCategory) {
  DevelopmentCacheScanReport r = empty_report(5);
  // Rust appears twice with Go in between, so summing must group by category and not by
  // neighbouring items.
  r.items = {item(C::Rust, "a", 3, 1, 1), item(C::Go, "g", 7, 4, 2), item(C::Rust, "b", 5, 2, 0)};
  r.categories.clear();  // replaced whatever it held
  r.scanned_path_count = 9;
  summarize(r);
  EXPECT_EQ(r.total_size_bytes, 15u);
  EXPECT_EQ(r.total_file_count, 7u);
  EXPECT_EQ(r.total_dir_count, 3u);
  EXPECT_EQ(r.scanned_path_count, 9u);  // untouched
  ASSERT_EQ(r.categories.size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) {
    const auto& s = r.categories[i];
    EXPECT_EQ(s.category, all_categories[i]);
    if (s.category == C::Rust) {
      // Fields are items, files, dirs, bytes: 2 items, 1 + 2 = 3 files, 1 + 0 = 1 dir, 3 + 5 = 8
      // bytes.
      EXPECT_EQ(s, (DevelopmentCacheCategorySummary{C::Rust, "Rust", 2, 3, 1, 8}));
    } else if (s.category == C::Go) {
      EXPECT_EQ(s, (DevelopmentCacheCategorySummary{C::Go, "Go", 1, 4, 2, 7}));
    } else {
      EXPECT_EQ(s.item_count + s.file_count + s.dir_count + s.total_size_bytes, 0u) << s.title;
    }
  }
}

TEST(DevCacheTypes, ReportGoldenJson) {
  DevelopmentCacheScanReport r = empty_report(1700000000);
  DevelopmentCacheScanItem it = item(C::NodeFrontend, "npm cache", 4096, 3, 2);
  it.id = item_id(C::NodeFrontend, "/Users/u/.npm");
  it.path = "/Users/u/.npm";
  it.reclaim_paths = {"/Users/u/.npm"};
  it.description = "npm 本地下载缓存。";
  it.recommendation = "Safe：可重新下载，默认可清理。";
  r.items.push_back(it);
  // Summary and totals are written by hand instead of through summarize, so this test depends on
  // serialization and not on the adding up.
  r.categories = {{C::NodeFrontend, "Node / Frontend", 1, 3, 2, 4096}};
  r.total_size_bytes = 4096;
  r.total_file_count = 3;
  r.total_dir_count = 2;
  r.scanned_path_count = 1;
  r.append_failure({"/Users/u/.npm", "IO error for operation on /Users/u/.npm/x: \"denied\""});
  r.skipped_path_count = 4;
  r.duration_ms = 12;
  r.statistics_complete = true;
  // The match is exact, so it fixes key order, the lack of whitespace, null for absent optionals,
  // enum names as strings, unescaped Chinese text and escaped quotes. The safety level was not set
  // above, so "Safe" is the item's default.
  EXPECT_EQ(
      json_of(r),
      R"({"items":[{"id":"node-frontend-ff071476b754dbe8","category":"NodeFrontend","ai_tool_key":null,)"
      R"("name":"npm cache","path":"/Users/u/.npm","reclaim_paths":["/Users/u/.npm"],"size_bytes":4096,)"
      R"("file_count":3,"dir_count":2,"safety_level":"Safe","description":"npm 本地下载缓存。",)"
      R"("recommendation":"Safe：可重新下载，默认可清理。","last_modified":null}],)"
      R"("categories":[{"category":"NodeFrontend","title":"Node / Frontend","item_count":1,"file_count":3,)"
      R"("dir_count":2,"total_size_bytes":4096}],"total_size_bytes":4096,"total_file_count":3,)"
      R"("total_dir_count":2,"scanned_path_count":1,"failed_path_count":1,"skipped_path_count":4,)"
      R"("failures_truncated":false,"started_at":1700000000,"duration_ms":12,"cancelled":false,)"
      R"("timed_out":false,"statistics_complete":true,)"
      R"("failures":[{"path":"/Users/u/.npm","message":"IO error for operation on /Users/u/.npm/x: \"denied\""}]})");

  // Present optional values are written as their values.
  it.category = C::AiTools;
  it.ai_tool_key = "codex";
  it.safety_level = SafetyLevel::Danger;
  it.last_modified = 1699999999;
  const std::string text = json_of(it);
  // Searching for neighbouring keys together also checks their order; the closing brace in the
  // last search shows that last_modified ends the object.
  EXPECT_NE(text.find(R"("category":"AiTools","ai_tool_key":"codex",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("safety_level":"Danger",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_modified":1699999999})"), std::string::npos) << text;
}

}  // namespace
}  // namespace orlo::scan::dev_cache
