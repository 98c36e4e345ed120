/*
 * Checks how a rule and a scan context become a list of candidates, for rules with fixed paths,
 * rules that search for folders by name, with or without marker files, and rules that look at
 * files. Searches run on real trees in a temporary home, many of them both serially and in
 * parallel against the same expected paths. Where a check compares without sorting, order is part
 * of the contract. CountingCancel numbers the cancel checks of a run, which lets tests stop a
 * detection, or change the tree under it, at a chosen point.
 */
#include "analyzer/detector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "detector_fixtures.h"
#include "environment_support.h"
#include "scan/classify.h"
#include "support.h"

namespace orlo::analyzer::detector {
namespace {

using namespace orlo::testing;
using types::candidate::ConfiguredPath;
using types::candidate::Detected;
using types::candidate::ProjectMarker;

// Uses the real system clocks and no cache. A file therefore needs an old modification time to
// count as stale here.
Result<std::vector<Candidate>> detect(const Rule& rule, const types::scan::ScanContext& ctx, bool parallel = false,
                                      const scan::exclude::ScanExcludes& ex = {},
                                      const CancelCheck& check = never_cancel()) {
  return detect_with_mode_and_cache(rule, ctx, parallel, ex, check, system_clocks(), nullptr);
}

// A failed detection is reported and then returned as an empty list, so callers can compare
// without testing for an error first.
std::vector<std::string> found(const Rule& rule, const types::scan::ScanContext& ctx, bool parallel = false,
                               const scan::exclude::ScanExcludes& ex = {}) {
  auto r = detect(rule, ctx, parallel, ex);
  EXPECT_TRUE(r.ok()) << r.error().full_text();
  return r.ok() ? paths_of(*r) : std::vector<std::string>{};
}

// Builds a chain of `levels` folders named `name` below `base`, opened one
// level at a time so that it may go beyond PATH_MAX; the last one holds an
// empty folder `leaf`.
void make_chain(const std::string& base, const std::string& name, std::size_t levels, const std::string& leaf) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // The child must be opened before the parent is closed, because its name is looked up relative
    // to the parent's handle. At most two handles are open at a time, whatever the depth.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ASSERT_EQ(::mkdirat(fd, leaf.c_str(), 0755), 0);
  ::close(fd);
}

// Removes what make_chain built, bottom up through "..", since paths that
// long cannot be removed by name.
void remove_chain(const std::string& base, const std::string& name, std::size_t levels, const std::string& leaf) {
  // The first loop walks down to the folder holding `leaf`; the second climbs back, removing each
  // folder from its parent once it is empty. With two levels: leaf, then the inner `name`, then
  // the outer one.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < levels && fd >= 0; ++i) {
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return;
  ::unlinkat(fd, leaf.c_str(), AT_REMOVEDIR);
  for (std::size_t i = 0; i < levels; ++i) {
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return;
    ::unlinkat(up, name.c_str(), AT_REMOVEDIR);
    fd = up;
  }
  ::close(fd);
}

void make_socket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket's entry in the file system, and closing the handle leaves it there for
  // the search to meet.
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

// The tree most search tests share, below the home folder.
void build_tree(const TempDir& t) {
  write_file(t / "proj/package.json", "{}");
  // A match inside a match: a rule that stops at a match leaves out the inner "node_modules".
  make_dirs(t / "proj/node_modules/x/node_modules/y");
  make_dirs(t / "proj/node_modules/pkg");
  // ".cache" can be a target although it is hidden: hidden folders are tested by name even when
  // the walk does not enter them. "node_modules" below ".hidden" needs hidden folders turned on,
  // or ".hidden" as a root.
  make_dirs(t / ".cache/inner");
  make_dirs(t / ".hidden/node_modules");
  // The first "node_modules" here is at depth 8, just within the limit that applies when a rule
  // sets none; the second is at depth 10, beyond it.
  make_dirs(t / "d1/d2/d3/d4/d5/d6/d7/node_modules/inner/node_modules");
  // The byte 0xff is not valid UTF-8. A folder with such a name is still entered, and a target
  // name followed by that byte is a different name.
  make_dirs(t / "\xff/node_modules");
  make_dirs(t / "node_modules\xff");
  // Links met during the walk are neither followed nor proposed, even one that bears a target's
  // name.
  make_symlink(t / "proj/node_modules", t / "link_nm");
  make_dirs(t / "links");
  make_symlink(t / "proj/node_modules", t / "links/node_modules");
  make_symlink(t / "proj", t / "link_proj");
  make_fifo(t / "proj/fifo");
  make_socket(t / "proj/sock");
  write_file(t / "proj/node_modules/file", "x");
  // Our own folders: never searched, hidden folders or not.
  make_dirs(t / ".vantor/trash/0001/payload/node_modules");
  make_dirs(t / ".van-tor/node_modules");
}

TEST(DetectorNames, TargetNameAndExclusionTests) {
  // A target is compared byte for byte with the last component of the path. "go/bin" therefore
  // cannot match, and "/" and "/a/.." have no last name to compare.
  const std::vector<std::string> targets = {"node_modules", ".cache", "go/bin"};
  const std::tuple<const char*, bool> names[] = {
      {"/a/node_modules", true},
      {"/a/node_modules/", true},
      {"node_modules", true},
      {"/a/.cache", true},
      {"/a/Node_modules", false},
      {"/a/node_modules/b", false},
      {"/", false},
      {"/a/..", false},
      {"/a/go/bin", false},
      {"/a/\xffnode_modules", false},
  };
  for (const auto& [path, expected] : names) EXPECT_EQ(matches_target_name(path, targets), expected) << path;

  // An absolute entry excludes the path itself and what lies below it, by whole components, so
  // "/a/b" does not cover "/a/bc". A bare name excludes a path with that component at any
  // position. A dot counts as a component at the start of a path but not inside it.
  const std::vector<std::string> entries = {"/a/b", "node_modules", "."};
  const std::tuple<const char*, bool> paths[] = {
      {"/a/b", true},
      {"/a/b/c", true},
      {"/a//b/", true},
      {"/a/bc", false},
      {"/x/node_modules", true},
      {"/node_modules/x/y", true},
      {"/x/node_modules2", false},
      {"./rel", true},
      {"/x/./y", false},
      {"/x/y", false},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(is_excluded(path, entries), expected) << path;
  EXPECT_FALSE(is_excluded("/a/b", {}));
  EXPECT_TRUE(is_excluded("/a/b", {"/"}));
  EXPECT_FALSE(is_excluded("/a/b", {""}));
}

TEST(DetectorNames, MarkerTestTakesTheFirstMarkerInRuleOrder) {
  TempDir t;
  make_dirs(t / "p/target");
  write_file(t / "p/b.lock", "");
  make_dirs(t / "p/.git");
  make_symlink(t / "p/b.lock", t / "p/linked");
  // Whether a marker exists is asked of what a link points to: "linked" counts as a marker and
  // "dangling" does not.
  make_symlink(t / "p/missing", t / "p/dangling");
  const Rule rule = rule_of("r", project({"target"}, {}));
  const std::string path = t / "p/target";
  struct Case {
    std::vector<std::string> markers;
    std::optional<std::string> marker;
  };
  // The rule's order decides, not the folder's: with "b.lock" and ".git" both there, whichever is
  // listed first is named.
  const Case cases[] = {
      {{"a.lock", "b.lock", ".git"}, "b.lock"},
      {{".git", "b.lock"}, ".git"},
      {{"dangling", "linked"}, "linked"},
      {{"a.lock"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = matched_candidate(rule, path, {"target"}, &c.markers);
    ASSERT_EQ(m.has_value(), c.marker.has_value()) << fmt::format("{}", fmt::join(c.markers, ","));
    if (!m) continue;
    EXPECT_EQ(*m, (Candidate{ProjectMarker{*c.marker, t / "p"}, "r", path, {}}));
  }
  // No marker list at all (null) means a plain name test, whereas the empty list in the table
  // above matches nothing.
  EXPECT_EQ(matched_candidate(rule, path, {"target"}, nullptr), (Candidate{Detected{}, "r", path, {}}));
  EXPECT_FALSE(matched_candidate(rule, t / "p", {"target"}, nullptr));
}

TEST(DetectorPaths, ExistingPathsOnceInOrderLiterally) {
  TempDir t;
  write_file(t / "b/file", "x");
  make_dirs(t / "a");
  make_dirs(t / "Mail/V1/MailData");
  make_dirs(t / "skip/me");
  make_dirs(t / "Safari.app");
  make_symlink(t / "a", t / "link");
  make_symlink(t / "nowhere", t / "dangling");
  make_fifo(t / "fifo");
  // "~/a", "~/a/" and the absolute path name one folder and give one candidate. "~/link" points to
  // that folder but keeps its own entry, as links are not resolved; a link to nothing is left out.
  const Rule rule = rule_of("fixed",
                            types::rule::Paths{{"~/b/file",
                                                "~/a",
                                                "~/missing",
                                                "~/a/",
                                                t / "a",
                                                "~/Mail/V*/MailData",
                                                "~/link",
                                                "~/dangling",
                                                "~/skip/me",
                                                "~/Safari.app",
                                                "~/fifo",
                                                "~"}});
  const auto ctx = context_for(t.path());
  auto r = detect(rule, ctx, false, excludes_of({t / "skip"}, {"*.app"}));
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  // Candidates come in the order of the rule. The scan's exclusions apply to fixed paths too:
  // "skip/me" falls to the excluded folder and "Safari.app" to the pattern.
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{t / "b/file", t / "a", t / "link", t / "fifo", t.path()}));
  for (const auto& c : *r) {
    EXPECT_EQ(c.source, types::candidate::CandidateSource(ConfiguredPath{}));
    EXPECT_EQ(c.rule_id, "fixed");
    EXPECT_TRUE(c.metadata.empty());
  }

  // "*" is an ordinary character: only a folder literally named so matches.
  make_dirs(t / "Mail/V*/MailData");
  EXPECT_EQ(found(rule_of("mail", types::rule::Paths{{"~/Mail/V*/MailData"}}), ctx),
            (std::vector<std::string>{t / "Mail/V*/MailData"}));
}

// Searches of the shared tree: each case a rule and the sorted paths found.
TEST(DetectorRecursive, WhatANamedFolderSearchFinds) {
  TempDir t;
  build_tree(t);
  const std::string h = t.path();
  const std::vector<std::string> targets = {"node_modules", ".cache"};
  struct Case {
    const char* what;
    Rule rule;
    bool include_hidden;
    std::vector<std::string> expected;
    scan::exclude::ScanExcludes ex;
  };
  const std::vector<std::string> all = {h + "/proj/node_modules",
                                        h + "/proj/node_modules/x/node_modules",
                                        h + "/.cache",
                                        h + "/d1/d2/d3/d4/d5/d6/d7/node_modules",
                                        h + "/\xff/node_modules"};
  std::vector<Case> cases;
  cases.push_back({"defaults", rule_of("r", named(targets)), false, all, {}});
  cases.push_back(
      {"stop at match",
       rule_of("r", named(targets), true),
       false,
       {h + "/proj/node_modules", h + "/.cache", h + "/d1/d2/d3/d4/d5/d6/d7/node_modules", h + "/\xff/node_modules"},
       {}});
  auto hidden = all;
  hidden.push_back(h + "/.hidden/node_modules");
  cases.push_back({"hidden folders entered", rule_of("r", named(targets)), true, hidden, {}});
  // Limits are inclusive: with 7 the match at depth 8 is lost, and with 10 the one at depth 10 is
  // found.
  cases.push_back(
      {"depth 7",
       rule_of("r", named(targets, {}, 7)),
       false,
       {h + "/proj/node_modules", h + "/proj/node_modules/x/node_modules", h + "/.cache", h + "/\xff/node_modules"},
       {}});
  auto deeper = all;
  deeper.push_back(h + "/d1/d2/d3/d4/d5/d6/d7/node_modules/inner/node_modules");
  cases.push_back(
      {"depth 10 reaches inside the depth-8 match", rule_of("r", named(targets, {}, 10)), false, deeper, {}});
  cases.push_back({"depth 0 tests only the root",
                   rule_of("r", named(targets, {"~/proj/node_modules"}, 0)),
                   false,
                   {h + "/proj/node_modules"},
                   {}});
  cases.push_back({"a root named like a target is proposed",
                   rule_of("r", named(targets, {"~/proj/node_modules/x/node_modules"})),
                   false,
                   {h + "/proj/node_modules/x/node_modules"},
                   {}});
  cases.push_back({"rule excludes",
                   rule_of("r", named(targets, {}, {}, {"x", h + "/d1"})),
                   false,
                   {h + "/proj/node_modules", h + "/.cache", h + "/\xff/node_modules"},
                   {}});
  // Exclusions look at the whole path, so a name above the root excludes all that the root holds.
  // The name is taken from the temporary home at run time.
  const std::string home_name(*pathx::file_name(h));
  cases.push_back(
      {"rule exclude above the root", rule_of("r", named(targets, {"~/proj"}, {}, {home_name})), false, {}, {}});
  cases.push_back({"scan excludes",
                   rule_of("r", named(targets)),
                   false,
                   {h + "/.cache", h + "/d1/d2/d3/d4/d5/d6/d7/node_modules", h + "/\xff/node_modules"},
                   excludes_of({}, {"proj"})});
  // Being named as a root or a target, with hidden folders entered as well, does not open them to
  // a search.
  cases.push_back(
      {"our own folders are never searched",
       rule_of("r", named({"node_modules", "trash", ".vantor"}, {"~/.vantor", "~/.vantor/trash/0001", "~/.van-tor"})),
       true,
       {},
       {}});
  cases.push_back({"a hidden root is walked",
                   rule_of("r", named({"node_modules"}, {"~/.hidden"})),
                   false,
                   {h + "/.hidden/node_modules"},
                   {}});
  // The rule against following links applies to folders met on the way, not to a root. The paths
  // found keep the link's name and are not resolved.
  cases.push_back({"a root that is a link is walked",
                   rule_of("r", named(targets, {"~/link_proj"})),
                   false,
                   {h + "/link_proj/node_modules", h + "/link_proj/node_modules/x/node_modules"},
                   {}});
  cases.push_back({"missing and file roots give nothing",
                   rule_of("r", named(targets, {"~/missing", "~/proj/package.json", "~/link_nm/file"})),
                   false,
                   {},
                   {}});
  cases.push_back({"targets holding a slash never match",
                   rule_of("r", named({"x/node_modules", "node_modules/x"})),
                   false,
                   {},
                   {}});
  cases.push_back(
      {"markers", rule_of("r", project({"node_modules"}, {"package.json"})), false, {h + "/proj/node_modules"}, {}});
  cases.push_back({"no markers", rule_of("r", project({"node_modules"}, {})), false, {}, {}});

  for (const auto& c : cases) {
    auto ctx = context_for(h);
    ctx.include_hidden = c.include_hidden;
    for (const bool parallel : {false, true}) {
      const auto got = in_arena(4, [&] { return found(c.rule, ctx, parallel, c.ex); });
      // Sorted because siblings are read in an order the file system decides. Sorting keeps
      // duplicates, so a path found twice still fails.
      EXPECT_EQ(sorted(got), sorted(c.expected)) << c.what << (parallel ? " (parallel)" : "");
    }
  }
}

TEST(DetectorRecursive, CandidatesInDepthFirstOrderWithTheirSource) {
  TempDir t;
  build_tree(t);
  const std::string h = t.path();
  auto r = detect(rule_of("nm", named({"node_modules"}, {"~/proj"})), context_for(h));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            (std::vector<Candidate>{{Detected{}, "nm", h + "/proj/node_modules", {}},
                                    {Detected{}, "nm", h + "/proj/node_modules/x/node_modules", {}}}));

  // The folder "x" now holds both markers and "yarn.lock" is first in the rule, so it is named for
  // the nested match; "proj" has only "package.json".
  write_file(t / "proj/node_modules/x/yarn.lock", "");
  write_file(t / "proj/node_modules/x/package.json", "");
  r = detect(rule_of("pm", project({"node_modules"}, {"yarn.lock", "package.json"}, {"~/proj"})), context_for(h));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            (std::vector<Candidate>{{ProjectMarker{"package.json", h + "/proj"}, "pm", h + "/proj/node_modules", {}},
                                    {ProjectMarker{"yarn.lock", h + "/proj/node_modules/x"},
                                     "pm",
                                     h + "/proj/node_modules/x/node_modules",
                                     {}}}));
}

