/*
 * Checks a cache that walks folder trees once for several rules and hands each rule the candidates
 * its own walk would find. The tests go from grouping rule roots into plans, through building the
 * cache and taking lists by rule id and root, to the failures a build must report or outlive.
 * Their main method is to run a detection with the cache and one without it and compare the two. A
 * list leaves the cache when it is taken, so the order of takes and detections inside a test
 * matters.
 */
#include "analyzer/traversal_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "analyzer/detector.h"
#include "detector_fixtures.h"
#include "environment_support.h"
#include "scan/classify.h"
#include "support.h"

namespace orlo::analyzer::detector {
namespace {

using namespace orlo::testing;

// The result borrows from `rules`: the vector must stay alive and keep its size for as long as the
// pointers are used, so callers pass a named vector and not a temporary.
std::vector<const Rule*> pointers(const std::vector<Rule>& rules) {
  std::vector<const Rule*> out;
  for (const auto& r : rules) out.push_back(&r);
  return out;
}

// "root: id@root id@root" per plan, roots relative to the home.
std::vector<std::string> describe_plans(const std::vector<PhysicalRootPlan>& plans, const std::string& home) {
  const auto rel = [&](const std::string& p) { return home_relative(p, home); };
  std::vector<std::string> out;
  for (const auto& plan : plans) {
    std::string line = rel(plan.root) + ":";
    // A slash joins root and depth, so a rule root spelled "~/" with depth 8 prints as "~//8"
    // while "~" prints as "~/8". The expected texts can thus tell apart two spellings of one
    // folder.
    for (const auto& l : plan.logical_rules) line += fmt::format(" {}@{}/{}", l.rule->id, rel(l.root), l.max_depth);
    out.push_back(line);
  }
  return out;
}

// Plans are compared as text, so the order of plans and of the rules inside them is checked too.
// Rules given no depth show 8 here. In the shared-root case the plan is called "~/" and not "~",
// because "a" sorts before "b" and the plan takes the spelling of its first rule.
TEST(TraversalCachePlans, LogicalRulesSortedAndGroupedUnderCommonRoots) {
  const std::string home = "/Users/u";
  const auto ctx = context_for(home, {"/Users/u", "/Volumes/x"});
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    std::vector<std::string> expected;
  };
  // The sorting case separates components from bytes: '-' (0x2D) is below '/' (0x2F), so plain
  // text order would put "/a-b/c" before "/a/b". By components "a" comes before "a-b", and the
  // plan for "/a/b" leads.
  const Case cases[] = {
      {"a nested root joins the plan above it, its depth its own",
       {rule_of("lib", named({"Caches"}, {"~", "~/Library"}, 3))},
       {"~: lib@~/3 lib@~/Library/3"}},
      {"two rules on one root share a plan; a repeated root is one logical rule",
       {rule_of("b", named({"x"}, {"~", "~/"})), rule_of("a", project({"y"}, {"m"}, {"~/"}))},
       {"~/: a@~//8 b@~/8"}},
      {"roots that do not nest make separate plans",
       {rule_of("apps", named({"x"}, {"/Applications", "~/Library"}))},
       {"/Applications: apps@/Applications/8", "~/Library: apps@~/Library/8"}},
      {"sorted by depth, then components, then id",
       {rule_of("z", named({"x"}, {"/a-b/c"})),
        rule_of("y", named({"x"}, {"/a/b"})),
        rule_of("ab", named({"x"}, {"/a/b/c"})),
        rule_of("a", named({"x"}, {"/a/b/c"}))},
       {"/a/b: y@/a/b/8 a@/a/b/c/8 ab@/a/b/c/8", "/a-b/c: z@/a-b/c/8"}},
      {"no roots: the scan's; other kinds are left out",
       {rule_of("s", named({"x"})),
        rule_of("p", types::rule::Paths{{"~"}}),
        rule_of("d", types::rule::Duplicates{{}, {"~"}, {}, 0})},
       {"~: s@~/8", "/Volumes/x: s@/Volumes/x/8"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_plans(plan_physical_roots(pointers(c.rules), ctx), home), c.expected) << c.what;
  }
}

// One fixture for the equivalence tests: every feature of the search and
// both of the cache's awkward cases.
void build_tree(const TempDir& t) {
  write_file(t / "proj/package.json", "{}");
  make_dirs(t / "proj/node_modules/x/node_modules");
  make_dirs(t / "proj/target/debug");
  write_file(t / "proj/Cargo.toml", "");
  make_dirs(t / "proj/.venv/lib");
  // The two folders named Caches lie one and three levels below Library, which lets rules with
  // depths 1 and 3 give different results on the same tree.
  make_dirs(t / "Library/Caches/app/Caches");
  make_dirs(t / "Library/Logs");
  make_dirs(t / ".cache/pip");
  make_dirs(t / ".hidden/node_modules");
  // This node_modules is ten levels below the home, past the depth of 8 that applies when a rule
  // sets none, so a walk from the home must not report it.
  make_dirs(t / "a/b/c/d/e/f/g/h/i/node_modules");
  make_dirs(t / "Tool.app/Contents/node_modules");
  make_dirs(t / "elsewhere/node_modules");
  make_symlink(t / "elsewhere", t / "via_link");
  make_dirs(t / "\xff/node_modules");
  make_dirs(t / ".vantor/trash/1/payload/node_modules");
  make_dirs(t / ".van-tor/node_modules");
}

std::vector<Rule> equivalence_rules() {
  // Each id occurs once, because lists are taken by id and root and the test below also looks
  // rules up by id. Many roots nest inside "~", which makes rules with different depths, markers
  // and exclusions share one walk.
  return {
      rule_of("node", named({"node_modules", ".cache"})),
      rule_of("node_stop", named({"node_modules"}), true),
      rule_of("cargo", project({"target"}, {"Cargo.toml", ".git"}, {"~/proj", "~"}, 2)),
      rule_of("npm", project({"node_modules"}, {"yarn.lock", "package.json"})),
      rule_of("caches", named({"Caches"}, {"~/Library", "~/Library/Caches", "~/"}, 1)),
      // Depth limits count from the rule's own root, not the plan's.
      rule_of("lib_shallow", named({"Caches", "Logs"}, {"~/Library"}, 1)),
      rule_of("lib_deep", named({"Caches"}, {"~/Library"}, 3)),
      rule_of("hidden", named({".venv", "pip"}, {"~/proj", "~/.cache"})),
      rule_of("excl", named({"node_modules"}, {"~"}, {}, {"x", "/nowhere"})),
      // Inside a folder the scan excludes: nothing, with or without the cache.
      rule_of("in_app", named({"node_modules"}, {"~/Tool.app/Contents"})),
      // Reached through a link from the plan's root: walked on its own.
      rule_of("linked", named({"node_modules"}, {"~/via_link"})),
      rule_of("missing", named({"node_modules"}, {"~/nothing/here", "~/proj/package.json"})),
      rule_of("depth0", named({"proj"}, {"~/proj"}, 0)),
      rule_of("slash", named({"proj"}, {"~/proj/"})),
      rule_of("own", named({"node_modules", "payload"}, {"~/.vantor/trash", "~/.van-tor", "~"})),
  };
}

std::vector<Candidate> run(const Rule& rule, const types::scan::ScanContext& ctx, const scan::exclude::ScanExcludes& ex,
                           RecursiveTraversalCache* cache, bool parallel) {
  // A null `cache` makes the detection walk by itself, which gives the reference result. An error
  // is recorded as a test failure and turned into an empty list, so the caller's comparison can go
  // on.
  auto r = detect_with_mode_and_cache(rule, ctx, parallel, ex, never_cancel(), system_clocks(), cache);
  EXPECT_TRUE(r.ok()) << rule.id << ": " << r.error().full_text();
  return r.ok() ? *r : std::vector<Candidate>{};
}

// Compares both ways of detecting with hidden entries left out and included, and one after another
// as well as in parallel. Two caches are built because detections use up lists: `copy` serves the
// detections, while `cache` stays untouched for the direct takes further down.
TEST(TraversalCacheEquivalence, EveryRuleFindsWhatItsOwnWalkFinds) {
  TempDir t;
  build_tree(t);
  const auto rules = equivalence_rules();
  const auto ex = excludes_of({}, {"*.app"});
  for (const bool hidden : {false, true}) {
    auto ctx = context_for(t.path());
    ctx.include_hidden = hidden;
    auto cache = RecursiveTraversalCache::build(pointers(rules), ctx, ex, never_cancel());
    ASSERT_TRUE(cache.ok()) << cache.error().full_text();
    for (const bool parallel : {false, true}) {
      // Built anew for each mode: the lists taken in the first pass would be gone in the second,
      // which would then compare one plain walk with another.
      auto copy = RecursiveTraversalCache::build(pointers(rules), ctx, ex, never_cancel());
      ASSERT_TRUE(copy.ok());
      for (const auto& rule : rules) {
        const auto own = in_arena(4, [&] { return run(rule, ctx, ex, nullptr, parallel); });
        const auto cached = in_arena(4, [&] { return run(rule, ctx, ex, &*copy, parallel); });
        EXPECT_EQ(cached, own) << rule.id << (hidden ? " hidden" : "") << (parallel ? " parallel" : "");
        // Checked on the reference walk only; the comparison above carries the result over to the
        // cached one.
        for (const auto& c : own) EXPECT_FALSE(fs::OwnFolders(t.path()).at_or_below(*c.path)) << *c.path;
      }
    }
    // The fixture exercises what it should: found lists, empty ones, and
    // the pairs the cache cannot serve.
    const auto has = [&](const char* id, const std::string& root) { return cache->take(id, root).has_value(); };
    EXPECT_TRUE(has("node", t.path()));
    EXPECT_TRUE(has("cargo", t / "proj"));
    EXPECT_TRUE(has("caches", t / "Library/Caches"));
    // At depth 0 the root itself is still a candidate, so the rule has a list. A stored list may
    // also be empty: having a value means that the walk covered the root, not that it found
    // something.
    EXPECT_TRUE(has("depth0", t / "proj"));
    EXPECT_TRUE(has("slash", t / "proj/"));
    // Must come after the first take of the same pair above, which moved the list out of the
    // cache.
    EXPECT_FALSE(has("node", t.path())) << "a list is taken once";
    EXPECT_FALSE(has("in_app", t / "Tool.app/Contents"));
    const auto rule = [&](const char* id) -> const Rule& {
      return *std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == id; });
    };
    EXPECT_EQ(run(rule("in_app"), ctx, ex, nullptr, false), std::vector<Candidate>{}) << "a root in an excluded folder";
    // Counted from ~/Library the two hits are at depths 1 and 3, within the limit of 3. Counted
    // from the home they would be at 2 and 4, and the second would be lost.
    EXPECT_EQ(paths_of(run(rule("lib_deep"), ctx, ex, nullptr, false)),
              (std::vector<std::string>{t / "Library/Caches", t / "Library/Caches/app/Caches"}));
    EXPECT_FALSE(has("linked", t / "via_link"));
    EXPECT_FALSE(has("missing", t / "nothing/here"));
  }
}

