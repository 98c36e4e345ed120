/*
 * Pins the built-in rule catalogue by value, so a change to a rule's id, order, default, detect
 * data or places has to be matched by a change here. Two forms of the catalogue are checked:
 * named_rules gives rules with the places the catalogue names, macOS ones among them, while
 * builtin_rules gives them at their Linux places, optionally under explicit XDG folders. Tests
 * build a list, pick rules by id or collect ids with a predicate, and compare whole detect and
 * strategy values. Home folders are passed as plain strings and none is created on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "detector_fixtures.h"
#include "rules/catalogue.h"
#include "serial/codec.h"
#include "types/category.h"
#include "types/risk.h"
#include "types/rule.h"
#include "util/pathx.h"

namespace orlo::rules {
namespace {

using types::category::Category;
using types::risk::RiskLevel;
using types::rule::AppResidue;
using types::rule::DetectKind;
using types::rule::Duplicates;
using types::rule::NamedEntries;
using types::rule::Paths;
using types::rule::ProjectDirectories;
using types::rule::ReclaimStrategy;
using types::rule::Rule;
using types::rule::StaleFiles;
using Kind = ReclaimStrategy::Kind;

using orlo::testing::rule_by_id;

// Keeps the order of the input, so comparing the result with a list checks order as well as
// membership. The predicate is a plain function pointer, which means only lambdas without captures
// can be passed.
std::vector<std::string> ids_where(const std::vector<Rule>& rules, bool (*pred)(const Rule&)) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    if (pred(r)) out.push_back(r.id);
  }
  return out;
}

// The id list is exact and ordered: adding, removing or moving a rule fails here first. The order
// matters to other tests too, since one of them relies on app_residue_scan being last.
TEST(RulesCatalogue, HoldsTheThirtyFiveRulesInOrderAndIsRebuiltEqual) {
  const auto rules = builtin_rules("/Users/a");
  const std::vector<std::string> expected = {
      "python_pycache_dir",
      "python_pip_cache",
      "system_user_logs",
      "xcode_derived_data",
      "node_pnpm_store",
      "node_node_modules_project",
      "rust_target_dir",
      "go_pkg_mod",
      "go_build_cache",
      "go_binaries",
      "brew_cache",
      "docker_desktop_data",
      "java_maven_cache",
      "java_gradle_cache",
      "ai_huggingface_cache",
      "ai_ollama_models",
      "ai_lm_studio_models",
      "ide_vscode_cache",
      "ide_jetbrains_cache",
      "ide_language_server_cache",
      "build_dist_dir",
      "build_generic_cache_dir",
      "build_coverage_dir",
      "system_cache",
      "browser_cache",
      "mail_cache",
      "trash_empty",
      "downloads_scan",
      "time_machine_snapshots",
      "spotlight_index_cache",
      "localization_resources",
      "font_cache",
      "duplicate_files_scan",
      "old_files_scan",
      "app_residue_scan",
  };
  std::vector<std::string> ids;
  // A set drops repeats, so two rules sharing a title would leave 34 entries instead of 35. Titles
  // need this check of their own because the ordered comparison covers ids only.
  std::set<std::string> unique_ids, unique_titles;
  for (const auto& r : rules) {
    ids.push_back(r.id);
    unique_ids.insert(r.id);
    EXPECT_FALSE(r.title.empty()) << r.id;
    EXPECT_FALSE(r.description.empty()) << r.id;
    EXPECT_FALSE(r.delete_impact.empty()) << r.id;
    unique_titles.insert(r.title);
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(unique_ids.size(), 35u);
  EXPECT_EQ(unique_titles.size(), 35u);
  // A second build from the same home must compare equal field by field, so the result may not
  // depend on state left by an earlier call.
  EXPECT_EQ(builtin_rules("/Users/a"), rules);
}

TEST(RulesCatalogue, UsesEveryCategoryButPackageManager) {
  std::set<Category> used;
  for (const auto& r : builtin_rules("/Users/a")) used.insert(r.category);
  std::set<Category> expected;
  // The number of names stands for the number of enumerators, and the casts below rely on the
  // values running from 0 without gaps. A category added later therefore joins the expected set by
  // itself and fails the test until a rule uses it.
  const auto count = serial::EnumNames<Category>::names.size();
  for (std::size_t i = 0; i < count; ++i) expected.insert(static_cast<Category>(i));
  expected.erase(Category::PackageManager);
  EXPECT_EQ(used, expected);
}

TEST(RulesCatalogue, DefaultsAndSwitches) {
  const auto rules = builtin_rules("/Users/a");
  // A fresh catalogue has no overrides applied, so the effective switch must start out equal to
  // the default one. The registry later changes enabled alone and leaves enabled_by_default as the
  // reference.
  for (const auto& r : rules) EXPECT_EQ(r.enabled, r.enabled_by_default) << r.id;

  // Listed in catalogue order, because ids_where returns ids in that order and vectors compare
  // element by element.
  const std::vector<std::string> off = {
      "docker_desktop_data",
      "ai_ollama_models",
      "ai_lm_studio_models",
      "mail_cache",
      "time_machine_snapshots",
      "spotlight_index_cache",
      "localization_resources",
      "duplicate_files_scan",
      "old_files_scan",
      "app_residue_scan",
  };
  EXPECT_EQ(ids_where(rules, [](const Rule& r) { return !r.enabled_by_default; }), off);
  // Display-only findings still come from a rule that runs by default.
  EXPECT_TRUE(rule_by_id(rules, "downloads_scan").enabled_by_default);
  // The implication runs one way: a Dangerous rule must be off by default, but a rule that is off
  // need not be Dangerous. For example, old_files_scan is off with risk Caution.
  for (const auto& r : rules) {
    if (r.risk == RiskLevel::Dangerous) {
      EXPECT_FALSE(r.enabled_by_default) << r.id;
    }
  }

  // Recursive-name rules stop at a match, except the localization search; go_build_cache carries the flag unused.
  const std::vector<std::string> stopping = {
      "python_pycache_dir",
      "node_node_modules_project",
      "rust_target_dir",
      "go_pkg_mod",
      "go_build_cache",
      "go_binaries",
      "build_dist_dir",
      "build_generic_cache_dir",
      "build_coverage_dir",
  };
  EXPECT_EQ(ids_where(rules, [](const Rule& r) { return r.stop_at_match; }), stopping);
}

// What the registry's validation asks of every rule, and the path form the
// detectors expect.
TEST(RulesCatalogue, EveryRuleHasSomethingToLookAt) {
  // Uses the catalogue as named, since a rule without a Linux place would have an empty list in
  // builtin_rules and fail the check for places.
  for (const auto& r : named_rules("/Users/a")) {
    // Starts empty for each rule and is filled by the one branch that matches its detect kind. A
    // kind that no branch handles leaves it empty and fails below, so a new kind cannot slip
    // through unchecked.
    std::vector<std::string> places;
    if (const auto* p = std::get_if<Paths>(&r.detect)) places = p->paths;
    if (const auto* n = std::get_if<NamedEntries>(&r.detect)) places = n->roots;
    if (const auto* s = std::get_if<StaleFiles>(&r.detect)) places = s->roots;
    if (const auto* d = std::get_if<Duplicates>(&r.detect)) places = d->roots;
    if (const auto* a = std::get_if<AppResidue>(&r.detect)) places = a->library_dirs;
    if (const auto* p = std::get_if<ProjectDirectories>(&r.detect)) {
      // Empty roots: the registry fills in the project roots.
      EXPECT_TRUE(p->roots.empty()) << r.id;
      EXPECT_FALSE(p->targets.empty()) << r.id;
      EXPECT_FALSE(p->project_markers.empty()) << r.id;
      // Skips the check for places, which would reject the empty roots that are required of this
      // kind.
      continue;
    }
    EXPECT_FALSE(places.empty()) << r.id;
    for (const auto& place : places) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // "~/Downloads" and "/Applications" pass, while "Library/Caches" and a bare "~" fail.
      EXPECT_TRUE(place.rfind("~/", 0) == 0 || place.rfind("/", 0) == 0) << r.id << ": " << place;
      // Catalogue places are written without a trailing slash, the same form that the registry's
      // normalisation gives to configured ones. The root folder "/" alone would not pass here
      // either.
      EXPECT_NE(place.back(), '/') << r.id << ": " << place;
    }
  }
}

TEST(RulesCatalogue, OnlyOneRuleRunsACommand) {
  const auto rules = builtin_rules("/Users/a");
  for (const auto& r : rules) {
    // Every other kind must carry a default, empty command, so a command left behind on a rule
    // that moves or deletes files is caught even though its kind does not call for one.
    if (r.reclaim_strategy.kind != Kind::ExternalCommand) {
      EXPECT_EQ(r.reclaim_strategy.command, types::rule::ExternalCommand{}) << r.id;
    }
  }
  EXPECT_EQ(ids_where(rules, [](const Rule& r) { return r.reclaim_strategy.kind == Kind::ExternalCommand; }),
            std::vector<std::string>{"time_machine_snapshots"});
}

// Leaves the command at its default value. That matters because strategies are compared whole,
// command included.
ReclaimStrategy plain(Kind k) {
  ReclaimStrategy s;
  s.kind = k;
  return s;
}

TEST(RulesCatalogue, RulesWithUnusualData) {
  ReclaimStrategy tmutil = plain(Kind::ExternalCommand);
  // The program name and its arguments are separate values, so the expected command is an argument
  // list and not one line of shell text.
  tmutil.command = {"tmutil", {"deletelocalsnapshots", "/"}};
  const std::vector<std::string> markers = {
      "package.json", "Cargo.toml", "pyproject.toml", "go.mod", "pom.xml", "build.gradle", ".git"};
  const std::vector<std::string> home_roots = {"~/Documents", "~/Desktop", "~/Downloads"};
  // Where installed dependencies live: the build-output rules never look inside.
  const std::vector<std::string> dependencies = {
      "node_modules", ".venv", "venv", "site-packages", "dist-packages", "vendor", "target"};
  // Takes the list by value and returns the extended copy. The shared dependencies list stays as
  // it is for build_dist_dir and build_coverage_dir, which expect it without the extra name.
  const auto with = [](std::vector<std::string> names, std::string name) {
    names.push_back(std::move(name));
    return names;
  };
  // The detect member is the whole variant, so a case fails if the rule has another detect kind as
  // well as when a single field differs.
  struct Case {
    std::string id;
    DetectKind detect;
    ReclaimStrategy strategy;
    RiskLevel risk;
  };
  // Detect values are written by position. For ProjectDirectories the order is depth, targets,
  // roots, excludes and markers, so the empty third list is the roots, which the catalogue leaves
  // open. List order counts in the comparison: build_generic_cache_dir needs "DerivedData" after
  // the shared dependency names.
  const std::vector<Case> cases = {
      {"time_machine_snapshots",
       Paths{{"/.MobileBackups", "/System/Volumes/Data/.MobileBackups"}},
       tmutil,
       RiskLevel::Caution},
      {"build_generic_cache_dir",
       ProjectDirectories{8, {".cache", "tmp", "logs"}, {}, with(dependencies, "DerivedData"), markers},
       plain(Kind::MoveToTrash),
       RiskLevel::Safe},
      {"build_dist_dir",
       ProjectDirectories{8, {"dist", "build"}, {}, dependencies, markers},
       plain(Kind::MoveToTrash),
       RiskLevel::Safe},
      {"build_coverage_dir",
       ProjectDirectories{8, {"coverage"}, {}, dependencies, markers},
       plain(Kind::MoveToTrash),
       RiskLevel::Safe},
      {"go_pkg_mod",
       ProjectDirectories{10, {"pkg/mod", "go/pkg/mod"}, {}, {"vendor"}, {"go.mod", ".git"}},
       plain(Kind::MoveToTrash),
       RiskLevel::Safe},
      {"old_files_scan",
       StaleFiles{1048576, std::nullopt, home_roots, {}, 15552000},
       plain(Kind::DisplayOnly),
       RiskLevel::Caution},
      {"duplicate_files_scan",
       Duplicates{std::nullopt, home_roots, {}, 1048576},
       plain(Kind::DisplayOnly),
       RiskLevel::Caution},
      {"downloads_scan", Paths{{"~/Downloads"}}, plain(Kind::DisplayOnly), RiskLevel::Caution},
      {"java_gradle_cache",
       Paths{{"~/.gradle/caches", "~/.gradle/wrapper/dists"}},
       plain(Kind::DeleteDirectoryContents),
       RiskLevel::Safe},
      {"mail_cache",
       Paths{{"~/Library/Mail/V*/MailData/Envelope Index",
              "~/Library/Containers/com.apple.mail/Data/Library/Caches",
              "~/Library/Mail/V*/MailData/AvailableFeeds"}},
       plain(Kind::MoveToTrash),
       RiskLevel::Caution},
  };
  // The named form is needed because the expected values include macOS places. With Linux places,
  // mail_cache and time_machine_snapshots would hold no paths at all.
  const auto rules = named_rules("/Users/a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Rule& r = rule_by_id(rules, c.id);
    EXPECT_EQ(r.detect, c.detect);
    EXPECT_EQ(r.reclaim_strategy, c.strategy);
    EXPECT_EQ(r.risk, c.risk);
  }
  // The shared marker list is also exposed by a function of its own, which must return the same
  // names in the same order as the rules above carry.
  EXPECT_EQ(project_markers(), markers);
}

