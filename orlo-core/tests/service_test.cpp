/*
 * Drives the service as its callers do, over a real but temporary home folder: building it from
 * the settings file, resolving settings into a scan context, scanning, cleaning up and restoring.
 * Settings decide the rules and roots, a scan gives a report, a cleanup takes ids out of that
 * report and moves their paths into the restore area, and restoring works on the ids listed there.
 * Clocks are part of the environment handed to each service, so expiry and time limits are tested
 * without waiting. The last tests check that services, and threads sharing one service, do not
 * disturb each other.
 */
#include "analyzer/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/progress.h"
#include "config/settings.h"
#include "environment_support.h"
#include "fs/moves.h"
#include "scoped_env.h"
#include "support.h"
#include "trash/trash.h"
#include "trash_support.h"
#include "util/channel.h"
#include "util/pathx.h"

namespace orlo::analyzer::service {
namespace {

using namespace orlo::testing;
using types::config::AppConfig;
using types::scan::ScanReport;
using Category = types::category::DevelopmentCacheCategory;
using Strings = std::vector<std::string>;

// A fresh home and temporary folder, and an environment naming them,
// holding one path-rule cache, two Node projects and the npm cache.
struct Fixture {
  // Members are initialised in the order of declaration, and each path below is built from an
  // earlier one, so the order must stay. The folder object comes first and is therefore destroyed
  // last.
  TempDir root;
  std::string home = root / "home";
  std::string tmp = root / "tmp";
  std::string go_cache = pathx::join(home, ".cache/go-build");

  Fixture() {
    make_dirs(tmp);
    std::string bytes;
    // All 256 byte values are written, zero and line ends included, so a restore that changed any
    // byte would show when the content is compared.
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    write_file(pathx::join(go_cache, "aa/obj"), bytes);
    write_file(pathx::join(go_cache, "bb/deep/trim.txt"), "trim\n", 0600);
    write_file(pathx::join(home, "code/app/package.json"), "{}");
    write_file(pathx::join(home, "code/app/node_modules/lib/index.js"), std::string(30, 'j'));
    write_file(pathx::join(home, "other/web/package.json"), "{}");
    write_file(pathx::join(home, "other/web/node_modules/x.js"), std::string(20, 'x'));
    write_file(pathx::join(home, ".npm/_cacache/index"), std::string(100, 'n'));
  }