// Both rules name the same folder in different spellings. A take matches the root by components,
// so "w" finds the list stored for "~/./w/" and "w/" the one for "~/w". The paths in the list
// still begin with the rule's own spelling, as an uncached walk would report them.
TEST(TraversalCacheEquivalence, ListsKeepTheRulesOwnRootText) {
  TempDir t;
  make_dirs(t / "w/node_modules");
  const std::vector<Rule> rules = {rule_of("a", named({"w", "node_modules"}, {"~/w"})),
                                   rule_of("b", named({"w", "node_modules"}, {"~/./w/"}))};
  const auto ctx = context_for(t.path());
  auto cache = RecursiveTraversalCache::build(pointers(rules), ctx, {}, never_cancel());
  ASSERT_TRUE(cache.ok());
  const auto b = cache->take("b", t / "w");
  ASSERT_TRUE(b);
  EXPECT_EQ(paths_of(*b), (std::vector<std::string>{t.path() + "/./w/", t.path() + "/./w/node_modules"}));
  const auto a = cache->take("a", t / "w/");
  ASSERT_TRUE(a);
  EXPECT_EQ(paths_of(*a), (std::vector<std::string>{t / "w", t / "w/node_modules"}));
}

// Counts cancel checks as a measure of work: a detection served from lists makes a few, while a
// real walk makes more. Two roots, one of them without a hit, show that an empty list also saves
// its walk.
TEST(TraversalCacheEquivalence, CachedRootsAreNotWalkedAgain) {
  TempDir t;
  make_dirs(t / "p/node_modules");
  make_dirs(t / "q");
  const std::vector<Rule> rules = {rule_of("r", named({"node_modules"}, {"~/p", "~/q"}))};
  const auto ctx = context_for(t.path());
  auto cache = RecursiveTraversalCache::build(pointers(rules), ctx, {}, never_cancel());
  ASSERT_TRUE(cache.ok());
  CountingCancel cancel;
  auto r = detect_with_mode_and_cache(rules[0], ctx, false, {}, cancel.check(), system_clocks(), &*cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{t / "p/node_modules"}));
  // The dispatch's check and one per taken list (the empty one of "q" too).
  EXPECT_EQ(cancel.calls, 3u);
  // Taken: the next detection walks, and finds the same.
  CountingCancel again;
  r = detect_with_mode_and_cache(rules[0], ctx, false, {}, again.check(), system_clocks(), &*cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{t / "p/node_modules"}));
  EXPECT_GT(again.calls, 3u);
}