TEST(RulesCatalogue, LocalizationKeepsEnglishAndChinese) {
  // Held in a local variable because n below refers into this list and must not outlive it.
  const auto rules = named_rules("/Users/a");
  const auto& n = std::get<NamedEntries>(rule_by_id(rules, "localization_resources").detect);
  EXPECT_EQ(n.max_depth, 8u);
  EXPECT_EQ(n.roots, (std::vector<std::string>{"/Applications", "~/Applications", "~/Library"}));
  // Stops the test on a wrong size, since front() and back() have no defined result on an empty
  // list. The count and the two ends pin the list without spelling out each of its 34 names.
  ASSERT_EQ(n.targets.size(), 34u);
  EXPECT_EQ(n.targets.front(), "ar.lproj");
  EXPECT_EQ(n.targets.back(), "vi.lproj");
  EXPECT_EQ(n.exclude,
            (std::vector<std::string>{"en.lproj",
                                      "en-US.lproj",
                                      "en-GB.lproj",
                                      "Base.lproj",
                                      "zh-Hans.lproj",
                                      "zh_CN.lproj",
                                      "zh-Hant.lproj",
                                      "zh_TW.lproj",
                                      "Frameworks",
                                      "Xcode.app"}));
  // A kept language may never also be a target.
  for (const auto& t : n.targets) {
    // Targets and excludes are compared as exact strings, so "en.lproj" in both lists would fail
    // here, while spellings that differ in any character count as different names.
    EXPECT_EQ(std::count(n.exclude.begin(), n.exclude.end(), t), 0) << t;
  }
  // Together with the size check above, 34 distinct values prove that no target is listed twice.
  EXPECT_EQ(std::set<std::string>(n.targets.begin(), n.targets.end()).size(), 34u);
}