  // The temporary folder is replaced as well as the home, so that what the service puts there
  // lands inside the fixture's own tree.
  platform::Environment env() const {
    auto env = platform::Environment::for_home(home);
    env.temp = tmp;
    return env;
  }
  // ASSERT macros need a function returning void, so a failed build is recorded here with its full
  // text instead.
  OrloService service(platform::Environment with) const {
    auto s = OrloService::create(std::move(with));
    if (!s.ok()) ADD_FAILURE() << s.error().full_text();
    return std::move(s).value();
  }
  OrloService service() const { return service(env()); }
  // A service whose wall clock reads `*now` seconds, which the test moves on.
  OrloService service_at(const std::shared_ptr<std::atomic<std::uint64_t>>& now) const {
    // The lambda holds its own share of the counter, so the counter lives as long as any copy of
    // the clock. It is atomic because a service may read it from other threads.
    platform::Environment with = env();
    with.clocks.wall = [now] { return unix_time(now->load()); };
    return service(std::move(with));
  }
};

// Gives an empty string when the working directory cannot be read or does not fit the buffer.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The paths of the findings of one rule, sorted.
Strings paths_of(const ScanReport& report, const std::string& rule_id) {
  Strings out;
  for (const auto& f : report.findings) {
    if (f.rule_id == rule_id && f.path) out.push_back(*f.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Kept in the report's order, unlike the sorted path lists, so comparing two results also compares
// how the findings are ordered.
Strings ids_of(const ScanReport& report) {
  Strings out;
  for (const auto& f : report.findings) out.push_back(f.id);
  return out;
}

// Item paths inside `home` (the scan also looks at the machine's temporary folder).
Strings item_paths(const scan::dev_cache::DevelopmentCacheScanReport& report, const std::string& home) {
  Strings out;
  for (const auto& i : report.items) {
    if (pathx::starts_with(i.path, home)) out.push_back(i.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through the build's three starting points in turn: no settings file, an existing one, and a
// home taken from the process environment. The file must be absent at first, or the writing of the
// defaults would not be tested.
TEST(ServiceBuild, ForHomeWritesTheDefaultSettingsOnceAndBuildsTheCatalogue) {
  Fixture fx;
  const std::string file = config::config_file_path(fx.home);
  ASSERT_FALSE(exists(file));
  auto built = OrloService::for_home(fx.home);
  ASSERT_TRUE(built.ok()) << built.error().full_text();
  EXPECT_EQ(built->home(), fx.home);
  EXPECT_EQ(built->app_config(), AppConfig::defaults());
  // Pins the number of rules the default settings give; adding or removing a rule in the catalogue
  // means changing this number too.
  EXPECT_EQ(built->registry().rules().size(), 35u);
  auto stored = config::load_app_config(fx.home);
  ASSERT_TRUE(stored.ok()) << stored.error().full_text();
  EXPECT_EQ(*stored, AppConfig::defaults());

  // A present file is read, not replaced.
  AppConfig changed = AppConfig::defaults();
  changed.scan.parallelism = 3;
  ASSERT_TRUE(config::save_app_config(fx.home, changed, fs::steps::Steps{}).ok());
  // The raw text is kept because equal settings could still be written back in another layout;
  // comparing the text shows that the file was left alone.
  const std::string text = read_file(file);
  auto again = OrloService::for_home(fx.home);
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  EXPECT_EQ(again->app_config(), changed);
  EXPECT_EQ(read_file(file), text);

  // The process's home comes from HOME.
  const ScopedEnv home_var("HOME", fx.home);
  auto process = OrloService::create();
  ASSERT_TRUE(process.ok()) << process.error().full_text();
  EXPECT_EQ(process->home(), fx.home);
}

// The four files fail at different points: syntax, version, rule ids and the list of roots.
// Messages are compared whole, so the parser's own detail must stay out of message() for the first
// case.
TEST(ServiceBuild, SettingsAndRegistryErrorsEndTheBuild) {
  struct Case {
    std::string file;
    std::string message;
  };
  Fixture fx;
  const std::string file = config::config_file_path(fx.home);
  const std::vector<Case> cases = {
      {"version = [", "failed to parse config: " + file},
      {"version = 7\n", "unsupported config version 7 in " + file},
      {"version = 1\n[rules.no_such_rule]\nenabled = true\n", "unknown rule id in config: no_such_rule"},
      {"version = 1\n[scan]\nproject_roots = []\n", "scan.project_roots must not be empty"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same path, so a file left from the case before cannot affect the
    // next build.
    write_file(file, c.file);
    auto built = OrloService::for_home(fx.home);
    ASSERT_FALSE(built.ok()) << c.file;
    EXPECT_EQ(built.error().message(), c.message);
    EXPECT_EQ(read_file(file), c.file);  // never replaced by defaults
  }
}

TEST(ServiceContext, ResolvesTheSettingsIntoTheContext) {
  const std::string home = "/home/u";
  AppConfig config = AppConfig::defaults();
  // "~/" keeps its slash and "~" has none, giving "/home/u/" and "/home/u". The two name one
  // folder but stay separate entries, because roots are resolved one by one without removing
  // duplicates.
  config.scan.project_roots = {"~/", "~/code", "/srv/work", "~"};
  config.scan.exclude_paths = {"~/Applications", "/opt/skip"};
  // Patterns are matched as written and are not paths, so the one starting with "~/" must come
  // through unexpanded.
  config.scan.exclude_patterns = {"*.app", "~/keep-literal", "node_modules/**"};
  config.scan.parallelism = 3;
  auto context = default_scan_context(home, config);
  ASSERT_TRUE(context.ok()) << context.error().full_text();
  EXPECT_EQ(context->home, home);
  EXPECT_EQ(context->current_dir, cwd());
  EXPECT_EQ(context->roots, (Strings{"/home/u/", "/home/u/code", "/srv/work", "/home/u"}));
  // The configured excludes come first, in their order, followed by the folders kept out for
  // privacy, since no privacy key is allowed in these settings.
  EXPECT_EQ(context->exclude_paths,
            (Strings{"/home/u/Applications",
                     "/opt/skip",
                     "/home/u/Library",
                     "/home/u/Movies",
                     "/home/u/Music",
                     "/home/u/Pictures",
                     "/home/u/Desktop",
                     "/home/u/Documents",
                     "/home/u/Downloads"}));
  EXPECT_EQ(context->exclude_patterns, config.scan.exclude_patterns);
  EXPECT_EQ(context->parallelism, 3u);
  // The time limit of 300 seconds is set by the context and does not come from a value this test
  // chose. The development cache tests below rely on the same number.
  EXPECT_EQ(context->timeout, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(300)));

  // A parallelism of 0 is raised to 1, so that a scan has at least one worker; 1 and 7 pass
  // unchanged.
  for (const auto& [set, want] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}, {7, 7}}) {
    config.scan.parallelism = set;
    auto c = default_scan_context(home, config);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->parallelism, want) << "parallelism " << set;
  }
}

// Each case allows some keys and lists the folders that must still be excluded, in their fixed
// order. "media" frees two folders, Movies and Music, and the other keys free one each. Library
// has no key: even with all five allowed it stays excluded. Unknown, empty and repeated keys have
// no further effect.
TEST(ServiceContext, EachPrivacyKeyKeepsExactlyItsFoldersOut) {
  struct Case {
    Strings allowed;
    Strings excluded;  // after the configured excludes, "/h/" left out
  };
  const Strings all = {"Library", "Movies", "Music", "Pictures", "Desktop", "Documents", "Downloads"};
  const std::vector<Case> cases = {
      {{}, all},
      {{"media"}, {"Library", "Pictures", "Desktop", "Documents", "Downloads"}},
      {{"photos"}, {"Library", "Movies", "Music", "Desktop", "Documents", "Downloads"}},
      {{"desktop"}, {"Library", "Movies", "Music", "Pictures", "Documents", "Downloads"}},
      {{"documents"}, {"Library", "Movies", "Music", "Pictures", "Desktop", "Downloads"}},
      {{"downloads"}, {"Library", "Movies", "Music", "Pictures", "Desktop", "Documents"}},
      // Keys compare exactly: the capitalised entry is not "documents".
      {{"media", "Documents"}, {"Library", "Pictures", "Desktop", "Documents", "Downloads"}},
      {{"Media", "photo", "desktop ", "documentss", "", "icloud"}, all},
      {{"downloads", "documents", "desktop", "photos", "media", "media"}, {"Library"}},
  };
  AppConfig config = AppConfig::defaults();
  config.scan.exclude_paths = {"/x"};
  for (const auto& c : cases) {
    config.scan.allowed_privacy_scoped_dirs = c.allowed;
    auto context = default_scan_context("/h", config);
    ASSERT_TRUE(context.ok());
    // The configured exclude leads the expected list, so the test also fails if the privacy
    // folders are put before it or replace it.
    Strings want = {"/x"};
    for (const auto& name : c.excluded) want.push_back("/h/" + name);
    EXPECT_EQ(context->exclude_paths, want) << ::testing::PrintToString(c.allowed);
  }
}

// Resolving stops at the first path that is not absolute after expansion, and the message names
// it. In the second case "~user/x" is reported and "later" is not, although both are relative.
// "~user" is not expanded, so it counts as relative too.
TEST(ServiceContext, RelativeConfiguredPathFails) {
  struct Case {
    Strings roots;
    Strings excludes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"code"}, {}, "config path must be absolute: code"},
      {{"/ok", "~user/x", "later"}, {}, "config path must be absolute: ~user/x"},
      {{"/ok"}, {"/fine", "skip/me"}, "config path must be absolute: skip/me"},
      {{"rel"}, {"also-rel"}, "config path must be absolute: rel"},  // the roots are resolved first
  };
  for (const auto& c : cases) {
    AppConfig config = AppConfig::defaults();
    config.scan.project_roots = c.roots;
    config.scan.exclude_paths = c.excludes;
    auto context = default_scan_context("/h", config);
    ASSERT_FALSE(context.ok()) << c.message;
    EXPECT_EQ(context.error().message(), c.message);
  }
}

// Roots of a request follow the rules of the configured ones, and duplicates stay: "/abs" given
// twice comes back twice. A byte that is not valid UTF-8 becomes the replacement character, EF BF
// BD in UTF-8, both in a resolved path and in an error message.
TEST(ServiceRequestRoots, ExpandsAndChecksEachRootKeepingOrderAndLength) {
  struct Case {
    Strings roots;
    std::optional<Strings> resolved;  // none: fails
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, Strings{}, ""},
      {{"~/code", "/abs", "~", "~/", "/abs"}, Strings{"/h/code", "/abs", "/h", "/h/", "/abs"}, ""},
      {{"/bad/\xff-name"}, Strings{"/bad/\xEF\xBF\xBD-name"}, ""},
      {{"/ok", "rel/dir", "/never"}, std::nullopt, "config path must be absolute: rel/dir"},
      {{"\xffrel"}, std::nullopt, "config path must be absolute: \xEF\xBF\xBDrel"},
      {{"~other"}, std::nullopt, "config path must be absolute: ~other"},
  };
  for (const auto& c : cases) {
    auto got = resolve_request_roots(c.roots, "/h");
    const std::string label = ::testing::PrintToString(c.roots);
    // An empty list and no list mean different things here: the first expects success with no
    // roots, the second expects a failure.
    if (c.resolved) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().full_text();
      EXPECT_EQ(*got, *c.resolved) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().message(), c.message) << label;
    }
  }
}