TEST(DetectorRecursive, RootsInOrderEachPathOnceFromTheFirstRoot) {
  TempDir t;
  build_tree(t);
  make_dirs(t / "other/node_modules");
  const std::string h = t.path();
  const auto ctx = context_for(h, {h + "/other", h + "/proj"});
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> expected;
  };
  // In the second case the first root already gives the nested match, so "~/proj" adds just the
  // outer one and "~/proj/", the same folder again, adds nothing. In the third, the last root lies
  // inside the first and adds nothing.
  const Case cases[] = {
      // No roots of its own: the scan's.
      {{}, {h + "/other/node_modules", h + "/proj/node_modules", h + "/proj/node_modules/x/node_modules"}},
      {{"~/proj/node_modules/x", "~/proj", "~/proj/"},
       {h + "/proj/node_modules/x/node_modules", h + "/proj/node_modules"}},
      {{"~/proj/", "~/other", "~/proj/node_modules"},
       {h + "/proj/node_modules", h + "/proj/node_modules/x/node_modules", h + "/other/node_modules"}},
  };
  for (const auto& c : cases) {
    for (const bool parallel : {false, true}) {
      const auto got =
          in_arena(4, [&] { return found(rule_of("r", named({"node_modules"}, c.roots)), ctx, parallel); });
      // Compared unsorted: a parallel search must deliver its results in root order too.
      EXPECT_EQ(got, c.expected) << fmt::format("{}", fmt::join(c.roots, ", "));
    }
  }
}

