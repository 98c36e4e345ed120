/*
 * Follows rule settings on their way to a finished registry. RuleRegistry::from_config takes a
 * home folder and an AppConfig, reads the custom rules file if one is set, lets settings records
 * replace the file's, refuses unknown ids and resolves each rule's detect settings;
 * RuleRegistry::create checks and normalises a ready list. Failures come back as a Result, and
 * tests compare the exact message, so wording and order of checks are both part of the contract.
 * Most expected values are made by copying a known rule list and changing the one rule concerned,
 * which also shows that the other rules stay untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "detector_fixtures.h"
#include "rules/catalogue.h"
#include "rules/registry.h"
#include "rules/validate.h"
#include "support.h"
#include "types/config.h"
#include "types/rule.h"

namespace orlo::rules {
namespace {

using orlo::testing::TempDir;
using orlo::testing::write_file;
using types::config::AppConfig;
using types::config::RuleConfig;
using types::rule::AppResidue;
using types::rule::DetectKind;
using types::rule::Duplicates;
using types::rule::NamedEntries;
using types::rule::Paths;
using types::rule::ProjectDirectories;
using types::rule::Rule;
using types::rule::StaleFiles;
using Strings = std::vector<std::string>;

// Starts from the application defaults but sets the project roots and clears the custom rules
// file, so a build reads such a file only when a test names one.
AppConfig settings(Strings project_roots = {"~/"}) {
  AppConfig c = AppConfig::defaults();
  c.scan.project_roots = std::move(project_roots);
  c.scan.custom_rules_file.reset();
  return c;
}

// Adds a record for one id without checking that the id exists, which lets tests pass unknown ids
// through to the build.
AppConfig settings_with(const std::string& id, RuleConfig rule_config) {
  AppConfig c = settings();
  c.rules[id] = std::move(rule_config);
  return c;
}

using orlo::testing::rule_by_id;

// Gives a success a text of its own, so a build that should have failed shows up as "(built)" in
// the comparison instead of asking a successful result for its error.
std::string message_of(const Result<RuleRegistry>& r) { return r.ok() ? "(built)" : r.error().message(); }

// The catalogue as a registry shows it when nothing is overridden and the
// only project root is the home folder.
std::vector<Rule> expected_catalogue(const std::string& home) {
  std::vector<Rule> rules = builtin_rules(home);
  for (auto& r : rules) {
    // Only rules that search project folders take the home as root. Other kinds stay as the
    // catalogue has them, including the localization rule, whose roots are empty on Linux.
    if (auto* d = std::get_if<ProjectDirectories>(&r.detect)) d->roots = {home};
  }
  return rules;
}

TEST(RuleRegistryBuild, WithoutOverridesHoldsTheCatalogueWithTheProjectRoots) {
  TempDir home;
  auto reg = RuleRegistry::from_config(home.path(), settings());
  // Has to stop the test on failure, because the next lines read the value inside the result.
  ASSERT_TRUE(reg.ok()) << reg.error().full_text();
  const auto& rules = reg->rules();
  ASSERT_EQ(rules.size(), 35u);
  // Whole rules are compared, so this also shows that resolving and normalising leave catalogue
  // values unchanged when there is nothing to override.
  EXPECT_EQ(rules, expected_catalogue(home.path()));
  for (const auto& r : rules) EXPECT_EQ(r.enabled, r.enabled_by_default) << r.id;
}

TEST(RuleRegistryBuild, ProjectRootsAreResolvedAndNormalised) {
  TempDir home;
  const std::string h = home.path();
  // A leading "~" or "~/" becomes the home and trailing slashes go, so "~/code/" gives the home
  // plus "/code" and "/srv//" gives "/srv", while "///" shrinks to "/" and not to nothing.
  // "~user/x" is not expanded and counts as relative. One relative entry fails the whole list,
  // even after a good one such as "/ok".
  const struct {
    Strings configured;
    Strings roots;      // the roots every project rule gets
    const char* error;  // or nullptr
  } cases[] = {
      {{"~/"}, {h}, nullptr},
      {{"~"}, {h}, nullptr},
      {{"/"}, {"/"}, nullptr},
      {{"///"}, {"/"}, nullptr},
      {{"~/code/", "/srv//", "/with space/x"}, {h + "/code", "/srv", "/with space/x"}, nullptr},
      {{}, {}, "scan.project_roots must not be empty"},
      {{"/ok", "code"}, {}, "config path must be absolute: code"},
      {{"~user/x"}, {}, "config path must be absolute: ~user/x"},
  };
  for (const auto& c : cases) {
    auto reg = RuleRegistry::from_config(h, settings(c.configured));
    if (c.error) {
      EXPECT_EQ(message_of(reg), c.error) << ::testing::PrintToString(c.configured);
      // An expected failure has no rule list to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(reg.ok()) << reg.error().full_text();
    for (const auto& r : reg->rules()) {
      if (const auto* d = std::get_if<ProjectDirectories>(&r.detect)) {
        // Each project rule gets the full list in the configured order, not just the first root.
        EXPECT_EQ(d->roots, c.roots) << r.id;
      }
      // The project roots stand in only where a rule has no roots at all, and
      // never for a rule whose roots have no place here.
      if (const auto* d = std::get_if<NamedEntries>(&r.detect)) {
        EXPECT_NE(d->roots, c.roots) << r.id;
      }
    }
  }
}

TEST(RuleRegistryBuild, ResolvedPathsAreStoredAsText) {
  // The byte FF cannot occur in valid UTF-8, so it shows what happens to a folder name that is not
  // proper text.
  const std::string home = "/home/u\xFF";  // never touched on disk
  AppConfig c = settings({"~/p\xFE/"});
  c.rules["old_files_scan"].roots = Strings{"~/docs"};
  auto reg = RuleRegistry::from_config(home, c);
  ASSERT_TRUE(reg.ok()) << reg.error().full_text();
  const auto& rules = reg->rules();
  // "~/p" is joined to the home and the trailing slash dropped; then each bad byte, one from the
  // home and one from the root, turns into EF BF BD, the replacement character U+FFFD.
  EXPECT_EQ(std::get<ProjectDirectories>(rule_by_id(rules, "rust_target_dir").detect).roots,
            Strings{"/home/u\xEF\xBF\xBD/p\xEF\xBF\xBD"});
  // Roots from a rule's own override go through the same conversion as the general project roots.
  EXPECT_EQ(std::get<StaleFiles>(rule_by_id(rules, "old_files_scan").detect).roots,
            Strings{"/home/u\xEF\xBF\xBD/docs"});
  // Catalogue values keep their "~", their Linux places too.
  EXPECT_EQ(std::get<Paths>(rule_by_id(rules, "system_cache").detect).paths, Strings{"~/.cache/*"});
}

TEST(RuleRegistryOverrides, EnabledFollowsTheOverrideElseTheDefault) {
  TempDir home;
  // An empty optional still puts a record for the rule into the settings; it only leaves the
  // switch unset. The rule then keeps its default, so ai_ollama_models stays off and system_cache
  // stays on.
  const struct {
    const char* id;
    std::optional<bool> enabled;
    bool expected;
  } cases[] = {
      {"ai_ollama_models", true, true},
      {"ai_ollama_models", std::nullopt, false},
      {"system_cache", false, false},
      {"system_cache", std::nullopt, true},
      {"system_cache", true, true},
  };
  for (const auto& c : cases) {
    RuleConfig rc;
    rc.enabled = c.enabled;
    auto reg = RuleRegistry::from_config(home.path(), settings_with(c.id, rc));
    ASSERT_TRUE(reg.ok()) << reg.error().full_text();
    for (const auto& r : reg->rules()) {
      // Looks at the other rules as well, so an override that leaked to a neighbour would be
      // noticed.
      EXPECT_EQ(r.enabled, r.id == c.id ? c.expected : r.enabled_by_default) << c.id << " / " << r.id;
    }
  }
}

TEST(RuleRegistryOverrides, AnIdOutsideTheCatalogueFailsTheBuild) {
  TempDir home;
  // Ids are matched exactly: a change of case or a trailing blank makes an unknown id, and the
  // message repeats it as written, blank included.
  for (const char* id : {"no_such_rule", "System_Cache", "system_cache ", ""}) {
    EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), settings_with(id, {}))),
              std::string("unknown rule id in config: ") + id);
  }
  // One unknown id among known ones is enough.
  AppConfig c = settings();
  // This record is valid by itself, yet the build still ends with an error. An unknown id is not
  // skipped with the rest applied, so a misspelled rule cannot go unnoticed.
  c.rules["system_cache"].enabled = false;
  c.rules["zz_missing"] = {};
  EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), c)), "unknown rule id in config: zz_missing");
}

// Each case overrides one rule and says how its detect settings change
// compared with the registry built without overrides. Keys a kind ignores
// carry relative paths: they must be dropped unresolved, not fail.
TEST(RuleRegistryOverrides, EachKindTakesOnlyItsKeys) {
  TempDir home;
  const std::string h = home.path();
  // The baseline for each case: the same home and settings, only without a record for any rule.
  auto plain = RuleRegistry::from_config(h, settings());
  ASSERT_TRUE(plain.ok()) << plain.error().full_text();

  // Builds a RuleConfig from a function that sets fields, so each table row can state its override
  // in place and leave every other field unset.
  auto rc = [](std::function<void(RuleConfig&)> set) {
    RuleConfig r;
    set(r);
    return r;
  };
  const struct {
    const char* what;
    const char* id;
    RuleConfig config;
    // Edits the baseline's detect value into the expected one. An empty function says that the
    // override must have no effect on it.
    std::function<void(DetectKind&)> change;
  } cases[] = {
      // Paths
      {"paths replace",
       "system_cache",
       rc([](RuleConfig& r) {
         // Configured paths replace the catalogue's list instead of adding to it, and are resolved
         // like roots: "~/x/" becomes the home plus "/x".
         r.paths = Strings{"~/x/", "/y"};
       }),
       [&](DetectKind& d) {
         std::get<Paths>(d).paths = {h + "/x", "/y"};
       }},
      {"empty paths keep the catalogue's",
       "system_cache",
       rc([](RuleConfig& r) { r.paths = Strings{}; }),
       [](DetectKind&) {}},
      {"other keys are ignored by Paths",
       "system_cache",
       rc([](RuleConfig& r) {
         r.roots = Strings{"rel"};
         r.exclude = {"rel"};
         r.max_depth = 1;
         r.project_markers = Strings{"m"};
       }),
       [](DetectKind&) {}},
      // NamedEntries
      {"named roots replace",
       "localization_resources",
       rc([](RuleConfig& r) { r.roots = Strings{"~/code/"}; }),
       [&](DetectKind& d) { std::get<NamedEntries>(d).roots = {h + "/code"}; }},
      {"named empty lists act as absent",
       "localization_resources",
       rc([](RuleConfig& r) {
         r.roots = Strings{};
         r.exclude = {};
       }),
       [](DetectKind&) {}},
      {"named excludes are appended, depth replaced",
       "localization_resources",
       rc([](RuleConfig& r) {
         // Excludes are added after the catalogue's own, whereas roots and depth replace what was
         // there. A user can therefore widen what is left out but cannot drop a built-in exclude
         // this way.
         r.exclude = {"~/skip/", "/abs"};
         r.max_depth = 2;
       }),
       [&](DetectKind& d) {
         auto& n = std::get<NamedEntries>(d);
         n.exclude.push_back(h + "/skip");
         n.exclude.push_back("/abs");
         n.max_depth = 2;
       }},
      {"paths and markers are ignored by NamedEntries",
       "localization_resources",
       rc([](RuleConfig& r) {
         r.paths = Strings{"rel"};
         r.project_markers = Strings{"m"};
       }),
       [](DetectKind&) {}},
      // ProjectDirectories
      {"project roots replace the defaults",
       "rust_target_dir",
       rc([](RuleConfig& r) { r.roots = Strings{"/srv/"}; }),
       [](DetectKind& d) { std::get<ProjectDirectories>(d).roots = {"/srv"}; }},
      {"project empty lists act as absent",
       "rust_target_dir",
       rc([](RuleConfig& r) {
         r.roots = Strings{};
         r.exclude = {};
         r.project_markers = Strings{};
       }),
       [](DetectKind&) {}},
      {"markers replace, depth replaces",
       "rust_target_dir",
       rc([](RuleConfig& r) {
         // Markers are names and not paths, so "rel" is accepted and kept as written. The same
         // text in roots or excludes would fail the build as a relative path.
         r.project_markers = Strings{"x.toml", "rel"};
         // Zero is a value in its own right and must reach the rule. Only an unset depth keeps the
         // catalogue's, so testing the number for truth would go wrong here.
         r.max_depth = 0;
       }),
       [](DetectKind& d) {
         auto& p = std::get<ProjectDirectories>(d);
         p.project_markers = {"x.toml", "rel"};
         p.max_depth = 0;
       }},
      {"excludes follow the catalogue's own",
       "go_pkg_mod",
       rc([](RuleConfig& r) { r.exclude = {"/a"}; }),
       [](DetectKind& d) {
         // The built-in "vendor" keeps its first place and stays a bare name. Only the configured
         // part of the list has to be absolute.
         std::get<ProjectDirectories>(d).exclude = {"vendor", "/a"};
       }},
      {"paths are ignored by ProjectDirectories",
       "rust_target_dir",
       rc([](RuleConfig& r) { r.paths = Strings{"rel"}; }),
       [](DetectKind&) {}},
      // StaleFiles
      {"stale roots, excludes, depth",
       "old_files_scan",
       rc([](RuleConfig& r) {
         // Roots, excludes and depth are taken together in one override, while the relative path
         // and the marker set beside them are ignored for this kind.
         r.roots = Strings{"~/Old"};
         r.exclude = {"~/Old/keep"};
         r.max_depth = 3;
         r.paths = Strings{"rel"};
         r.project_markers = Strings{"m"};
       }),
       [&](DetectKind& d) {
         auto& s = std::get<StaleFiles>(d);
         s.roots = {h + "/Old"};
         s.exclude = {h + "/Old/keep"};
         s.max_depth = 3;
       }},
      // Duplicates
      {"duplicate roots and excludes",
       "duplicate_files_scan",
       rc([](RuleConfig& r) {
         r.roots = Strings{"/data", "/more"};
         r.exclude = {"/data/tmp"};
       }),
       [](DetectKind& d) {
         // The catalogue has no excludes for this rule, so the appended list consists of the
         // configured entry alone.
         auto& s = std::get<Duplicates>(d);
         s.roots = {"/data", "/more"};
         s.exclude = {"/data/tmp"};
       }},
      // AppResidue
      {"residue roots replace both lists",
       "app_residue_scan",
       rc([](RuleConfig& r) {
         r.roots = Strings{"~/lib/", "/opt"};
         r.max_depth = 4;
       }),
       [&](DetectKind& d) {
         auto& a = std::get<AppResidue>(d);
         // This kind has two lists of folders but the settings offer only one key, so the same
         // resolved roots go into library_dirs and app_dirs. The default application folders are
         // gone afterwards.
         a.library_dirs = {h + "/lib", "/opt"};
         a.app_dirs = {h + "/lib", "/opt"};
         a.max_depth = 4;
       }},
      {"residue ignores the rest",
       "app_residue_scan",
       rc([](RuleConfig& r) {
         r.roots = Strings{};
         r.exclude = {"rel"};
         r.paths = Strings{"rel"};
         r.project_markers = Strings{"m"};
       }),
       [](DetectKind&) {}},
  };
  for (const auto& c : cases) {
    auto reg = RuleRegistry::from_config(h, settings_with(c.id, c.config));
    ASSERT_TRUE(reg.ok()) << c.what << ": " << reg.error().full_text();
    // A fresh copy for every case, so that one case's change does not carry over into the next.
    std::vector<Rule> expected = plain->rules();
    for (auto& r : expected) {
      if (r.id != c.id) continue;
      c.change(r.detect);
      // Roots given to a rule with no place here (the leftover rule on Linux) place it.
      if (c.config.roots && !c.config.roots->empty()) r.placed = true;
    }
    // Comparing all rules, and not just the overridden one, also catches an override that touches
    // a rule it does not name.
    EXPECT_EQ(reg->rules(), expected) << c.what;
  }
}

TEST(RuleRegistryOverrides, ConfiguredPathsMustBeAbsolute) {
  TempDir home;
  auto rc = [](std::function<void(RuleConfig&)> set) {
    RuleConfig r;
    set(r);
    return r;
  };
  const struct {
    const char* id;
    RuleConfig config;
    // The message names the offending entry and not the rule, so the rule id is added to the test
    // output separately.
    const char* named;  // the entry the message names
  } cases[] = {
      {"rust_target_dir", rc([](RuleConfig& r) { r.roots = Strings{"code"}; }), "code"},
      {"rust_target_dir", rc([](RuleConfig& r) { r.exclude = {"node_modules"}; }), "node_modules"},
      {"localization_resources",
       rc([](RuleConfig& r) {
         // The first entry is fine and the second is not, so the whole list is checked. "vendor"
         // is allowed as a built-in exclude but not as a configured one.
         r.exclude = {"/ok", "vendor"};
       }),
       "vendor"},
      {"system_cache", rc([](RuleConfig& r) { r.paths = Strings{"Library/Caches"}; }), "Library/Caches"},
      {"app_residue_scan", rc([](RuleConfig& r) { r.roots = Strings{"~other/lib"}; }), "~other/lib"},
      // Roots are resolved before excludes.
      {"old_files_scan",
       rc([](RuleConfig& r) {
         r.roots = Strings{"r"};
         r.exclude = {"e"};
       }),
       "r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), settings_with(c.id, c.config))),
              std::string("config path must be absolute: ") + c.named)
        << c.id;
  }
}

TEST(RuleRegistryOverrides, ApplyDetectConfigWithoutOverrideUsesTheDefaults) {
  const Rule project = target_rule();
  // A null config means that the settings have no record for the rule. The rule's own roots are
  // empty, so both default roots are taken, in order.
  auto d = apply_detect_config("/h", project, nullptr, {"/d1", "/d2"});
  ASSERT_TRUE(d.ok()) << d.error().full_text();
  EXPECT_EQ(std::get<ProjectDirectories>(*d).roots, (Strings{"/d1", "/d2"}));
  EXPECT_EQ(std::get<ProjectDirectories>(*d).max_depth, std::optional<std::size_t>(8));

  // Rules with roots of their own and the leftover rule never take the defaults.
  auto named = apply_detect_config("/h", localization_rule(), nullptr, {"/d1"});
  ASSERT_TRUE(named.ok());
  // Its roots are not empty, so "/d1" is not used and the detect value comes back exactly as the
  // rule had it.
  EXPECT_EQ(*named, localization_rule().detect);
  auto residue = apply_detect_config("/h", app_residue_rule("/h"), nullptr, {"/d1"});
  ASSERT_TRUE(residue.ok());
  // The result has to equal the rule's own folders, which shows that "/d1" went into neither of
  // its two lists.
  EXPECT_EQ(*residue, app_residue_rule("/h").detect);
}

TEST(RuleRegistryOverrides, RootAndExcludeListRules) {
  RuleConfig with_roots;
  // One record with a root and one with a list that is present but empty; together with a null
  // pointer these are the three states the lookup has to tell apart.
  with_roots.roots = Strings{"~/a"};
  RuleConfig empty_roots;
  empty_roots.roots = Strings{};
  // The first list that is not empty wins: configured roots, then the rule's own, then the
  // defaults. The configured "~/a" is resolved to "/h/a", while the rule's own "~/own" comes back
  // unresolved. An empty configured list behaves just like no record.
  const struct {
    const RuleConfig* config;
    Strings own;
    Strings expected;
  } cases[] = {
      {&with_roots, {"~/own"}, {"/h/a"}},
      {&empty_roots, {"~/own"}, {"~/own"}},
      {nullptr, {"~/own"}, {"~/own"}},
      {&empty_roots, {}, {"/def"}},
      {nullptr, {}, {"/def"}},
  };
  for (const auto& c : cases) {
    auto r = resolved_roots("/h", c.config, c.own, {"/def"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected) << ::testing::PrintToString(c.own);
  }

  // The first list is the rule's own and passes through unchanged, even "~/x" and the bare
  // "vendor". Of the second, "~/y" becomes "/h/y".
  auto ex = resolved_excludes("/h", {"vendor", "~/x"}, {"~/y", "/z"});
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(*ex, (Strings{"vendor", "~/x", "/h/y", "/z"}));
  auto bad = resolved_excludes("/h", {"vendor"}, {"node_modules"});
  // The same kind of bare name is refused when it comes from the configured list, so which
  // argument it is passed in decides the outcome.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "config path must be absolute: node_modules");
}

// A custom rules file in both formats: the file disables rust_target_dir and
// retargets it, and disables system_cache. The settings' record for
// rust_target_dir sets only the depth and replaces the file's record whole.
TEST(RuleRegistryCustomFile, SettingsRecordReplacesTheFileRecordWhole) {
  // Both contents describe the same records, so the checks in the loop apply to either format
  // unchanged.
  const struct {
    const char* name;
    const char* content;
  } files[] = {
      {"rules.toml",
       "[rules.rust_target_dir]\n"
       "enabled = false\n"
       "roots = [\"~/elsewhere\"]\n"
       "[rules.system_cache]\n"
       "enabled = false\n"},
      {"rules.yaml",
       "rules:\n"
       "  rust_target_dir:\n"
       "    enabled: false\n"
       "    roots:\n"
       "      - \"~/elsewhere\"\n"
       "  system_cache:\n"
       "    enabled: false\n"},
  };
  for (const auto& f : files) {
    TempDir home;
    const std::string h = home.path();
    write_file(home / f.name, f.content);
    AppConfig c = settings();
    // The setting has blanks in front and a line break at the end. They must be trimmed before "~"
    // is expanded, or the value would not start with it.
    c.scan.custom_rules_file = std::string("  ~/") + f.name + "\n";

    // First build: no records in the settings, so the file's records apply as they are.
    auto file_only = RuleRegistry::from_config(h, c);
    ASSERT_TRUE(file_only.ok()) << f.name << ": " << file_only.error().full_text();
    const Rule& target = rule_by_id(file_only->rules(), "rust_target_dir");
    EXPECT_FALSE(target.enabled) << f.name;
    EXPECT_EQ(std::get<ProjectDirectories>(target.detect).roots, Strings{h + "/elsewhere"}) << f.name;
    EXPECT_FALSE(rule_by_id(file_only->rules(), "system_cache").enabled) << f.name;

    // Adding this record with nothing but a depth is the only change between the two builds.
    c.rules["rust_target_dir"].max_depth = 3;
    auto both = RuleRegistry::from_config(h, c);
    ASSERT_TRUE(both.ok()) << f.name << ": " << both.error().full_text();
    const Rule& merged = rule_by_id(both->rules(), "rust_target_dir");
    // The file had switched the rule off, but its record no longer counts, so the rule returns to
    // its default, which is on.
    EXPECT_TRUE(merged.enabled) << f.name;
    const auto& d = std::get<ProjectDirectories>(merged.detect);
    // The file's "~/elsewhere" is gone as well and the general project root takes its place. A
    // merge field by field would have kept it.
    EXPECT_EQ(d.roots, Strings{h}) << f.name;
    EXPECT_EQ(d.max_depth, std::optional<std::size_t>(3)) << f.name;
    // The file's other records still hold.
    EXPECT_FALSE(rule_by_id(both->rules(), "system_cache").enabled) << f.name;
  }
}

TEST(RuleRegistryCustomFile, BlankSettingReadsNoFile) {
  TempDir home;
  // Any attempt to read would fail: none of these names a file.
  for (const char* setting : {"", " ", " \t\n ", "\xC2\xA0"}) {
    AppConfig c = settings();
    c.scan.custom_rules_file = setting;
    auto reg = RuleRegistry::from_config(home.path(), c);
    ASSERT_TRUE(reg.ok()) << ::testing::PrintToString(setting) << ": " << reg.error().full_text();
    // A blank setting gives the same rules as no setting at all.
    EXPECT_EQ(reg->rules(), expected_catalogue(home.path()));
  }
}

TEST(RuleRegistryCustomFile, LoaderErrorsEndTheBuild) {
  TempDir home;
  const std::string h = home.path();
  // Parses without trouble but names a rule the catalogue does not have, so the id check must
  // cover records from the file too.
  write_file(home / "unknown.toml", "[rules.not_a_rule]\n");
  // The list opened by the bracket is never closed, which makes the YAML invalid.
  write_file(home / "bad.yaml", "rules:\n  system_cache:\n    enabled: [1\n");
  // Messages give the resolved path, so "~/missing.toml" is reported under the home folder. A
  // relative setting is refused by the path rule and not reported as a read failure.
  const struct {
    const char* setting;
    std::string message;
  } cases[] = {
      {"~/missing.toml", "failed to read custom rules file: " + h + "/missing.toml"},
      {"rules.toml", "config path must be absolute: rules.toml"},
      {"~/bad.yaml", "failed to parse custom rules file as YAML: " + h + "/bad.yaml"},
      {"~/unknown.toml", "unknown rule id in config: not_a_rule"},
  };
  for (const auto& c : cases) {
    AppConfig conf = settings();
    conf.scan.custom_rules_file = c.setting;
    auto reg = RuleRegistry::from_config(h, conf);
    EXPECT_EQ(message_of(reg), c.message) << c.setting;
  }
  AppConfig conf = settings();
  conf.scan.custom_rules_file = "~/missing.toml";
  auto reg = RuleRegistry::from_config(h, conf);
  ASSERT_FALSE(reg.ok());
  // The outer message says what was being attempted; the system's reason is kept apart as its
  // cause. The pointer is checked first because the next line reads through it.
  ASSERT_NE(reg.error().cause(), nullptr);
  EXPECT_EQ(reg.error().cause()->text, "No such file or directory (os error 2)");
}

TEST(RuleRegistryBuild, TheFirstProblemInBuildOrderIsTheError) {
  TempDir home;
  // Four problems are set up at once: no project roots, an unknown id, a relative rule root and a
  // missing file. Each step below removes the one just reported, which brings the next into view.
  // The order is therefore file, ids, project roots, then the detect settings of single rules.
  AppConfig c = settings({});
  c.rules["nope"] = {};
  c.rules["rust_target_dir"].roots = Strings{"rel"};
  c.scan.custom_rules_file = "~/missing.toml";
  EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), c)),
            "failed to read custom rules file: " + home.path() + "/missing.toml");
  c.scan.custom_rules_file.reset();
  EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), c)), "unknown rule id in config: nope");
  c.rules.erase("nope");
  EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), c)), "scan.project_roots must not be empty");
  // With a usable project root in place, only the rule's own relative root is left to complain
  // about.
  c.scan.project_roots = {"~/"};
  EXPECT_EQ(message_of(RuleRegistry::from_config(home.path(), c)), "config path must be absolute: rel");
}

// Each case breaks one rule of a valid list and names the message.
TEST(RuleRegistryValidation, RejectsBrokenRulesWithTheirMessage) {
  // Returns a function that changes the rule with the given id. Both id and change are captured by
  // value, since the returned function is called only later, in the loop. An id that matches
  // nothing would leave the list valid.
  auto set = [](const char* id, std::function<void(Rule&)> f) {
    return [id, f](std::vector<Rule>& rules) {
      for (auto& r : rules) {
        if (r.id == id) f(r);
      }
    };
  };
  // The rules are checked one by one for blank id, then blank title, then duplicate id, and the
  // mixed cases fix that order. AppResidue needs library folders but may have no application
  // folders.
  const struct {
    const char* what;
    std::function<void(std::vector<Rule>&)> breakage;
    const char* message;  // nullptr: still valid
  } cases[] = {
      {"empty id", set("system_cache", [](Rule& r) { r.id = ""; }), "rule id must not be empty"},
      {"blank id", set("system_cache", [](Rule& r) { r.id = " \t"; }), "rule id must not be empty"},
      {"blank title",
       set("system_cache", [](Rule& r) { r.title = "  "; }),
       "rule title must not be empty for system_cache"},
      {"blank id before blank title",
       set("system_cache", [](Rule& r) { r.id = r.title = ""; }),
       "rule id must not be empty"},
      {"duplicate id",
       set("rust_target_dir", [](Rule& r) { r.id = "python_pycache_dir"; }),
       "duplicate rule id: python_pycache_dir"},
      {"title before duplicate",
       set("rust_target_dir",
           [](Rule& r) {
             // Two faults in one rule: the id is already taken and the title is blank. The title
             // is reported, and under the new id.
             r.id = "python_pycache_dir";
             r.title = "";
           }),
       "rule title must not be empty for python_pycache_dir"},
      {"Paths without paths",
       set("system_cache", [](Rule& r) { std::get<Paths>(r.detect).paths.clear(); }),
       "rule system_cache must define at least one path"},
      {"NamedEntries without roots",
       set("localization_resources", [](Rule& r) { std::get<NamedEntries>(r.detect).roots.clear(); }),
       "rule localization_resources must define at least one root"},
      {"StaleFiles without roots",
       set("old_files_scan", [](Rule& r) { std::get<StaleFiles>(r.detect).roots.clear(); }),
       "rule old_files_scan must define at least one root"},
      {"Duplicates without roots",
       set("duplicate_files_scan", [](Rule& r) { std::get<Duplicates>(r.detect).roots.clear(); }),
       "rule duplicate_files_scan must define at least one root"},
      {"AppResidue without library dirs",
       set("app_residue_scan", [](Rule& r) { std::get<AppResidue>(r.detect).library_dirs.clear(); }),
       "rule app_residue_scan must define at least one library_dir"},
      {"AppResidue without app dirs",
       set("app_residue_scan", [](Rule& r) { std::get<AppResidue>(r.detect).app_dirs.clear(); }),
       nullptr},
      {"a rule with no place here holds none",
       set("localization_resources",
           [](Rule& r) {
             // Empty roots are accepted only because placed is switched off in the same step; the
             // case further up with the same empty roots fails without it.
             std::get<NamedEntries>(r.detect).roots.clear();
             r.placed = false;
           }),
       nullptr},
      {"a rule with no place here still holds no blank path",
       set("xcode_derived_data",
           [](Rule& r) {
             // Being unplaced excuses an empty list but not a blank entry inside a list.
             std::get<Paths>(r.detect).paths = {""};
             r.placed = false;
           }),
       "rule path must not be empty"},
      {"blank path",
       set("system_cache", [](Rule& r) { std::get<Paths>(r.detect).paths.push_back(" "); }),
       "rule path must not be empty"},
      {"blank named exclude",
       set("localization_resources", [](Rule& r) { std::get<NamedEntries>(r.detect).exclude.push_back(""); }),
       "rule path must not be empty"},
      {"blank project root",
       set("rust_target_dir", [](Rule& r) { std::get<ProjectDirectories>(r.detect).roots = {"\t"}; }),
       "rule path must not be empty"},
      {"blank app dir",
       set("app_residue_scan", [](Rule& r) { std::get<AppResidue>(r.detect).app_dirs.push_back(""); }),
       "rule path must not be empty"},
      {"targets and markers are not checked",
       set("rust_target_dir",
           [](Rule& r) {
             // Only path lists are checked for blank entries. Targets and markers hold names, so
             // blank ones pass.
             auto& d = std::get<ProjectDirectories>(r.detect);
             d.targets.push_back("");
             d.project_markers.push_back(" ");
           }),
       nullptr},
  };
  for (const auto& c : cases) {
    // The catalogue as named, where every rule has its places.
    std::vector<Rule> rules = named_rules("/h");
    // The list is built anew for each case, so the faults do not add up.
    c.breakage(rules);
    auto reg = RuleRegistry::create(rules);
    if (c.message) {
      EXPECT_EQ(message_of(reg), c.message) << c.what;
    } else {
      EXPECT_TRUE(reg.ok()) << c.what << ": " << message_of(reg);
    }
  }
}

TEST(RuleRegistryValidation, CreateStoresNormalisedLists) {
  std::vector<Rule> rules = builtin_rules("/h");
  for (auto& r : rules) {
    // The registry must hold the cleaned form, so "/a/" is read back as "/a" and "///" as "/".
    if (r.id == "system_cache") std::get<Paths>(r.detect).paths = {"/a/", "///"};
    // Only the slashes are removed; the "~" stays, because create is given no home folder to
    // expand it with.
    if (r.id == "old_files_scan") std::get<StaleFiles>(r.detect).exclude = {"~/x//"};
    // Covers the second list of this kind, so normalising library_dirs alone would not be enough.
    if (r.id == "app_residue_scan") std::get<AppResidue>(r.detect).app_dirs = {"/Apps/"};
  }
  auto reg = RuleRegistry::create(rules);
  ASSERT_TRUE(reg.ok()) << reg.error().full_text();
  EXPECT_EQ(std::get<Paths>(rule_by_id(reg->rules(), "system_cache").detect).paths, (Strings{"/a", "/"}));
  EXPECT_EQ(std::get<StaleFiles>(rule_by_id(reg->rules(), "old_files_scan").detect).exclude, Strings{"~/x"});
  EXPECT_EQ(std::get<AppResidue>(rule_by_id(reg->rules(), "app_residue_scan").detect).app_dirs, Strings{"/Apps"});
}

TEST(RuleRegistryValidation, NormalizePaths) {
  // Only trailing slashes are cut. Repeats stay, as do order and blanks around a path: " /x/ "
  // ends in a blank, so its slash is kept. Relative entries pass too, since being absolute is
  // asked of configured paths when they are resolved and not here.
  const struct {
    Strings in;
    Strings out;
  } cases[] = {
      {{"/a/", "/a///", "/a"}, {"/a", "/a", "/a"}},
      {{"/", "///"}, {"/", "/"}},
      {{"/a b/", " /x/ ", "rel/"}, {"/a b", " /x/ ", "rel"}},
      {{"~/"}, {"~"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // A copy, because the function changes the list it is given and reports only success or
    // failure.
    Strings list = c.in;
    ASSERT_TRUE(normalize_paths(list).ok());
    EXPECT_EQ(list, c.out);
  }
  // A blank entry fails the list even when a good one comes before it. The last value is the
  // ideographic space U+3000 in UTF-8, so white space beyond ASCII counts as blank here as well.
  for (Strings bad : {Strings{"/a", ""}, Strings{" \t\n"}, Strings{"\xE3\x80\x80"}}) {
    auto r = normalize_paths(bad);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(bad);
    EXPECT_EQ(r.error().message(), "rule path must not be empty");
  }
}

}  // namespace
}  // namespace orlo::rules