// After an update the settings in memory, the file and the rules must all agree. The rules are
// compared with a registry built separately from the same settings, so a service that changed its
// settings but kept its old rules would fail.
TEST(ServiceSettings, AValidChangeReplacesSettingsAndRulesAndIsSaved) {
  Fixture fx;
  OrloService service = fx.service();
  const OrloService before_update = service;  // a copy shares nothing
  AppConfig next = service.app_config();
  next.scan.parallelism = 2;
  next.scan.project_roots = {"~/code"};
  next.rules["go_build_cache"].enabled = false;
  auto updated = service.update_app_config(next);
  ASSERT_TRUE(updated.ok()) << updated.error().full_text();
  EXPECT_EQ(service.app_config(), next);
  auto stored = config::load_app_config(fx.home);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, next);
  auto rebuilt = rules::RuleRegistry::from_config(fx.home, next);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(service.registry().rules(), rebuilt->rules());

  EXPECT_EQ(before_update.app_config(), AppConfig::defaults());
  auto original = rules::RuleRegistry::from_config(fx.home, AppConfig::defaults());
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(before_update.registry().rules(), original->rules());

  // The new rules are what the next scan runs: the cache rule is off, and
  // only the new project root is searched.
  auto report = service.scan();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_TRUE(paths_of(*report, "go_build_cache").empty());
  // The project under "other" lies outside the new root and drops out. The rule's roots were fixed
  // when the registry was rebuilt, so this also shows that the scan uses the new registry.
  EXPECT_EQ(paths_of(*report, "node_node_modules_project"), Strings{fx.home + "/code/app/node_modules"});
  // The copy taken before the update still runs the old rules and finds the cache that the updated
  // service now skips.
  auto old_report = before_update.scan();
  ASSERT_TRUE(old_report.ok());
  EXPECT_EQ(paths_of(*old_report, "go_build_cache"), Strings{fx.go_cache});
}

// Each case breaks the settings in one way and expects the file, the settings in memory and the
// rules to be as before. This holds only if the change is fully checked before the save, and the
// save comes before the swap in memory.
TEST(ServiceSettings, AChangeThatWouldNotLoadIsNeverStored) {
  struct Case {
    std::string label;
    std::function<void(AppConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown rule",
       [](AppConfig& c) { c.rules["no_such_rule"].enabled = true; },
       "unknown rule id in config: no_such_rule"},
      {"no project root", [](AppConfig& c) { c.scan.project_roots.clear(); }, "scan.project_roots must not be empty"},
      {"relative project root",
       [](AppConfig& c) {
         c.scan.project_roots = {"/ok", "code"};
       },
       "config path must be absolute: code"},
  };
  Fixture fx;
  OrloService service = fx.service();
  AppConfig current = service.app_config();
  current.scan.parallelism = 2;
  // A valid change is saved first, so that the state to be kept differs from the defaults; an
  // update that fell back to the defaults on failure would be noticed.
  ASSERT_TRUE(service.update_app_config(current).ok());
  const std::string file = config::config_file_path(fx.home);
  const std::string text = read_file(file);
  const auto rules = service.registry().rules();
  for (const auto& c : cases) {
    AppConfig next = current;
    next.scan.parallelism = 5;  // a change the file would show
    c.change(next);
    auto updated = service.update_app_config(next);
    ASSERT_FALSE(updated.ok()) << c.label;
    EXPECT_EQ(updated.error().message(), c.message) << c.label;
    EXPECT_EQ(read_file(file), text) << c.label;
    EXPECT_EQ(service.app_config(), current) << c.label;
    EXPECT_EQ(service.registry().rules(), rules) << c.label;
  }

  // A save that fails changes nothing in memory either.
  ASSERT_TRUE(fs::moves::remove_tree(fs::steps::Steps{}, pathx::join(fx.home, ".van-tor")).ok());
  // A plain file now stands where the settings folder belongs, so creating the folder fails. The
  // settings themselves are valid, which makes the save the step that fails.
  write_file(pathx::join(fx.home, ".van-tor"), "not a folder");
  AppConfig next = current;
  next.scan.parallelism = 6;
  auto updated = service.update_app_config(next);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message(), "failed to create config directory: " + fx.home + "/.van-tor");
  EXPECT_EQ(service.app_config(), current);
}