TEST(DetectorRecursive, UnreadableFolderFailsTheWholeDetectionWithTheOsError) {
  TempDir t;
  make_dirs(t / "a/node_modules");
  make_dirs(t / "b/locked/node_modules");
  make_dirs(t / "b/node_modules");
  ::chmod((t / "b/locked").c_str(), 0);
  const auto ctx = context_for(t.path());
  ORLO_EXPECT_UNPRIVILEGED([&] {
    // One unreadable folder below the second root discards what was found under the first. The
    // search for stale files differs here: it skips such folders.
    const Rule rule = rule_of("r", named({"node_modules"}, {"~/a", "~/b"}));
    auto r = detect(rule, ctx);
    if (!child_check(!r.ok(), "the detection fails")) return false;
    const Error& e = r.error();
    return child_check(e.chain().size() == 1 && e.top().type == ErrorType::Io && e.top().os_code == EACCES,
                       "the OS error unchanged: " + e.full_text()) &&
           child_check(e.message() == os_error_text(EACCES), e.message()) &&
           child_check(scan::is_permission_denied_error(e), "classified as permission denied") &&
           // A root that avoids the folder still succeeds.
           child_check(detect(rule_of("r", named({"node_modules"}, {"~/a"})), ctx).ok(), "other root");
  });
}