TEST(TraversalCacheBounds, ListsBeyondABoundAreDroppedAndWalkedAgain) {
  TempDir t;
  // "a": 4000 "hit", 96 "more" and 1 "extra", each in a folder of its own.
  for (int i = 0; i < 4097; ++i)
    make_dirs(t / fmt::format("a/d{}/{}", i, i < 4000 ? "hit" : i < 4096 ? "more" : "extra"));
  for (int i = 0; i < 200; ++i) make_dirs(t / fmt::format("mid/d{}/hit", i));
  for (int i = 0; i < 50; ++i) make_dirs(t / fmt::format("small/d{}/hit", i));
  const auto ctx = context_for(t.path());
  const auto rule_for = [](const char* id, std::vector<std::string> targets, const char* root) {
    return rule_of(id, named(std::move(targets), {std::string("~/") + root}));
  };
  // `found` is what a plain walk must yield for each rule id, and `cached` names the ids whose
  // list must still be in the cache after the build. A rule missing from `cached` is expected to
  // have been dropped, not to fail.
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    std::map<std::string, std::size_t> found;  // by each rule
    std::set<std::string> cached;
  };
  // One limit of 4096 candidates held at a time explains the three cases. In the last, 4000 + 96
  // reaches it and "mid" is dropped; with its 96 freed, 4000 + 50 fits. Were they still counted,
  // "small" would find no room.
  const Case cases[] = {
      {"4096 in one list fit", {rule_for("full", {"hit", "more"}, "a")}, {{"full", 4096}}, {"full"}},
      {"the 4097th closes the slot", {rule_for("over", {"hit", "more", "extra"}, "a")}, {{"over", 4097}}, {}},
      // Plans run in root order: "a" (4000), "mid" (96 fit, the 97th closes
      // the slot and frees its 96), "small" (50 fit again).
      {"a closed slot frees its count",
       {rule_for("big", {"hit"}, "a"), rule_for("mid", {"hit"}, "mid"), rule_for("small", {"hit"}, "small")},
       {{"big", 4000}, {"mid", 200}, {"small", 50}},
       {"big", "small"}},
  };
  for (const auto& c : cases) {
    auto cache = RecursiveTraversalCache::build(pointers(c.rules), ctx, {}, never_cancel());
    ASSERT_TRUE(cache.ok());
    for (const auto& rule : c.rules) {
      const auto own = run(rule, ctx, {}, nullptr, false);
      ASSERT_EQ(own.size(), c.found.at(rule.id));
      // Dropping the first character removes the "~", so "~/mid" becomes the home followed by
      // "/mid". The std::get relies on `rule_for` building named-entry rules only.
      const std::string root = std::get<types::rule::NamedEntries>(rule.detect).roots[0];
      // This take also empties the cache for the rule, so the detection at the end of the loop has
      // to walk whether the list had been kept or dropped.
      auto list = cache->take(rule.id, ctx.home + root.substr(1));
      EXPECT_EQ(list.has_value(), c.cached.count(rule.id) == 1) << c.what << ": " << rule.id;
      if (list) {
        EXPECT_EQ(*list, own) << c.what;
      }
      // Either way the detection finds them all.
      EXPECT_EQ(run(rule, ctx, {}, &*cache, false), own) << c.what;
    }
  }
}