// The report's root coverage follows the roots of the request, while the findings of the rules
// stay the same in each case. That holds even for an empty list, because the rules carry the roots
// they got when the registry was built.
TEST(ServiceScan, RequestRootsReplaceTheConfiguredOnes) {
  Fixture fx;
  const OrloService service = fx.service();
  struct Case {
    std::string label;
    std::function<Result<ScanReport>()> run;
    Strings roots;  // of the report's root coverage
  };
  std::atomic<int> records{0};
  // The callbacks of the progress cases add to one counter, which is atomic since the scan may
  // report from its worker threads.
  const std::vector<Case> cases = {
      {"configured roots", [&] { return service.scan(); }, {fx.home + "/"}},
      {"with roots",
       [&] {
         return service.scan_with_roots({"~/code", "~"});
       },
       {fx.home + "/code", fx.home}},
      {"with roots, absolute", [&] { return service.scan_with_roots({fx.home + "/other"}); }, {fx.home + "/other"}},
      {"an empty list means no roots", [&] { return service.scan_with_roots({}); }, {}},
      {"with progress",
       [&] {
         return service.scan_with_roots_and_progress_and_cancel(
             {"~/other", "~/code", "~/other"}, [&](const scan::ScanProgress&) { ++records; }, [] { return false; });
       },
       {fx.home + "/other", fx.home + "/code", fx.home + "/other"}},
      {"configured roots with progress",
       [&] {
         return service.scan_with_progress_and_cancel([&](const scan::ScanProgress&) { ++records; },
                                                      [] { return false; });
       },
       {fx.home + "/"}},
  };
  for (const auto& c : cases) {
    auto report = c.run();
    ASSERT_TRUE(report.ok()) << c.label << ": " << report.error().full_text();
    Strings covered;
    for (const auto& r : report->filesystem.roots) covered.push_back(r.path);
    // Order and duplicates are compared as well: asking for "other", "code" and "other" must give
    // three coverage entries in that order.
    EXPECT_EQ(covered, c.roots) << c.label;
    // The rules keep the roots the registry gave them.
    EXPECT_EQ(paths_of(*report, "node_node_modules_project"),
              (Strings{fx.home + "/code/app/node_modules", fx.home + "/other/web/node_modules"}))
        << c.label;
    EXPECT_EQ(paths_of(*report, "go_build_cache"), Strings{fx.go_cache}) << c.label;
  }
  EXPECT_GT(records.load(), 0);

  auto relative = service.scan_with_roots({"~/code", "code"});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "config path must be absolute: code");
  // The progress callback is left empty here, as the relative root ends the call with an error.
  auto relative_too = service.scan_with_roots_and_progress_and_cancel({"rel"}, {}, [] { return false; });
  ASSERT_FALSE(relative_too.ok());
  EXPECT_EQ(relative_too.error().message(), "config path must be absolute: rel");
  // A cancelled rule scan is an error and gives no report. The development cache scan below
  // behaves differently: it returns a report marked as cancelled.
  auto cancelled = service.scan_with_progress_and_cancel([](const scan::ScanProgress&) {}, [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "scan cancelled");
}

TEST(ServiceAnalyze, RequestRootsPassUnchanged) {
  Fixture fx;
  const OrloService service = fx.service();
  auto configured = service.analyze();
  ASSERT_TRUE(configured.ok()) << configured.error().full_text();
  auto absolute = service.analyze_with_roots({fx.home + "/code"});
  ASSERT_TRUE(absolute.ok()) << absolute.error().full_text();
  // The report names the root as it was given, which is what ties it to the request.
  EXPECT_EQ(absolute->root, fx.home + "/code");
  // No "~" expansion and no absolute-path test: the analysis sees the text as given.
  for (const std::string root : {"~/code", "code-relative-nowhere"}) {
    // The folder "code" does exist in the fixture's home, so an expanded "~/code" would be found
    // if the request were resolved against it. The error names the raw text, which shows that the
    // tilde was not replaced.
    auto got = service.analyze_with_roots({root});
    ASSERT_FALSE(got.ok()) << root;
    EXPECT_EQ(got.error().message(), "analyze root does not exist: " + root);
  }
}

// A monotonic clock whose first reading (the scan's start) is `start` and
// every later one `start + later`.
struct JumpingClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds later{0};
  // Shared and not held by value, because a std::function may be copied: all copies must agree on
  // whether the first reading has been taken.
  std::shared_ptr<std::atomic<bool>> read = std::make_shared<std::atomic<bool>>(false);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    // exchange(true) returns the old value, so the first call sees false and gives the start, and
    // each later call sees true and gives the start plus the jump. Being one atomic step, it lets
    // a single caller get the start even when several threads read the clock.
    return [start = start, later = later, read = read] { return read->exchange(true) ? start + later : start; };
  }
};

// Request roots narrow the project folders but not the caches at fixed places: with "~/code" the
// Go and npm caches are still listed, and the project under "other" is not. An empty list falls
// back to the configured roots, unlike in the rule scan, where it means none.
TEST(ServiceDevCache, RootsAreTheRequestsOrElseTheConfiguredOnes) {
  Fixture fx;
  const OrloService service = fx.service();
  const auto no_cancel = std::make_shared<const std::atomic<bool>>(false);
  const std::string code = fx.home + "/code/app/node_modules";
  const std::string other = fx.home + "/other/web/node_modules";
  const std::string npm = fx.home + "/.npm";
  struct Case {
    Strings roots;
    std::vector<Category> categories;
    Strings items;
  };
  const std::vector<Case> cases = {
      {{}, {}, {fx.go_cache, npm, code, other}},
      {{"~/code"}, {}, {fx.go_cache, npm, code}},
      {{fx.home + "/other"}, {Category::NodeFrontend}, {npm, other}},
      {{}, {Category::Rust}, {}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.roots);
    auto report = service.development_cache_scan_with_roots_and_progress(c.roots, c.categories, {}, no_cancel);
    ASSERT_TRUE(report.ok()) << label << ": " << report.error().full_text();
    Strings want = c.items;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(item_paths(*report, fx.home), want) << label;
    EXPECT_FALSE(report->cancelled) << label;
    EXPECT_FALSE(report->timed_out) << label;
    EXPECT_TRUE(report->statistics_complete) << label;
  }
  auto relative = service.development_cache_scan_with_roots_and_progress({"code"}, {}, {}, no_cancel);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "config path must be absolute: code");
}