TEST(DetectorRecursive, VanishingFoldersArePassedOver) {
  // At every call of the cancel check in turn, a folder of the tree is
  // removed or replaced; the walk goes on without it.
  struct Change {
    const char* what;
    std::function<void(const TempDir&)> apply;
  };
  const Change changes[] = {
      {"removed", [](const TempDir& t) { std::filesystem::remove_all(t / "proj/node_modules/x"); }},
      {"replaced by a file",
       [](const TempDir& t) {
         std::filesystem::remove_all(t / "proj/node_modules/x");
         write_file(t / "proj/node_modules/x", "now a file");
       }},
      {"replaced by a link",
       [](const TempDir& t) {
         std::filesystem::remove_all(t / "proj/node_modules/x");
         make_symlink(t / "d1", t / "proj/node_modules/x");
       }},
  };
  for (const auto& change : changes) {
    std::size_t total = 0;
    std::vector<std::string> full;
    // Run 0 changes nothing and records the number of checks and the full result. Each later run
    // makes the change at check k, on a new tree because the previous run damaged its own.
    for (std::size_t k = 0; k == 0 || k <= total; ++k) {
      TempDir t;
      build_tree(t);
      const std::string h = t.path();
      const std::string gone = "/proj/node_modules/x";
      CountingCancel cancel;
      cancel.hook = [&](std::size_t n) {
        if (n == k) change.apply(t);
      };
      auto r = detect(rule_of("r", named({"node_modules", "y", "pkg"})), context_for(h), false, {}, cancel.check());
      ASSERT_TRUE(r.ok()) << change.what << " at call " << k << ": " << r.error().full_text();
      // Relative to the home, which is new for every run.
      std::vector<std::string> got;
      for (const auto& p : paths_of(*r)) got.push_back(p.substr(h.size()));
      got = sorted(got);
      if (k == 0) {
        total = cancel.calls;
        full = got;
        continue;
      }
      for (const auto& p : full) {
        // Paths in the changed folder may be found or not, depending on whether the walk had got
        // there before the change.
        if (pathx::starts_with(p, gone)) continue;
        EXPECT_TRUE(std::count(got.begin(), got.end(), p)) << p << " at " << k;
      }
      // Nothing new may turn up either. If the walk followed the link put in place of "x", it
      // would report the "node_modules" under "d1" by a second path.
      for (const auto& p : got) EXPECT_TRUE(std::count(full.begin(), full.end(), p)) << p << " at " << k;
    }
  }
}

