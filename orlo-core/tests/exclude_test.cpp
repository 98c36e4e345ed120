/*
 * Checks how ScanExcludes decides whether a path is excluded, either by a glob pattern over the
 * whole text or by lying at or below a listed path. Sets are made through from_parts, which either
 * yields a set or names the first pattern that does not compile. The tables pair a text with the
 * expected answer; no file is touched, since matching works on text alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scan/exclude.h"

namespace orlo::scan::exclude {
namespace {

// After a failed build the test goes on with an empty set, which excludes nothing, so the recorded
// error comes with further mismatches and not a crash.
ScanExcludes build(std::vector<std::string> paths, const std::vector<std::string>& patterns) {
  auto r = ScanExcludes::from_parts(std::move(paths), patterns);
  EXPECT_TRUE(r.ok()) << r.error().full_text();
  return r.ok() ? std::move(r).value() : ScanExcludes{};
}

TEST(ExcludePatterns, NamesWithoutSlashMatchALastComponentAnywhere) {
  const ScanExcludes ex = build({}, {"*.app", "node_modules", "build/out", ".DS_Store"});
  const std::pair<const char*, bool> cases[] = {
      {"/Applications/Safari.app", true},
      {"/Users/u/Apps/Tool.app", true},
      {"Tool.app", true},
      {"/Applications/Safari.app/Contents", false},
      {"/p/node_modules", true},
      {"node_modules", true},
      {"/p/node_modules/left-pad", false},
      {"/p/my_node_modules", false},
      {"/p/Node_Modules", false},
      // A pattern with "/" is compiled as written: relative text only.
      {"build/out", true},
      {"/p/build/out", false},
      {"build/out/x", false},
      {"/x/.DS_Store", true},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ex.is_match(path), expected) << path;

  // So is one with a backslash: it gets no "**/" in front either.
  const ScanExcludes escaped = build({}, {"Tool\\.app"});
  EXPECT_TRUE(escaped.is_match("Tool.app"));
  EXPECT_FALSE(escaped.is_match("/Apps/Tool.app"));
}

TEST(ExcludePatterns, EmptyPatternMatchesOnlyTextsEndingInSlash) {
  const ScanExcludes ex = build({}, {""});
  EXPECT_TRUE(ex.is_match("/a/"));
  EXPECT_TRUE(ex.is_match(""));
  EXPECT_FALSE(ex.is_match("/a"));
}

TEST(ExcludePaths, PrefixesCompareByWholeComponents) {
  const ScanExcludes ex = build({"/Users/u/Library/Mobile Documents", "/a/b/", "/c//d"}, {});
  const std::pair<const char*, bool> cases[] = {
      {"/Users/u/Library/Mobile Documents", true},
      {"/Users/u/Library/Mobile Documents/com~apple~CloudDocs/x", true},
      {"/Users/u/Library/Mobile Documents2", false},
      {"/Users/u/Library", false},
      {"/a/b", true},
      {"/a//b/c", true},
      {"/a/bc", false},
      {"/a", false},
      {"/c/d/e", true},
      {"c/d", false},  // relative text never lies under an absolute path
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ex.is_match(path), expected) << path;
  // The stored paths keep their spelling; extra slashes are ignored only when comparing.
  EXPECT_EQ(ex.paths, (std::vector<std::string>{"/Users/u/Library/Mobile Documents", "/a/b/", "/c//d"}));
}

TEST(ExcludePaths, DefaultExcludesNothing) {
  const ScanExcludes ex;
  EXPECT_FALSE(ex.is_match("/"));
  EXPECT_FALSE(ex.is_match("/a"));
  EXPECT_FALSE(ex.is_match(""));
}

TEST(ExcludeErrors, BadPatternNamedAsConfiguredWithTheFaultBeneath) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"[abc"}, "[abc"},
      // The first bad pattern stops the build; later ones are not looked at.
      {{"ok", "a**", "[abc"}, "a**"},
      {{"*.app", "src/{a,b"}, "src/{a,b"},
  };
  for (const auto& [patterns, named] : cases) {
    const auto r = ScanExcludes::from_parts({"/x"}, patterns);
    ASSERT_FALSE(r.ok()) << named;
    EXPECT_EQ(r.error().message(), "invalid exclude pattern: " + named);
    // Two links: the outer one names the pattern as configured, the inner one holds the glob
    // fault.
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().full_text();
    EXPECT_EQ(r.error().chain()[1].type, ErrorType::Message);
  }
  const auto r = ScanExcludes::from_parts({}, {"[abc"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "invalid exclude pattern: [abc: unclosed '[': no matching ']'");
}

TEST(ExcludeThreads, SharedSetAnswersTheSameOnEveryThread) {
  const ScanExcludes ex = build({"/skip"}, {"*.app", "node_modules", "[0-9]*.log"});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/B.app", true},
      {"/skip/x", true},
      {"/p/node_modules", true},
      {"/p/7.log", true},
      {"/p/x.log", false},
      {"/a/B.app/C", false},
  };
  // Each thread adds to its own element, so no lock is needed, and the sums are read only after
  // the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        for (const auto& [path, expected] : cases) wrong[static_cast<std::size_t>(t)] += ex.is_match(path) != expected;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace orlo::scan::exclude