TEST(TraversalCacheFailures, UnreadableFolderCostsOnlyItsPlan) {
  TempDir t;
  make_dirs(t / "ok/node_modules");
  make_dirs(t / "bad/locked/node_modules");
  make_dirs(t / "bad/fine/node_modules");
  make_dirs(t / "other/node_modules");
  ::chmod((t / "bad/locked").c_str(), 0);
  const auto ctx = context_for(t.path());
  // "all" and "fine" nest and so share the plan rooted at ~/bad, while "other" has its own. The
  // locked folder lies under the first plan only, which is why "fine" loses its list although its
  // own root is readable.
  const std::vector<Rule> rules = {rule_of("all", named({"node_modules"}, {"~/bad"})),
                                   rule_of("fine", named({"node_modules"}, {"~/bad/fine"})),
                                   rule_of("other", named({"node_modules"}, {"~/other"}))};
  // Mode 0 does not keep the superuser out, so the listing fails only for an unprivileged user.
  // The body reports through `child_check` and its returned bool instead of the usual assertions.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto cache = RecursiveTraversalCache::build(pointers(rules), ctx, {}, never_cancel());
    if (!child_check(cache.ok(), "a listing failure does not fail the build")) return false;
    bool ok = child_check(!cache->take("all", t / "bad") && !cache->take("fine", t / "bad/fine"),
                          "the failing plan stores nothing") &&
              child_check(cache->take("other", t / "other").has_value(), "the other plan is stored");
    auto all = detect_with_mode_and_cache(rules[0], ctx, false, {}, never_cancel(), system_clocks(), &*cache);
    ok = ok && child_check(!all.ok() && all.error().top().os_code == EACCES, "the rule over it fails in its own walk");
    // This walk starts at ~/bad/fine and never meets the locked sibling, so losing the shared plan
    // costs the rule time but not its result.
    auto fine = detect_with_mode_and_cache(rules[1], ctx, false, {}, never_cancel(), system_clocks(), &*cache);
    return ok && child_check(fine.ok() && paths_of(*fine) == std::vector<std::string>{t / "bad/fine/node_modules"},
                             "a rule that avoids it succeeds");
  });
}

