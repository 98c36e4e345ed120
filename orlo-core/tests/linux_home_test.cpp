// A home shaped like a Linux developer's, scanned through the service by the
// development-cache scan and by the rule scan: each tool's place is found once
// under its own row or rule, the cache aggregates take only what nobody else
// claims, and nothing of a macOS Library folder is looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analyzer/service.h"
#include "support.h"
#include "util/pathx.h"

namespace orlo::analyzer::service {
namespace {

using namespace orlo::testing;
using Strings = std::vector<std::string>;

// A fresh home and temp folder for one test. root has to stay the first member: home and tmp are
// initialized from it, and members are initialized in the order they are declared.
struct LinuxHome {
  TempDir root;
  std::string home = root / "home";
  std::string tmp = root / "tmp";

  std::string at(const std::string& rel) const { return pathx::join(home, rel); }

  // tmp is made explicitly because no file is put in it; the folders of the home come from the
  // file paths below. The list mixes places with an owner of their own, places nobody claims, such
  // as .cache/other-app, and a Library tree that repeats some of them in the macOS layout.
  LinuxHome() {
    make_dirs(tmp);
    for (const char* f : {
             ".npm/_cacache/index-v5/x",
             ".local/share/pnpm/store/v3/files/00/x",
             ".cache/yarn/v6/npm-left-pad/x",
             ".config/Code/Cache/Cache_Data/x",
             ".config/Code/CachedData/abc/x",
             ".config/Code/User/settings.json",
             ".cache/JetBrains/IntelliJIdea2024.3/caches/x",
             ".cache/Google/AndroidStudio2024.2/caches/x",
             ".cache/Homebrew/downloads/x",
             ".cache/fontconfig/x.cache-8",
             ".cache/chromium/Default/Cache/x",
             ".cache/pip/http-v2/x",
             ".cache/typescript/5.4/x",
             ".cache/go-build/aa/x",
             ".cache/thumbnails/large/x.png",
             ".cache/other-app/x",
             ".cache/pypoetry/virtualenvs/app-py3.11/x",
             ".docker/config.json",
             ".docker/buildx/instances/x",
             ".docker/desktop/vms/0/data/Docker.raw",
             ".xsession-errors",
             "code/app/package.json",
             "code/app/node_modules/left-pad/index.js",
             // A macOS Library folder: nobody's place here.
             "Library/Caches/Homebrew/x",
             "Library/Caches/com.example/x",
             "Library/Logs/x.log",
             "Library/Application Support/Code/Cache/x",
         }) {
      // The files are not empty, so each place has a size to report.
      write_file(at(f), std::string(64, 'x'));
    }
  }

  // Points the service at the fixture's home, and both temp settings at the fixture's own folder,
  // so that the scan's temp places do not depend on the machine running the test.
  OrloService service() const {
    auto env = platform::Environment::for_home(home);
    env.temp = tmp;
    env.temp_root = tmp;
    auto s = OrloService::create(std::move(env));
    if (!s.ok()) ADD_FAILURE() << s.error().full_text();
    return std::move(s).value();
  }
};

// Both tests apply this to their results; the first also applies it to the progress paths, which
// shows where the scan has looked even when nothing was found there.
bool in_library(const std::string& path, const std::string& home) {
  return pathx::starts_with(path, pathx::join(home, "Library"));
}

// Turns the report round, from rows with paths to paths with the rows that reclaim them, so that a
// path claimed twice shows up as a list of two names.
TEST(LinuxHome, DevelopmentCacheScanFindsEachPlaceOnceUnderItsRow) {
  LinuxHome fx;
  const OrloService service = fx.service();
  // Guards progress_paths, so the callback may be called from several threads at once.
  std::mutex mu;
  Strings progress_paths;
  const scan::dev_cache::ProgressCallback progress = [&](scan::dev_cache::DevelopmentCacheScanProgress p) {
    std::lock_guard<std::mutex> lock(mu);
    progress_paths.push_back(p.current_path);
  };
  // The cancel flag stays false, so the scan runs to its end.
  const auto no_cancel = std::make_shared<const std::atomic<bool>>(false);
  // The first two arguments are left empty, yet code/app/node_modules is expected below: the scan
  // has to find the project in the home without being pointed to it.
  auto report = service.development_cache_scan_with_roots_and_progress({}, {}, progress, no_cancel);
  ASSERT_TRUE(report.ok()) << report.error().full_text();

  // Who reclaims each path, and nothing twice.
  std::map<std::string, Strings> owners;
  for (const auto& item : report->items) {
    EXPECT_FALSE(in_library(item.path, fx.home)) << item.path;
    for (const auto& p : item.reclaim_paths) owners[p].push_back(item.name);
  }
  // Compares exact paths: .cache next to .cache/pip would pass here, and the User cache check
  // further down is what rules that out.
  for (const auto& [path, names] : owners) EXPECT_EQ(names.size(), 1u) << path;

  // Paths are relative to the home. The level of each one matters: .cache/JetBrains is claimed
  // whole, but under .cache/Google just the Android Studio folder is, as other programs may share
  // the parent. Docker's folder is split, with desktop in its own row and the remaining children
  // together in another. Places outside this list may still be reported.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".npm", "npm cache"},
      {".local/share/pnpm/store", "pnpm store"},
      {".cache/yarn", "Yarn cache"},
      {".config/Code/Cache", "VS Code cache"},
      {".config/Code/CachedData", "VS Code cached data"},
      {".cache/JetBrains", "JetBrains caches"},
      {".cache/Google/AndroidStudio2024.2", "Android Studio caches"},
      {".cache/Homebrew", "Homebrew cache"},
      {".cache/pip", "pip cache"},
      {".cache/typescript", "Language server cache"},
      {".cache/go-build", "Go build cache"},
      {".docker/desktop", "Docker Desktop data"},
      {".docker/config.json", "Docker CLI metadata"},
      {".docker/buildx", "Docker CLI metadata"},
      // The rest of the cache folder; the browsers' and the font cache are the rules'.
      {".cache/thumbnails", "User cache"},
      {".cache/other-app", "User cache"},
      {"code/app/node_modules", "node_modules"},
  };
  for (const auto& [rel, name] : expected) {
    const auto found = owners.find(fx.at(rel));
    // Stops the test on a missing path, because the next line reads through the iterator.
    ASSERT_NE(found, owners.end()) << rel;
    EXPECT_EQ(found->second, Strings{name}) << rel;
  }
  // The user cache aggregate is exactly the unclaimed children, never the folder.
  for (const auto& item : report->items) {
    // Of the twelve folders in .cache, two are left for the aggregate. The row shows .cache as its
    // path but reclaims just those children, so deleting by item.path instead of reclaim_paths
    // would take the claimed caches too. The paths are sorted because their order is not part of
    // what is checked.
    if (item.name == "User cache") {
      Strings got = item.reclaim_paths;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (Strings{fx.at(".cache/other-app"), fx.at(".cache/thumbnails")}));
      EXPECT_EQ(item.path, fx.at(".cache"));
    }
    // The loop would pass silently if this row or the User cache row were absent; the expected
    // list above has already required both.
    if (item.name == "Docker Desktop data") {
      EXPECT_EQ(item.safety_level, types::risk::SafetyLevel::Danger);
    }
  }
  // Without this, an empty progress list would make the loop after it pass with nothing checked.
  EXPECT_FALSE(progress_paths.empty());
  for (const auto& p : progress_paths) EXPECT_FALSE(in_library(p, fx.home)) << p;
}