TEST(DetectorRecursive, CancelEndsTheDetectionAtAnyCheck) {
  TempDir t;
  build_tree(t);
  const auto ctx = context_for(t.path(), {t / "proj", t / "d1", t.path()});
  const Rule rule = rule_of("r", project({"node_modules", "inner"}, {"package.json", ".git"}));
  for (const bool parallel : {false, true}) {
    CountingCancel probe;
    auto full = in_arena(4, [&] { return detect(rule, ctx, parallel, {}, probe.check()); });
    ASSERT_TRUE(full.ok());
    // The last round asks for a stop one check later than the run makes, so it must finish with
    // the same candidates in the same order. This relies on the number of checks being the same in
    // each run, in parallel too.
    for (std::size_t k = 1; k <= probe.calls + 1; ++k) {
      CountingCancel cancel;
      cancel.stop_at = k;
      auto r = in_arena(4, [&] { return detect(rule, ctx, parallel, {}, cancel.check()); });
      if (k <= probe.calls) {
        ASSERT_FALSE(r.ok()) << "stop at " << k;
        EXPECT_TRUE(is_cancel_error(r.error())) << r.error().full_text();
      } else {
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, *full);
      }
    }
  }
}

TEST(DetectorRecursive, DeepWideAndOddTrees) {
  TempDir t;
  const std::string h = t.path();
  // Deep: found at the bottom, well below the folders that keep a handle.
  make_dirs(t / "deep");
  make_chain(t / "deep", "d", 1500, "node_modules");
  // Deeper than a path can be: the open fails, and that is the error.
  make_dirs(t / "deeper");
  // 150 names of 40 bytes, each with a slash, make 6,150 bytes, above the 4,096 that Linux allows
  // in one path.
  make_chain(t / "deeper", std::string(40, 'd'), 150, "node_modules");
  // Wide: many folders and files in one.
  for (int i = 0; i < 10000; ++i) {
    // Even numbers are folders and odd ones files, which is why "n00001" is missing from the
    // result at the end.
    const std::string name = fmt::format("wide/n{:05}", i);
    if (i % 2 == 0) {
      make_dirs(t / name);
    } else {
      write_file(t / name, "");
    }
  }
  const auto ctx = context_for(h);

  auto deep = detect(rule_of("r", named({"node_modules"}, {"~/deep"}, 100000)), ctx);
  ASSERT_TRUE(deep.ok()) << deep.error().full_text();
  ASSERT_EQ(deep->size(), 1u);
  // The home, then 5 bytes for "/deep", 2 for each "/d" and 13 for "/node_modules": 3,018 bytes
  // more than the home.
  EXPECT_EQ(deep->front().path->size(), h.size() + 5 + 1500 * 2 + 13);

  for (const bool parallel : {false, true}) {
    auto deeper = in_arena(4, [&] {
      return detect(rule_of("r", named({"node_modules"}, {"~/wide", "~/deeper"}, 100000)), ctx, parallel);
    });
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error().top().os_code, ENAMETOOLONG) << deeper.error().full_text();
  }

  auto wide = detect(rule_of("r", named({"n00042", "n09998", "n00001"}, {"~/wide"})), ctx);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(sorted(paths_of(*wide)), (std::vector<std::string>{h + "/wide/n00042", h + "/wide/n09998"}));

  remove_chain(t / "deep", "d", 1500, "node_modules");
  remove_chain(t / "deeper", std::string(40, 'd'), 150, "node_modules");
}