TEST(TraversalCacheFailures, CancelAtAnyCheckEndsTheBuild) {
  TempDir t;
  build_tree(t);
  const auto rules = equivalence_rules();
  const auto ctx = context_for(t.path());
  // A full build first counts its checks; the loop then stops a new build at each of them in turn.
  // This relies on the tree staying unchanged, so that each build reaches its k-th check.
  CountingCancel probe;
  ASSERT_TRUE(RecursiveTraversalCache::build(pointers(rules), ctx, {}, probe.check()).ok());
  for (std::size_t k = 1; k <= probe.calls; ++k) {
    CountingCancel cancel;
    cancel.stop_at = k;
    auto r = RecursiveTraversalCache::build(pointers(rules), ctx, {}, cancel.check());
    ASSERT_FALSE(r.ok()) << k;
    EXPECT_TRUE(is_cancel_error(r.error())) << r.error().full_text();
  }
}

TEST(TraversalCacheFailures, VanishingFoldersArePassedOverInTheSharedWalk) {
  std::size_t total = 0;
  for (std::size_t k = 0; k == 0 || k <= total; ++k) {
    // Each pass needs a fresh tree, since the hook deletes part of it. The pass with k = 0 sets
    // `total`, and the later ones remove the folder at check k, which tries the removal at each
    // point of the build.
    TempDir t;
    build_tree(t);
    const auto rules = equivalence_rules();
    const auto ctx = context_for(t.path());
    CountingCancel cancel;
    cancel.hook = [&](std::size_t n) {
      if (n == k) std::filesystem::remove_all(t / "proj/node_modules");
    };
    auto cache = RecursiveTraversalCache::build(pointers(rules), ctx, {}, cancel.check());
    ASSERT_TRUE(cache.ok()) << k << ": " << cache.error().full_text();
    if (k == 0) total = cancel.calls;
    // The plan survived the vanishing folder: its lists are stored.
    EXPECT_TRUE(cache->take("excl", t.path()).has_value()) << k;
    // Whatever was stored is what a walk of the tree as it is now finds,
    // unless the folder went while the build was inside it.
    for (const auto& rule : rules) {
      const auto cached = run(rule, ctx, {}, &*cache, false);
      for (const auto& c : cached) {
        if (pathx::starts_with(*c.path, t / "proj/node_modules")) continue;
        EXPECT_TRUE(exists(*c.path)) << *c.path;
      }
      // Only one direction is required: what a walk finds now must be in the cached result.
      // Equality would be too strict, because a list may still hold entries recorded before their
      // folder was removed.
      const auto own = run(rule, ctx, {}, nullptr, false);
      for (const auto& c : own) EXPECT_TRUE(std::count(cached.begin(), cached.end(), c)) << rule.id << " " << *c.path;
    }
  }
}

}  // namespace
}  // namespace orlo::analyzer::detector