// Stopping early is no error for this scan: it returns a report that says why it stopped. Both
// flags are compared in each case, so a cancel must not be shown as a time limit or the other way
// round.
TEST(ServiceDevCache, CancelAndTimeLimitAreToldApart) {
  using namespace std::chrono_literals;
  Fixture fx;
  auto [tx, rx] = make_channel<types::progress::CleanupProgressEvent>();
  auto cleanup = progress::CleanupProgress::create("cleanup-1", 1, 1, std::move(tx), system_clocks().wall);
  // The cancel is requested before any scan starts, so the case that uses this object is stopped
  // from its first check.
  cleanup->request_cancel();
  struct Case {
    std::string label;
    // Holds either a shared flag or a cleanup's progress object. A null pointer of either kind
    // means that there is no way to cancel, and the time limit still applies.
    DevelopmentCacheCancelSource source;
    std::chrono::nanoseconds later;
    bool cancelled;
    bool timed_out;
  };
  // The jump is measured against the limit of 300s: exactly 300s stops the scan, 1ns less lets it
  // finish. When a cancel and a passed limit meet, the report says cancelled.
  const std::vector<Case> cases = {
      {"flag set", std::make_shared<const std::atomic<bool>>(true), 0ns, true, false},
      {"cleanup cancelled", std::shared_ptr<const progress::CleanupProgress>(cleanup), 0ns, true, false},
      {"limit reached", std::make_shared<const std::atomic<bool>>(false), 300s, false, true},
      {"limit passed long ago", std::make_shared<const std::atomic<bool>>(false), 10000s, false, true},
      {"cancel wins over the limit", std::make_shared<const std::atomic<bool>>(true), 300s, true, false},
      {"just under the limit", std::make_shared<const std::atomic<bool>>(false), 300s - 1ns, false, false},
      {"no source, limit reached", std::shared_ptr<const std::atomic<bool>>(), 300s, false, true},
      {"no source", std::shared_ptr<const progress::CleanupProgress>(), 299s, false, false},
  };
  for (const auto& c : cases) {
    // A new clock for each case, because a clock gives its start time once; reused, it would begin
    // the next scan already moved on and no time would seem to pass.
    JumpingClock clock;
    clock.later = c.later;
    platform::Environment env = fx.env();
    env.clocks.steady = clock.fn();
    const OrloService service = fx.service(std::move(env));
    auto report = service.development_cache_scan_with_roots_and_progress({}, {}, {}, c.source);
    ASSERT_TRUE(report.ok()) << c.label << ": " << report.error().full_text();
    EXPECT_EQ(report->cancelled, c.cancelled) << c.label;
    EXPECT_EQ(report->timed_out, c.timed_out) << c.label;
    const bool stopped = c.cancelled || c.timed_out;
    EXPECT_EQ(report->statistics_complete, !stopped) << c.label;
    // A stopped scan must hold no items from this home, and a finished one must hold some. Paths
    // outside the home are not counted.
    EXPECT_EQ(item_paths(*report, fx.home).empty(), stopped) << c.label;
  }
}

// The merged report must keep each rule finding and each development item under its own id, so the
// number of findings is the plain sum of both. Bytes are treated differently: they are counted
// once for each path.
TEST(ServiceReclaim, MergedReportHoldsTheRuleFindingsAndTheItems) {
  Fixture fx;
  const OrloService service = fx.service();
  const auto no_cancel = std::make_shared<const std::atomic<bool>>(false);
  auto development = service.development_cache_scan_with_roots_and_progress({}, {}, {}, no_cancel);
  ASSERT_TRUE(development.ok()) << development.error().full_text();
  ASSERT_FALSE(development->items.empty());
  auto rules_only = service.scan();
  ASSERT_TRUE(rules_only.ok());

  auto merged = service.reclaim_scan_report_with_development_report({}, *development);
  ASSERT_TRUE(merged.ok()) << merged.error().full_text();
  std::set<std::string> ids;
  for (const auto& f : merged->findings) ids.insert(f.id);
  for (const auto& f : rules_only->findings) EXPECT_TRUE(ids.contains(f.id)) << f.id;
  for (const auto& item : development->items) {
    EXPECT_TRUE(ids.contains(item.id)) << item.id;
  }
  EXPECT_EQ(merged->findings.size(), rules_only->findings.size() + development->items.size());
  // A project's node_modules is both a rule finding and an item: the summary
  // counts what lies at one path once.
  std::uint64_t total = 0;
  std::uint64_t once = 0;
  std::set<std::string> paths;
  for (const auto& f : merged->findings) {
    total += f.size_bytes;
    // insert() reports true for the first finding at a path, so later ones there add nothing. A
    // node_modules folder of size s, held both as a finding and as an item, adds 2s to total but s
    // to once.
    if (paths.insert(f.path.value_or("")).second) once += f.size_bytes;
  }
  // Guards the check that follows: if no path were held twice, both sums would be equal and
  // counting twice would go unnoticed.
  EXPECT_LT(once, total);
  EXPECT_EQ(merged->summary.total_bytes, once);
  EXPECT_EQ(merged->summary.finding_count, merged->findings.size());
  // Largest first. Findings of equal size may stand in any order, since the comparison is strict.
  EXPECT_TRUE(std::is_sorted(merged->findings.begin(), merged->findings.end(), [](const auto& a, const auto& b) {
    return a.size_bytes > b.size_bytes;
  }));
  // The id follows from the category and the path alone, so the test can work it out without
  // looking into the development report.
  const std::string npm_id = scan::dev_cache::item_id(Category::NodeFrontend, fx.home + "/.npm");
  const auto npm =
      std::find_if(merged->findings.begin(), merged->findings.end(), [&](const auto& f) { return f.id == npm_id; });
  ASSERT_NE(npm, merged->findings.end());
  EXPECT_EQ(npm->rule_id, "development_cache_node_frontend");
  EXPECT_EQ(npm->path, fx.home + "/.npm");

  // With roots, the rule scan runs over them; without items it is the rule scan's own report.
  auto over_code = service.reclaim_scan_report_with_development_report({"~/code"}, {});
  auto code_only = service.scan_with_roots({"~/code"});
  ASSERT_TRUE(over_code.ok());
  ASSERT_TRUE(code_only.ok());
  // The lists are compared in order, so the merge must not reorder the findings when there is
  // nothing to add.
  EXPECT_EQ(ids_of(*over_code), ids_of(*code_only));
  EXPECT_EQ(over_code->summary, code_only->summary);
  auto relative = service.reclaim_scan_report_with_development_report({"code"}, *development);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "config path must be absolute: code");
}

