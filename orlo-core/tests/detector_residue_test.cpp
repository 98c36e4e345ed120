#include "analyzer/detector_residue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scan/control.h"
#include "scan/exclude.h"
#include "support.h"

namespace orlo::analyzer::detector {
namespace {

using orlo::testing::child_check;
using orlo::testing::make_symlink;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::write_file;
using scan::CancelCheck;
using scan::ScanControlError;
using scan::exclude::ScanExcludes;
using types::candidate::Candidate;
using types::rule::AppResidue;
using types::rule::Rule;

Rule residue_rule(std::vector<std::string> library_dirs, std::vector<std::string> app_dirs) {
  Rule rule;
  rule.id = "app_residue_scan";
  rule.detect = AppResidue{std::nullopt, std::move(library_dirs), std::move(app_dirs)};
  return rule;
}

types::scan::ScanContext context_for(const TempDir& home) {
  types::scan::ScanContext context;
  context.home = home.path();
  return context;
}

Result<void> never_stop() { return ok(); }

Result<std::vector<Candidate>> detect(const TempDir& home, const Rule& rule, std::size_t max_depth = 8,
                                      const ScanExcludes& excludes = {}, const CancelCheck& cancel = never_stop) {
  return detect_app_residue(rule, context_for(home), max_depth, excludes, cancel);
}

// The proposed paths, in order; a failure is a test failure.
std::vector<std::string> proposed(const Result<std::vector<Candidate>>& result) {
  std::vector<std::string> out;
  if (!result.ok()) {
    ADD_FAILURE() << result.error().full_text();
    return out;
  }
  for (const Candidate& c : *result) out.push_back(c.path.value_or("<none>"));
  return out;
}

ScanExcludes excludes_of(std::vector<std::string> paths, const std::vector<std::string>& patterns) {
  auto built = ScanExcludes::from_parts(std::move(paths), patterns);
  EXPECT_TRUE(built.ok());
  return built.ok() ? *built : ScanExcludes{};
}

TEST(DetectorResidueNames, InstalledNamesAndIdentifierShapesDecideEachFolder) {
  struct Case {
    std::vector<std::string> bundles;  // entries of the application folder
    std::string folder;                // a folder of the library
    bool expected;
  };
  const Case cases[] = {
      {{"Foo.app"}, "com.foo.helper", false},  // "foo" occurs in it
      {{"Foo.app"}, "com.bar.agent", true},
      {{"Go.app"}, "com.example.cargo", false},  // a short name hides much
      {{".app"}, "com.bar.agent", false},        // an empty installed name hides everything
      {{"Tool.app.app"}, "com.tool.sync", false},
      {{"Tool.APP"}, "com.tool.sync", true},  // the ending is case-sensitive
      {{"Zebra.app"}, "com.Zebra.prefs", false},
      {{"Ärger.app"}, "com.ÄRGER.sync", false},  // lower-cased beyond ASCII
      {{"ÄRGER.app"}, "de.ärger.sync", false},
      {{"Ab.ap"}, "com.ab.sync", true},
      {{"bad\xff.app"}, "com.bad.sync", true},  // not UTF-8: no installed name
      {{}, "Com.Example.Tool", false},          // "Com" is no identifier label, "Tool" no auxiliary one
      {{}, "Com.Example.helper", true},
      {{}, "README", false},
      {{}, ".config", false},
      {{}, "org", false},
      {{}, "uk.co.example", true},
      {{}, "jp.example.tool", true},
      {{}, "My Plugin.plugin", true},
      {{}, "Something.extension", true},
      {{}, "Viewer.app", true},  // nothing prunes it without the exclude pattern
      {{}, "Viewer.APP", false},
      {{}, "com.", true},            // labels "com" and ""
      {{}, ".helper", true},         // labels "" and "helper"
      {{}, "net.\xff.sync", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    TempDir home;
    make_dirs(home / "Applications");
    for (const std::string& b : c.bundles) make_dirs(home / "Applications/" + b);
    make_dirs(home / "Library/Caches/" + c.folder);
    const auto got = proposed(detect(home, residue_rule({"~/Library/Caches"}, {"~/Applications"})));
    const std::vector<std::string> want =
        c.expected ? std::vector<std::string>{home / "Library/Caches/" + c.folder} : std::vector<std::string>{};
    EXPECT_EQ(got, want) << c.folder;
  }
}

TEST(DetectorResidueNames, BundleFilesAndNestedBundlesCountAsInstalled) {
  TempDir home;
  write_file(home / "Applications/Notes.app", "");                     // a file is a name too
  make_dirs(home / "Applications/Suite.app/Contents/Sync Agent.app");  // nested inside a bundle
  for (const char* f : {"com.notes.cache", "com.sync agent.prefs", "com.suite.x", "com.other.x"}) {
    make_dirs(home / "Library/Caches/" + std::string(f));
  }
  EXPECT_EQ(proposed(detect(home, residue_rule({"~/Library/Caches"}, {"~/Applications"}))),
            std::vector<std::string>{home / "Library/Caches/com.other.x"});
}

TEST(DetectorResidueWalk, CandidatesInLibraryOrderThenWalkOrderEachPathOnce) {
  TempDir home;
  make_dirs(home / "Applications");
  make_dirs(home / "Library/Caches/com.foo.bar/Data/com.foo.bar.helper");  // both qualify
  make_dirs(home / "Library/Preferences/org.prefs.one");
  make_dirs(home / "com.root.helper/inner");  // a library folder qualifies itself
  write_file(home / "Library/Caches/com.file.helper", "not a folder");
  make_dirs(home / "Elsewhere/com.target.helper/com.inside.helper");
  make_symlink(home / "Elsewhere/com.target.helper", home / "Library/Caches/com.link.helper");
  make_symlink(home / "Library/Preferences", home / "PrefsLink");
  make_symlink(home / "Library/Preferences", home / "com.alias.helper");

  const Rule rule = residue_rule(
      {
          "~/Library/Preferences",
          "~/missing",
          "~/Library/Caches/com.file.helper",  // not a folder: skipped
          "~/Library/Caches",
          "~/Library/Caches/",  // the same folder again: nothing new
          "~/Library",          // holds both: only what is new
          "~/com.root.helper",
          "~/PrefsLink",         // walked through the link, another path
          "~/com.alias.helper",  // a link itself is never proposed
      },
      {"~/Applications"});
  const auto result = detect(home, rule);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  const std::vector<std::string> want = {
      home / "Library/Preferences/org.prefs.one",
      home / "Library/Caches/com.foo.bar",
      home / "Library/Caches/com.foo.bar/Data/com.foo.bar.helper",
      home / "com.root.helper",
      home / "PrefsLink/org.prefs.one",
      home / "com.alias.helper/org.prefs.one",
  };
  EXPECT_EQ(proposed(result), want);
  for (const Candidate& c : *result) {
    EXPECT_EQ(c, (Candidate{types::candidate::Detected{}, "app_residue_scan", c.path, {}}));
  }
}

TEST(DetectorResidueWalk, ExcludedFoldersArePrunedOnlyInTheLibraryWalk) {
  TempDir home;
  make_dirs(home / "Applications/Foo.app/Contents/Helper.app");
  make_dirs(home / "Library/Caches/Bundle.app/com.inner.sync");  // pruned with everything in it
  make_dirs(home / "Library/Caches/com.helper.x");               // hidden by the nested "Helper.app"
  make_dirs(home / "Library/Caches/Private/com.private.sync");   // below an excluded path
  make_dirs(home / "Library/Caches/com.kept.sync");
  const ScanExcludes excludes = excludes_of({home / "Library/Caches/Private"}, {"*.app"});
  EXPECT_EQ(proposed(detect(home, residue_rule({"~/Library/Caches"}, {"~/Applications"}), 8, excludes)),
            std::vector<std::string>{home / "Library/Caches/com.kept.sync"});
  // The library folder itself can be pruned.
  EXPECT_EQ(proposed(detect(
                home, residue_rule({"~/Library/Caches"}, {"~/Applications"}), 8, excludes_of({home / "Library"}, {}))),
            std::vector<std::string>{});
}

TEST(DetectorResidueWalk, DepthLimitBoundsBothWalks) {
  TempDir home;
  make_dirs(home / "Applications/a/Near.app");     // depth 2
  make_dirs(home / "Applications/a/b/Deep.app");   // depth 3
  make_dirs(home / "Library/x/com.near.sync");     // hidden by "near"
  make_dirs(home / "Library/x/com.deep.sync");     // proposed: "deep" is beyond the limit
  make_dirs(home / "Library/x/y/com.third.sync");  // depth 3
  std::string deep = home / "Library/deep";
  for (int i = 0; i < 300; ++i) deep += "/d";
  make_dirs(deep + "/com.bottom.sync");  // depth 302
  const Rule rule = residue_rule({"~/Library"}, {"~/Applications"});

  EXPECT_EQ(proposed(detect(home, rule, 2)), std::vector<std::string>{home / "Library/x/com.deep.sync"});
  std::vector<std::string> unbounded = {home / "Library/x/y/com.third.sync", deep + "/com.bottom.sync"};
  auto got = proposed(detect(home, rule, 1000));
  std::sort(got.begin(), got.end());
  std::sort(unbounded.begin(), unbounded.end());
  EXPECT_EQ(got, unbounded);
}

// Without a single application folder read there is no telling which support
// folders are orphaned: nothing is proposed then.
TEST(DetectorResidueApplications, NothingIsProposedWithoutOneListedApplicationFolder) {
  TempDir home;
  make_dirs(home / "Empty");
  write_file(home / "Single.app", "");
  make_dirs(home / "Library/com.left.over");
  make_symlink(home / "Empty", home / "EmptyLink");
  make_symlink(home / "gone", home / "Dangling");
  struct Case {
    std::vector<std::string> app_dirs;
    std::size_t max_depth;
    bool proposes;
  };
  const Case cases[] = {
      {{}, 8, false},
      {{"~/missing"}, 8, false},
      {{"~/Dangling"}, 8, false},
      {{"~/Single.app"}, 8, false},  // a file names a bundle but is no folder
      {{"~/Empty"}, 8, true},        // an empty folder is listed
      {{"~/missing", "~/EmptyLink"}, 8, true},
      {{"~/Empty"}, 0, false},  // at depth 0 no listing is read
  };
  for (const Case& c : cases) {
    const auto got = proposed(detect(home, residue_rule({"~/Library"}, c.app_dirs), c.max_depth));
    const std::vector<std::string> want =
        c.proposes ? std::vector<std::string>{home / "Library/com.left.over"} : std::vector<std::string>{};
    EXPECT_EQ(got, want) << (c.app_dirs.empty() ? "no folders" : c.app_dirs.back()) << " depth " << c.max_depth;
  }
}

TEST(DetectorResidueApplications, UnreadableFoldersAreSkippedNeverErrors) {
  TempDir home;
  make_dirs(home / "Locked/Hidden.app");
  make_dirs(home / "Open");
  make_dirs(home / "Library/com.hidden.sync");
  make_dirs(home / "Library/Shut/com.shut.sync");
  make_dirs(home / "Library/com.open.sync");
  make_dirs(home / "Closed/com.closed.sync");
  ASSERT_EQ(::chmod((home / "Locked").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((home / "Library/Shut").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((home / "Closed").c_str(), 0000), 0);
  ORLO_EXPECT_UNPRIVILEGED([&] {
    bool ok = true;
    // The only application folder cannot be read.
    const auto alone = detect(home, residue_rule({"~/Library"}, {"~/Locked"}));
    ok &= child_check(alone.ok() && alone->empty(), "nothing proposed with no application folder read");
    // With a readable one beside it, the unreadable one only adds no names.
    const auto both = detect(home, residue_rule({"~/Closed", "~/Library"}, {"~/Locked", "~/Open"}));
    ok &= child_check(both.ok(), "no error");
    if (both.ok()) {
      std::vector<std::string> got;
      for (const Candidate& c : *both) got.push_back(*c.path);
      std::sort(got.begin(), got.end());
      ok &=
          child_check(got == std::vector<std::string>{home / "Library/com.hidden.sync", home / "Library/com.open.sync"},
                      "the readable library folders' leftovers");
    }
    return ok;
  });
}

TEST(DetectorResidueCancel, EveryCheckPointStopsTheDetectionWithTheErrorUnchanged) {
  TempDir home;
  make_dirs(home / "Applications/Foo.app/Contents");
  make_dirs(home / "Applications/Bar.app");
  make_dirs(home / "Library/Caches/com.left.over/inner");
  make_dirs(home / "Library/Caches/Skipped.app/deep");
  make_dirs(home / "Library/Prefs/org.other.sync");
  const Rule rule = residue_rule({"~/Library/Caches", "~/missing", "~/Library/Prefs"}, {"~/Applications", "~/none"});
  const ScanExcludes excludes = excludes_of({}, {"*.app"});

  int calls = 0;
  const auto counted = detect(home, rule, 8, excludes, [&]() -> Result<void> {
    ++calls;
    return ok();
  });
  ASSERT_TRUE(counted.ok());
  ASSERT_EQ(counted->size(), 2u);
  // 2 application folders and the 4 entries under the first; 3 library
  // folders and the 5 entries of the two walked ones that are not pruned.
  ASSERT_EQ(calls, 2 + 4 + 3 + 5);

  for (const ScanControlError stop : {ScanControlError(ScanControlError::Cancelled{}),
                                      ScanControlError(ScanControlError::TimedOut{std::chrono::seconds(300)})}) {
    for (int stop_at = 1; stop_at <= calls; ++stop_at) {
      int seen = 0;
      const auto result = detect(home, rule, 8, excludes, [&]() -> Result<void> {
        if (++seen == stop_at) return stop.to_error();
        return ok();
      });
      ASSERT_FALSE(result.ok()) << stop_at;
      EXPECT_EQ(result.error(), stop.to_error());
      EXPECT_EQ(ScanControlError::from_member(result.error().top()), stop) << stop_at;
      EXPECT_EQ(seen, stop_at) << "nothing runs after the stop";
    }
  }
}

}  // namespace
}  // namespace orlo::analyzer::detector