// The same home through the rules: here each finding has a single path, so the owners are rule
// ids. The browser and font caches, which the other scan leaves to the rules, must appear now.
TEST(LinuxHome, RuleScanFindsEachPlaceOnceUnderItsRule) {
  LinuxHome fx;
  const OrloService service = fx.service();
  Strings titles;
  std::mutex titles_mu;  // progress comes from the scan's workers
  auto report = service.scan_with_progress_and_cancel(
      [&](const scan::ScanProgress& p) {
        const std::lock_guard lock(titles_mu);
        titles.push_back(p.current_path);
      },
      [] { return false; });
  ASSERT_TRUE(report.ok()) << report.error().full_text();

  std::map<std::string, Strings> owners;
  for (const auto& f : report->findings) {
    // A finding may come without a path; in this home each must have one before it is read below.
    ASSERT_TRUE(f.path.has_value());
    EXPECT_FALSE(in_library(*f.path, fx.home)) << *f.path;
    owners[*f.path].push_back(f.rule_id);
  }
  for (const auto& [path, rules] : owners) EXPECT_EQ(rules.size(), 1u) << path;
  // Two paths may share a rule, as the two VS Code folders do: they are separate findings with the
  // same rule id. What must not happen is two rules on one path.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".cache/pip", "python_pip_cache"},
      {".xsession-errors", "system_user_logs"},
      {".local/share/pnpm/store", "node_pnpm_store"},
      {".cache/go-build", "go_build_cache"},
      {".cache/Homebrew", "brew_cache"},
      {".config/Code/Cache", "ide_vscode_cache"},
      {".config/Code/CachedData", "ide_vscode_cache"},
      {".cache/JetBrains", "ide_jetbrains_cache"},
      {".cache/typescript", "ide_language_server_cache"},
      {".cache/chromium", "browser_cache"},
      {".cache/fontconfig", "font_cache"},
      {".cache/thumbnails", "system_cache"},
      {".cache/other-app", "system_cache"},
  };
  for (const auto& [rel, rule] : expected) {
    const auto found = owners.find(fx.at(rel));
    ASSERT_NE(found, owners.end()) << rel;
    EXPECT_EQ(found->second, Strings{rule}) << rel;
  }
  // Collects all that the catch-all rule took, so an extra child fails as well as a missing one.
  // Iterating the map gives the paths in sorted order, so no sort is needed before comparing.
  Strings cache_children;
  for (const auto& [path, rules] : owners) {
    if (std::find(rules.begin(), rules.end(), "system_cache") != rules.end()) cache_children.push_back(path);
  }
  EXPECT_EQ(cache_children, (Strings{fx.at(".cache/other-app"), fx.at(".cache/thumbnails")}));
  // Rules with no place here show no progress.
  EXPECT_FALSE(titles.empty());
  // In this scan current_path is compared with rule titles. The check above that titles is not
  // empty keeps these zero counts from passing on a scan that reported nothing.
  for (const char* title : {"Xcode DerivedData", "Time Machine Local Snapshots", "Spotlight Index Cache"}) {
    EXPECT_EQ(std::count(titles.begin(), titles.end(), title), 0) << title;
  }
}

}  // namespace
}  // namespace orlo::analyzer::service