// Follows one finding all the way: scan, preview, cleanup, listing and restore. The id in the
// report chooses what is cleaned, but the restore area gives its entry an id of its own, and that
// one is used for the restore.
TEST(ServiceRestore, CleanupAndRestoreRoundTripThroughTheService) {
  Fixture fx;
  const OrloService service = fx.service();
  // Taken before anything is moved and compared at the end, so the folder must come back as it was
  // and not merely exist again.
  const Snapshot before = snapshot(fx.go_cache);
  auto report = service.scan();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  const auto finding = std::find_if(
      report->findings.begin(), report->findings.end(), [](const auto& f) { return f.rule_id == "go_build_cache"; });
  ASSERT_NE(finding, report->findings.end());
  const std::string id = finding->id;

  const auto preview = service.reclaim_preview_with_report(*report, {id});
  EXPECT_EQ(preview.total_bytes, finding->size_bytes);
  EXPECT_TRUE(exists(fx.go_cache));  // a preview touches nothing

  // A null progress object is allowed and means that nobody follows the cleanup.
  auto applied = service.reclaim_apply_with_report_and_progress(*report, {id}, nullptr);
  ASSERT_TRUE(applied.ok()) << applied.error().full_text();
  ASSERT_EQ(applied->entries.size(), 1u);
  EXPECT_EQ(applied->entries[0].status, types::reclaim::ReclaimEntryStatus::Succeeded)
      << applied->entries[0].message.value_or("");
  EXPECT_EQ(applied->success_count, 1u);
  EXPECT_FALSE(exists(fx.go_cache));

  auto listed = service.restore_list();
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  const auto& entry = listed->front();
  EXPECT_EQ(entry.original_path, fx.go_cache);
  EXPECT_EQ(entry.rule_id, "go_build_cache");
  // The size recorded at cleanup equals the one the scan found, as nothing changed the folder in
  // between.
  EXPECT_EQ(entry.size_bytes, finding->size_bytes);

  const auto restored = service.restore_apply({entry.id});
  EXPECT_EQ(restored.succeeded, Strings{entry.id});
  EXPECT_TRUE(restored.failed.empty());
  EXPECT_EQ(snapshot(fx.go_cache), before);
  // Restoring also removes the entry from the listing, so the same id is no longer offered.
  auto after = service.restore_list();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
}

// A configured project root spelt with a "." gives findings whose paths hold
// it; what their cleanup holds is listed and put back at the plain path.
TEST(ServiceRestore, AFindingUnderARootSpeltWithADotComesBack) {
  Fixture fx;
  OrloService service = fx.service();
  AppConfig next = service.app_config();
  // The root expands to a path with "/./" in it, and the scan builds its finding paths from that
  // text.
  next.scan.project_roots = {"~/./code"};
  ASSERT_TRUE(service.update_app_config(next).ok());
  const std::string modules = pathx::join(fx.home, "code/app/node_modules");
  const Snapshot before = snapshot(modules);
  const auto no_cancel = std::make_shared<const std::atomic<bool>>(false);
  auto development = service.development_cache_scan_with_roots_and_progress({}, {}, {}, no_cancel);
  ASSERT_TRUE(development.ok()) << development.error().full_text();
  auto report = service.reclaim_scan_report_with_development_report({}, *development);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  // Found by comparing the text with the dot kept, which shows that the report holds the path as
  // the root was spelt.
  const auto finding = std::find_if(report->findings.begin(), report->findings.end(), [&](const auto& f) {
    return f.path == pathx::join(fx.home, "./code/app/node_modules");
  });
  ASSERT_NE(finding, report->findings.end());

  auto applied = service.reclaim_apply_with_report_and_progress(*report, {finding->id}, nullptr);
  ASSERT_TRUE(applied.ok()) << applied.error().full_text();
  ASSERT_EQ(applied->entries.size(), 1u);
  EXPECT_EQ(applied->entries[0].status, types::reclaim::ReclaimEntryStatus::Succeeded)
      << applied->entries[0].message.value_or("");
  EXPECT_FALSE(exists(modules));
  auto listed = service.restore_list();
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  // The entry names the plain path, without the dot, so a restore puts the folder back where a
  // caller would look for it.
  EXPECT_EQ(listed->front().original_path, modules);

  const auto restored = service.restore_apply({listed->front().id});
  EXPECT_EQ(restored.succeeded, Strings{listed->front().id});
  EXPECT_TRUE(restored.failed.empty());
  EXPECT_EQ(snapshot(modules), before);
}