TEST(RulesCatalogue, AppResidueFoldersComeFromTheHome) {
  const std::vector<std::string> suffixes = {
      "/Library/Preferences",
      "/Library/Caches",
      "/Library/Application Support",
      "/Library/Containers",
      "/Library/Saved Application State",
      "/Library/Group Containers",
  };
  // home is the folder as passed in, possibly with bytes that are not valid UTF-8; home_text is
  // how it must appear inside the rule.
  struct Case {
    std::string home;
    std::string home_text;
  };
  // In the last case the byte FF is not valid UTF-8 and becomes EF BF BD, the replacement
  // character U+FFFD. The literals are split before the "c" because it is a hex digit: written
  // together, "\xffc" would be read as one longer escape.
  const std::vector<Case> cases = {
      {"/Users/a", "/Users/a"},
      {"/", "/"},  // appended as text: "//Library/Preferences"
      {"/home/b\xff"
       "c",
       "/home/b\xEF\xBF\xBD"
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home_text);
    std::vector<std::string> library;
    for (const auto& s : suffixes) library.push_back(c.home_text + s);
    // The system-wide application folder comes first and the one in the home second; both the
    // order and the text form of the home are part of the comparison.
    const AppResidue expected{std::nullopt, library, {"/Applications", c.home_text + "/Applications"}};
    const auto rules = named_rules(c.home);
    EXPECT_EQ(std::get<AppResidue>(rule_by_id(rules, "app_residue_scan").detect), expected);
    // The single rule built on its own must agree with the one found in the catalogue for the same
    // home.
    EXPECT_EQ(std::get<AppResidue>(app_residue_rule(c.home).detect), expected);
  }
  // Spells the doubled slash out as a literal, so this result is also checked without the
  // concatenation used to build the expected list.
  EXPECT_EQ(std::get<AppResidue>(app_residue_rule("/").detect).library_dirs.front(), "//Library/Preferences");

  // No other rule depends on the home folder.
  auto a = named_rules("/Users/a");
  auto b = named_rules("/home/other");
  // Removes app_residue_scan, which is last in the catalogue and does differ between the two
  // homes. If a rule were added after it, this would drop the wrong one and the comparison would
  // fail.
  a.pop_back();
  b.pop_back();
  EXPECT_EQ(a, b);
}