TEST(DetectorDispatch, CancelFirstWhateverTheKind) {
  TempDir t;
  make_dirs(t / "a");
  const types::rule::DetectKind kinds[] = {
      types::rule::Paths{{"~/a"}},
      named({"a"}),
      project({"a"}, {"a"}),
      types::rule::StaleFiles{{}, {}, {"~"}, {}, 0},
      types::rule::Duplicates{{}, {"~"}, {}, 0},
      types::rule::AppResidue{{}, {"~"}, {"~"}},
  };
  for (const auto& kind : kinds) {
    CountingCancel cancel;
    cancel.stop_at = 1;
    auto r = detect(rule_of("r", kind), context_for(t.path()), false, {}, cancel.check());
    ASSERT_FALSE(r.ok()) << kind.index();
    EXPECT_TRUE(is_cancel_error(r.error()));
    // A single call shows that detection ended at the first check, before a detector could ask
    // again.
    EXPECT_EQ(cancel.calls, 1u);
  }
}

TEST(DetectorDispatch, FileDetectorsUseOnlyTheRulesOwnRootsExpanded) {
  TempDir t;
  write_file(t / "docs/one", "same content");
  write_file(t / "docs/two", "same content");
  // "one" is old and "two" keeps the present time; with the real clock, 1000 seconds after the
  // epoch is well past the age of 3600 seconds.
  set_mtime(t / "docs/one", 1000);
  // In the restore area and the settings folder: never walked.
  write_file(t / ".vantor/trash/0001/payload/one", "same content");
  write_file(t / ".van-tor/old", "same content");
  set_mtime(t / ".vantor/trash/0001/payload/one", 1000);
  set_mtime(t / ".van-tor/old", 1000);
  // The home is a root of the scan, yet the rules below without roots of their own find nothing. A
  // search for folder names would fall back on the scan's roots.
  const auto ctx = context_for(t.path(), {t.path()});
  struct Case {
    types::rule::DetectKind kind;
    std::size_t count;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {types::rule::StaleFiles{{}, {}, {}, {}, 0}, 0, {}},
      {types::rule::StaleFiles{{}, {}, {"~/docs"}, {}, 3600}, 1, {t / "docs"}},
      // The rule's own depth limit: only the root itself.
      {types::rule::StaleFiles{{}, 0, {"~/docs"}, {}, 3600}, 0, {}},
      {types::rule::Duplicates{{}, {}, {}, 0}, 0, {}},
      {types::rule::Duplicates{{}, {"~/docs"}, {}, 0}, 1, {t / "docs/one", t / "docs/two"}},
      {types::rule::StaleFiles{{}, {}, {"~", "~/.vantor/trash"}, {}, 3600}, 1, {t / "docs"}},
      {types::rule::Duplicates{{}, {"~", "~/.van-tor"}, {}, 0}, 1, {t / "docs/one", t / "docs/two"}},
  };
  for (const auto& c : cases) {
    const auto got = found(rule_of("r", c.kind), ctx);
    ASSERT_EQ(got.size(), c.count) << c.kind.index();
    // Of two equal files one is proposed and one is kept. Either may be the one, so the path is
    // only checked against the allowed list.
    for (const auto& p : got) EXPECT_TRUE(std::count(c.allowed.begin(), c.allowed.end(), p)) << p;
  }
}

}  // namespace
}  // namespace orlo::analyzer::detector