// The report is older than the exclude, so it still offers the finding. The cleanup has to check
// the current settings again before it moves anything, and it marks the entry as skipped, not as
// failed. Without that check an old report could clean up a folder the user has since excluded.
TEST(ServiceReclaim, CleanupLeavesAloneWhatTheSettingsExclude) {
  Fixture fx;
  OrloService service = fx.service();
  auto report = service.scan();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  const auto finding = std::find_if(
      report->findings.begin(), report->findings.end(), [](const auto& f) { return f.rule_id == "go_build_cache"; });
  ASSERT_NE(finding, report->findings.end());
  AppConfig next = service.app_config();
  // Excluding the parent folder is enough: the Go cache lies below "~/.cache".
  next.scan.exclude_paths.push_back("~/.cache");
  ASSERT_TRUE(service.update_app_config(next).ok());
  auto applied = service.reclaim_apply_with_report_and_progress(*report, {finding->id}, nullptr);
  ASSERT_TRUE(applied.ok()) << applied.error().full_text();
  ASSERT_EQ(applied->entries.size(), 1u);
  EXPECT_EQ(applied->entries[0].status, types::reclaim::ReclaimEntryStatus::Skipped);
  EXPECT_TRUE(exists(pathx::join(fx.go_cache, "aa/obj")));
  auto listed = service.restore_list();
  // Nothing may reach the restore area for a skipped entry.
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

// Entries are put into the restore area at two times, and the shared clock is then moved to exact
// expiry seconds. An entry made at time t with retention keep is gone at t + keep, so moving the
// clock decides which ones remain.
TEST(ServiceRestore, ListingPurgesExpiredEntriesFirst) {
  Fixture fx;
  const auto store_now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  const OrloService service = fx.service_at(store_now);
  const std::uint64_t keep = trash::retention_seconds(trash::RiskLevel::Safe);
  auto hold = [&](const std::string& name) {
    const std::string source = pathx::join(fx.home, name);
    write_file(source, name);
    // The move uses the service's own environment, so the entry is stamped with the time of the
    // clock this test controls.
    auto moved = trash::move_to_trash(service.environment(), source, "r", "t", 1, 1, trash::RiskLevel::Safe);
    EXPECT_TRUE(moved.ok()) << moved.error().full_text();
    // A lambda that returns a value cannot use ASSERT, so after a failed move it gives an empty
    // id.
    return moved.ok() ? moved->id : std::string();
  };
  const std::string old_one = hold("old");
  *store_now = 1'000'100;
  const std::string young = hold("young");
  const std::string other = hold("other-file");

  *store_now = 1'000'000 + keep;  // the first entry's expiry second
  auto listed = service.restore_list();
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  // At this second the first entry, made at 1'000'000, has just expired, while the two made 100
  // seconds later still have 100 seconds left. The expiry second itself therefore counts as
  // expired.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((std::set<std::string>{(*listed)[0].id, (*listed)[1].id}), (std::set<std::string>{young, other}));
  // The folder on disk is checked too: the purge must remove the entry's data, not merely hide it
  // from the listing.
  EXPECT_EQ(names_in(trash_dir(fx.home)), (Strings{std::min(young, other), std::max(young, other)}));

  // The other operations reach the same restore area.
  const auto deleted = service.restore_delete({other});
  EXPECT_EQ(deleted.succeeded, Strings{other});
  // All entries here were stored as safe, so deleting by another risk level succeeds with an empty
  // result and leaves them alone.
  auto none_of_risk = service.restore_delete_by_risk(trash::RiskLevel::Dangerous);
  ASSERT_TRUE(none_of_risk.ok());
  EXPECT_TRUE(none_of_risk->succeeded.empty());
  *store_now = 1'000'100 + keep;
  auto purged = service.cleanup_expired_restore_entries();
  ASSERT_TRUE(purged.ok());
  // The clock has reached the expiry of the entries made at 1'000'100. One of them was deleted
  // above, so a single id is purged.
  EXPECT_EQ(purged->succeeded, Strings{young});

  // A damaged entry is left out, and the purge goes on past it.
  const std::string damaged = hold("damaged");
  // The manifest is cut down to an unfinished piece of JSON, so the entry can no longer be read,
  // although its folder is still there.
  write_file(pathx::join(pathx::join(trash_dir(fx.home), damaged), "manifest.json"), "[");
  auto without = service.restore_list();
  ASSERT_TRUE(without.ok()) << without.error().full_text();
  EXPECT_TRUE(without->empty());
  // A purge that fails (the restore area cannot be listed) fails the listing.
  std::filesystem::remove_all(trash_dir(fx.home));
  // A plain file takes the place of the restore folder, so listing it fails for a reason other
  // than being absent.
  write_file(trash_dir(fx.home), "not a folder");
  EXPECT_FALSE(service.restore_list().ok());
}

// Two services in one process, each over its own home with its own fixed
// wall clock, used in turn: every time either one records is its own clock's.
TEST(ServiceEnvironment, TwoServicesInOneProcessEachKeepTheirOwnClock) {
  // The service is built from the fixture, so fx has to be declared before it, and as members are
  // destroyed in reverse order the folders also outlive the service. The helper is static and gets
  // its fixture as an argument, because it runs while the object is still being built.
  struct Side {
    Fixture fx;
    std::uint64_t now;
    OrloService service;
    std::optional<ScanReport> report;
    static OrloService at_time(const Fixture& fx, std::uint64_t now) {
      auto env = fx.env();
      env.clocks = fixed_clocks(now);
      return fx.service(std::move(env));
    }
    explicit Side(std::uint64_t at) : now(at), service(at_time(fx, at)) {}
  };
  Side a(1'000'000);
  Side b(2'000'000);
  // The steps are interleaved on purpose: both sides scan, then both clean up, then both list in
  // the opposite order. If the services shared one clock for the process, the side used second
  // would leave its time in the other's records.
  for (Side* side : {&a, &b}) {
    auto report = side->service.scan();
    ASSERT_TRUE(report.ok()) << report.error().full_text();
    side->report = std::move(*report);
  }
  for (Side* side : {&a, &b}) {
    SCOPED_TRACE(side->now);
    // The three times checked on each side come from different operations: the scan, the cleanup's
    // entry and the analysis. The expiry is worked out again from the entry's own risk level.
    EXPECT_EQ(side->report->filesystem.scanned_at, side->now);
    const auto finding = std::find_if(side->report->findings.begin(), side->report->findings.end(), [](const auto& f) {
      return f.rule_id == "go_build_cache";
    });
    ASSERT_NE(finding, side->report->findings.end());
    auto applied = side->service.reclaim_apply_with_report_and_progress(*side->report, {finding->id}, nullptr);
    ASSERT_TRUE(applied.ok()) << applied.error().full_text();
    EXPECT_EQ(applied->success_count, 1u);
  }
  for (Side* side : {&b, &a}) {
    SCOPED_TRACE(side->now);
    auto listed = side->service.restore_list();
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 1u);
    const auto& entry = listed->front();
    EXPECT_EQ(entry.original_path, side->fx.go_cache);
    EXPECT_EQ(entry.deleted_at, side->now);
    EXPECT_EQ(entry.expires_at, trash::expiry_for(side->now, entry.risk_level));
    auto analysis = side->service.analyze_with_roots({side->fx.home});
    ASSERT_TRUE(analysis.ok()) << analysis.error().full_text();
    EXPECT_EQ(analysis->generated_at, unix_time(side->now));
  }
}