// The rules on Linux: each named place at its Linux places, in order, once
// each; rules that name macOS places only are not placed and hold none.
// A rule that runs here says what it reads here: none of its texts names the
// Mac or its folders.
TEST(RulesCatalogue, RulesThatRunHereNameNoMacPlace) {
  for (const Rule& r : builtin_rules("/home/u")) {
    // Rules without a Linux place are left out, because the demand on the wording concerns only
    // those that can run here.
    if (!r.placed) continue;
    for (const std::string* text : {&r.title, &r.description, &r.delete_impact}) {
      // The search is case-sensitive, and the slash in "Library/" keeps the ordinary word
      // "library" from counting as a folder name.
      for (const char* mac : {"macOS", "Library/", "Finder"}) {
        EXPECT_EQ(text->find(mac), std::string::npos) << r.id << ": " << *text;
      }
    }
  }
}

TEST(RulesCatalogue, PlacesOnLinux) {
  struct Case {
    std::string id;
    std::vector<std::string> paths;  // "{cache}" etc. for the XDG folders used below
  };
  // Where both an XDG folder and a fixed place under the home apply, both are expected. With the
  // cache folder at /x/cache, go_build_cache gives "/x/cache/go-build" and then
  // "~/.cache/go-build".
  const std::vector<Case> cases = {
      {"python_pip_cache", {"/x/cache/pip"}},
      {"system_user_logs", {"~/.xsession-errors", "/x/data/xorg/*.log"}},
      {"node_pnpm_store", {"~/.pnpm-store", "/x/data/pnpm/store"}},
      {"go_build_cache", {"/x/cache/go-build", "~/.cache/go-build"}},
      {"brew_cache", {"/x/cache/Homebrew"}},
      {"docker_desktop_data", {"~/.docker/desktop", "~/.docker/*"}},
      {"ai_huggingface_cache", {"~/.cache/huggingface", "/x/cache/huggingface"}},
      {"ide_vscode_cache", {"/x/config/Code/Cache", "/x/config/Code/CachedData", "~/.config/Code/Cache"}},
      {"ide_jetbrains_cache", {"/x/cache/JetBrains", "~/.cache/JetBrains"}},
      {"ide_language_server_cache", {"/x/cache/typescript", "/x/cache/rust-analyzer", "~/.cache/rust-analyzer"}},
      {"system_cache", {"/x/cache/*"}},
      {"browser_cache",
       {"/x/cache/google-chrome",
        "/x/cache/chromium",
        "/x/cache/microsoft-edge",
        "/x/cache/mozilla/firefox",
        "/x/cache/BraveSoftware"}},
      {"trash_empty", {"/x/data/Trash"}},
      {"font_cache", {"/x/cache/fontconfig"}},
      {"downloads_scan", {"~/Downloads"}},
      {"java_maven_cache", {"~/.m2/repository"}},
  };
  // The folders are, in order, cache, config, data and state. They lie outside the home on
  // purpose: a place that ignored them and used the home default would show up as a wrong path.
  platform::XdgDirs xdg{"/x/cache", "/x/config", "/x/data", "/x/state"};
  const auto rules = builtin_rules("/home/u", xdg);
  for (const auto& c : cases) {
    const Rule& r = rule_by_id(rules, c.id);
    EXPECT_TRUE(r.placed) << c.id;
    EXPECT_EQ(std::get<Paths>(r.detect).paths, c.paths) << c.id;
  }
  // The user-cache aggregate leaves out every other place of the cache folder.
  const auto& claimed = std::get<Paths>(rule_by_id(rules, "system_cache").detect).claimed;
  for (const char* p : {"/x/cache/pip",
                        "/x/cache/Google/AndroidStudio*",
                        "/x/cache/mozilla/firefox",
                        "/x/cache/zed",
                        "/x/cache/yarn",
                        "/x/cache/pypoetry/virtualenvs",
                        "~/.cache/torch"}) {
    // A claimed place may be kept with its "~/" or with the home written out, and either form is
    // accepted. For "~/.cache/torch" the second search drops the first two characters and looks
    // for "/home/u/.cache/torch".
    const bool found =
        std::find(claimed.begin(), claimed.end(), p) != claimed.end() ||
        std::find(claimed.begin(), claimed.end(), pathx::join("/home/u", std::string(p).substr(2))) != claimed.end();
    EXPECT_TRUE(found) << p;
  }
  EXPECT_EQ(std::count(claimed.begin(), claimed.end(), "/x/cache/*"), 0);

  std::vector<std::string> unplaced;
  for (const auto& r : rules) {
    if (!r.placed) unplaced.push_back(r.id);
  }
  // Again in catalogue order. A rule that gains a Linux place has to leave this list and should
  // then get its expected paths in the table above.
  EXPECT_EQ(unplaced,
            (std::vector<std::string>{"xcode_derived_data",
                                      "mail_cache",
                                      "time_machine_snapshots",
                                      "spotlight_index_cache",
                                      "localization_resources",
                                      "app_residue_scan"}));
  // A rule without a place keeps its detect kind and only loses the list, so std::get still works
  // on it.
  EXPECT_TRUE(std::get<Paths>(rule_by_id(rules, "xcode_derived_data").detect).paths.empty());
  EXPECT_TRUE(std::get<NamedEntries>(rule_by_id(rules, "localization_resources").detect).roots.empty());
  // Project rules keep their empty roots (the scan roots) and stay placed.
  EXPECT_TRUE(rule_by_id(rules, "build_dist_dir").placed);

  // Defaults under the home folder: the macOS place and the Linux one are the same place, named once.
  const auto plain = builtin_rules("/home/u");
  // With the default cache folder the two entries expected earlier for this rule become one,
  // written in the "~" form.
  EXPECT_EQ(std::get<Paths>(rule_by_id(plain, "go_build_cache").detect).paths,
            std::vector<std::string>{"~/.cache/go-build"});
  EXPECT_EQ(std::get<Paths>(rule_by_id(plain, "ide_jetbrains_cache").detect).paths,
            std::vector<std::string>{"~/.cache/JetBrains"});
  EXPECT_EQ(std::get<Paths>(rule_by_id(plain, "trash_empty").detect).paths,
            std::vector<std::string>{"~/.local/share/Trash"});
}

}  // namespace
}  // namespace orlo::rules