// One service shared by two threads: its operations read it only, so scans
// on one thread and the restore area's listing, purge and deletes on the
// other each give what they would alone; a settings change on a copy at the
// same time reaches neither.
TEST(ServiceSharing, ScansAndRestoreAreaWorkOfTwoThreadsAtOnce) {
  Fixture fx;
  const auto store_now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  const OrloService service = fx.service_at(store_now);
  std::map<std::string, trash::TrashEntry> old_ones, young;
  // Stores the whole entry under its id, so that the scanning thread can compare complete records
  // and not just names. It returns nothing, which is what allows ASSERT inside it.
  const auto hold = [&](const std::string& name, std::map<std::string, trash::TrashEntry>& into) {
    const std::string source = pathx::join(fx.home, "held/" + name);
    write_file(source, name);
    auto moved = trash::move_to_trash(service.environment(), source, "r", "t", 1, 1, trash::RiskLevel::Safe);
    ASSERT_TRUE(moved.ok()) << moved.error().full_text();
    into.emplace(moved->id, *moved);
  };
  for (const char* name : {"old-a", "old-b", "old-c"}) hold(name, old_ones);
  *store_now = 1'000'100;
  for (const char* name : {"young-a", "young-b", "young-c", "young-d"}) hold(name, young);
  *store_now = 1'000'000 + trash::retention_seconds(trash::RiskLevel::Safe);  // the old ones' expiry second

  auto expected = service.scan();
  ASSERT_TRUE(expected.ok()) << expected.error().full_text();
  ASSERT_FALSE(expected->findings.empty());

  // Each thread's findings, as text: the main thread checks them after the join.
  std::vector<std::string> scanner, tidier;
  std::atomic<int> ready{0};
  // Each thread counts itself in and then waits until both have arrived, so that neither is done
  // before the other begins.
  const auto start_together = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread scans([&] {
    start_together();
    // Starts at the number of valid entries, 4. Nothing is added to the restore area from here on,
    // so each listing may be equal to or shorter than the one before.
    std::size_t listed_before = young.size();
    for (int round = 0; round < 4; ++round) {
      auto report = service.scan();
      if (!report.ok()) {
        scanner.push_back("scan: " + report.error().full_text());
        continue;
      }
      // The time stamp is set equal before the comparison, which leaves the rest of the report to
      // be compared as a whole.
      report->filesystem.scanned_at = expected->filesystem.scanned_at;
      if (*report != *expected) scanner.push_back(fmt::format("round {}: another report", round));
      auto listed = service.restore_list();
      if (!listed.ok()) {
        scanner.push_back("list: " + listed.error().full_text());
        continue;
      }
      // A whole record of a young entry each, never more than before.
      for (const auto& e : *listed) {
        // The listing purges expired entries before it reads, so an old id must not appear here. A
        // valid one must equal the stored record in full, even if the other thread is deleting
        // entries at that moment.
        const auto it = young.find(e.id);
        if (it == young.end() || it->second != e) scanner.push_back("listed a torn or purged entry: " + e.id);
      }
      if (listed->size() > listed_before) scanner.push_back("the listing grew");
      listed_before = listed->size();
    }
  });
  std::thread tidies([&] {
    start_together();
    auto purged = service.cleanup_expired_restore_entries();
    if (!purged.ok()) {
      tidier.push_back("purge: " + purged.error().full_text());
    } else {
      // The other thread's listing may have purged some first: they count as gone.
      for (const auto& id : purged->succeeded) {
        // How many old entries this purge removes depends on what the other thread's listing took
        // first, so the check is on which ids were purged and not on their number.
        if (!old_ones.contains(id)) tidier.push_back("purged a young entry: " + id);
      }
      if (!purged->failed.empty()) tidier.push_back("purge failed: " + purged->failed.front().second);
    }
    for (const auto& [id, entry] : young) {
      const auto deleted = service.restore_delete({id});
      // No other thread deletes valid entries, so each one must succeed here exactly once.
      if (deleted.succeeded != Strings{id}) tidier.push_back("not deleted once: " + id);
      auto listed = service.restore_list();
      if (!listed.ok()) {
        tidier.push_back("list: " + listed.error().full_text());
        continue;
      }
      for (const auto& e : *listed) {
        // The deleted id must be gone at once in this thread's next listing, and what remains may
        // come from the valid entries alone.
        if (e.id == id || !young.contains(e.id)) tidier.push_back("still or wrongly listed: " + e.id);
      }
    }
  });
  // Meanwhile a copy takes other settings: the shared service keeps its own.
  OrloService changed = service;
  AppConfig next = changed.app_config();
  next.scan.project_roots = {"~/code"};
  next.rules["go_build_cache"].enabled = false;
  // The result is kept and checked after the joins. An ASSERT returns from the function when it
  // fails, and destroying a thread that was not joined ends the process.
  const auto updated = changed.update_app_config(next);
  scans.join();
  tidies.join();

  ASSERT_TRUE(updated.ok()) << updated.error().full_text();
  EXPECT_EQ(changed.app_config(), next);
  // The copy saved its settings under the same home, yet the shared service still holds the
  // defaults it was built with, as it does not read the file again.
  EXPECT_EQ(service.app_config(), AppConfig::defaults());
  EXPECT_EQ(scanner, Strings{});
  EXPECT_EQ(tidier, Strings{});
  auto left = service.restore_list();
  ASSERT_TRUE(left.ok()) << left.error().full_text();
  EXPECT_TRUE(left->empty());
  // Both outcomes are right: the restore folder may be gone or may be left empty, but it must hold
  // no remains of an entry.
  EXPECT_TRUE(!exists(trash_dir(fx.home)) || names_in(trash_dir(fx.home)).empty());
  auto again = service.scan();
  ASSERT_TRUE(again.ok());
  again->filesystem.scanned_at = expected->filesystem.scanned_at;
  // A last scan gives the first report again, so neither the restore work nor the copy's changed
  // settings left a trace in the shared service.
  EXPECT_EQ(*again, *expected);
}

}  // namespace
}  // namespace orlo::analyzer::service
