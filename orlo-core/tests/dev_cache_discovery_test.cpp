/*
 * Checks the walk that finds project output such as node_modules, target or virtual environments
 * below the scan roots, and the functions that judge a single path. In the fixture, discover()
 * stores the roots, builds the complete catalogue and hands both to discover_project_targets,
 * which returns the targets, fills report and sends progress to records. Both report and records
 * go on growing from run to run, so a test that counts in them over several runs has to reset
 * them. build_home and kHomeTargets are two sides of one expectation and must be changed together.
 * The later tests need no walk and pass plain path strings or small trees to the functions.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan/dev_cache/catalogue.h"
#include "scan/dev_cache/discovery.h"
#include "support.h"
#include "util/error.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::scan::dev_cache {
namespace {

using C = DevelopmentCacheCategory;
using orlo::testing::child_check;
using orlo::testing::make_symlink;
using orlo::testing::describe_targets;
using orlo::testing::listing_order;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::sorted;
using orlo::testing::write_file;

// The byte 0xFF never occurs in valid UTF-8, yet Linux accepts it in a file name.
const std::string kInvalid = "caf\xff";

// A home folder with a project of every kind, and things discovery must not find.
void build_home(const TempDir& h) {
  // Node
  write_file(h / "code/web/package.json", "{}");
  // The inner node_modules must not show up as a second target: a folder that is itself a target
  // is not entered.
  write_file(h / "code/web/node_modules/left-pad/node_modules/inner/index.js", "x");
  write_file(h / "code/web/dist/app.js", "x");
  write_file(h / "code/web/.nuxt/x", "x");
  write_file(h / "code/web/build/out.js", "x");
  write_file(h / "code/web/.next/cache/c", "x");
  // .next is no target itself and has to be walked: its cache child is one target, and a dist
  // folder deeper inside is another.
  write_file(h / "code/web/.next/server/dist/x.js", "x");
  write_file(h / "code/web/dist.zip", "x");
  write_file(h / "code/web/build-2024.zip", "x");
  // Differs from dist.zip only in case and must not match.
  write_file(h / "code/web/Dist.zip", "x");
  // .git is pruned by name, so the node_modules inside it is never reached.
  write_file(h / "code/web/.git/node_modules/x", "x");
  // Aider
  write_file(h / "code/web/.aider.chat.history.md", "x");
  write_file(h / "code/web/.aider.input.history", "x");
  write_file(h / "code/web/.aider.llm.history", "x");
  // Rust, with something a walk into target would find
  write_file(h / "code/rust/Cargo.toml", "x");
  write_file(h / "code/rust/src/main.rs", "x");
  write_file(h / "code/rust/target/debug/node_modules/x", "x");
  // Python
  write_file(h / "code/py/pyproject.toml", "x");
  write_file(h / "code/py/pkg/__pycache__/m.pyc", "x");
  write_file(h / "code/py/.venv/lib/x", "x");
  for (const char* d : {".mypy_cache", ".ruff_cache", ".pytest_cache", ".tox"}) {
    write_file(h / fmt::format("code/py/{}/x", d), "x");
  }
  // The pyvenv.cfg inside the folder is enough to make it an environment; no project file is
  // needed around it.
  write_file(h / "code/envonly/venv/pyvenv.cfg", "x");
  write_file(h / "code/plain/venv/__pycache__/x", "x");  // no environment: entered
  // Go
  write_file(h / "code/go/go.mod", "x");
  write_file(h / "code/go/bin/tool", "x");
  // The go.mod that makes this bin a target lies two folders above it, so the lookup has to climb.
  write_file(h / "code/go/cmd/app/bin/x", "x");
  write_file(h / "code/nogo/bin/__pycache__/x", "x");  // no go.mod: entered
  // Java
  write_file(h / "code/java/pom.xml", "x");
  write_file(h / "code/java/target/classes/x", "x");
  // Links by trigger names produce nothing
  make_dirs(h / "code/links/target");
  // The walk does not treat a link as the folder it points to, so this name gives no target.
  make_symlink(h / "code/web/node_modules", h / "code/links/node_modules");
  // A linked manifest is no trigger either, so the real target folder beside it is not offered as
  // Rust output.
  make_symlink(h / "code/rust/Cargo.toml", h / "code/links/Cargo.toml");
  // A name that is not UTF-8
  write_file(h / "code/" + kInvalid + "/node_modules/x", "x");
  // Begins and ends like an archive name, but the invalid byte keeps it from matching.
  write_file(h / "code/" + kInvalid + "/dist-\xff.zip", "x");
  // A manifest directly in the home folder
  write_file(h / "Cargo.toml", "x");
  // The home folder's own children serve as discovery roots, so this folder is found through the
  // Cargo.toml beside it.
  make_dirs(h / "target");
  // Never found: our own folders, catalogue caches, protected and privacy folders
  write_file(h / ".vantor/trash/x/payload/node_modules/x", "x");
  write_file(h / ".van-tor/node_modules/x", "x");
  write_file(h / ".npm/_cacache/node_modules/x", "x");
  write_file(h / "go/pkg/mod/example.com/m/node_modules/x", "x");
  write_file(h / "Library/Containers/app/node_modules/x", "x");
  write_file(h / "Library/Caches/foo/build/x", "x");
  write_file(h / ".cache/foo/build/x", "x");
  write_file(h / ".local/share/pnpm/global/5/node_modules/x", "x");
  write_file(h / ".config/Code/node_modules/x", "x");
  write_file(h / ".var/app/org.example.App/node_modules/x", "x");
  // Documents and Music are closed without their privacy keys. These two folders account for the
  // skipped count of 2 in the full walk.
  write_file(h / "Documents/proj/node_modules/x", "x");
  write_file(h / "Music/x/node_modules/x", "x");
}

// Everything build_home holds for discovery to find with every category on.
const std::vector<std::string> kHomeTargets = {
    "node_modules @ ~/code/web/node_modules",
    "dist output @ ~/code/web/dist",
    ".nuxt output @ ~/code/web/.nuxt",
    "build output @ ~/code/web/build",
    ".next cache @ ~/code/web/.next/cache",
    "dist output @ ~/code/web/.next/server/dist",
    "dist archive @ ~/code/web/dist.zip",
    "build archive @ ~/code/web/build-2024.zip",
    "Aider chat history @ ~/code/web/.aider.chat.history.md [aider]",
    "Aider input history @ ~/code/web/.aider.input.history [aider]",
    "Aider LLM history @ ~/code/web/.aider.llm.history [aider]",
    "Rust target @ ~/code/rust/target",
    "Python __pycache__ @ ~/code/py/pkg/__pycache__",
    "Python virtualenv @ ~/code/py/.venv",
    "Python type cache @ ~/code/py/.mypy_cache",
    "Python lint cache @ ~/code/py/.ruff_cache",
    "Python test cache @ ~/code/py/.pytest_cache",
    "Python tox cache @ ~/code/py/.tox",
    "Python virtualenv @ ~/code/envonly/venv",
    "Python __pycache__ @ ~/code/plain/venv/__pycache__",
    "Go binary output @ ~/code/go/bin",
    "Go binary output @ ~/code/go/cmd/app/bin",
    "Python __pycache__ @ ~/code/nogo/bin/__pycache__",
    "Maven target @ ~/code/java/target",
    "node_modules @ ~/code/caf\xEF\xBF\xBD/node_modules",
    "Rust target @ ~/target",
};

class DevCacheDiscoveryWalk : public ::testing::Test {
 protected:
  // Relies on home being declared before options, as the initializer reads its path.
  DevCacheDiscoveryWalk() : options(DevelopmentCacheScanOptions::new_options(home.path(), {})) {
    options.temp_dir = tmp.path();
  }

  // The callback appends under a lock, so records stays intact if progress arrives from another
  // thread. It captures the fixture and must not outlive it.
  ProgressCallback sink() {
    return [this](DevelopmentCacheScanProgress p) {
      std::lock_guard<std::mutex> lock(mu);
      records.push_back(std::move(p));
    };
  }

  // Leaves the given roots in options and does not clear report or records, so a second call adds
  // to what the first one left.
  std::vector<CacheTarget> discover(std::vector<std::string> roots, const CancelTest& cancel = {}) {
    options.roots = std::move(roots);
    // The whole catalogue, whatever the switches: its caches are never entered.
    auto every = options;
    // An empty category list means all of them. Without this, ~/.npm would count as an ordinary
    // folder in a run with the Node category off, and the walk would go into it.
    every.categories.clear();
    const auto catalogue = global_targets(every, "").targets;
    return discover_project_targets(
        options, DiscoveryCategories::from_options(options), catalogue, report, sink(), cancel);
  }

  // Shortens paths inside the home to "~", while paths below tmp stay complete.
  std::vector<std::string> found(std::vector<std::string> roots) {
    return describe_targets(discover(std::move(roots)), home.path());
  }

  // The folders stay above options, whose initializer needs home.
  TempDir home;
  TempDir tmp;
  DevelopmentCacheScanOptions options;
  DevelopmentCacheScanReport report = empty_report(0);
  std::mutex mu;
  std::vector<DevelopmentCacheScanProgress> records;
};

// Builds an expected progress record for comparison as a whole. The path goes through utf8::lossy,
// as progress carries text and not raw bytes, and the percentage is 1 in every discovery record
// compared here.
DevelopmentCacheScanProgress record(const std::string& path, std::uint64_t files, std::uint64_t entries,
                                    std::uint64_t failed = 0) {
  DevelopmentCacheScanProgress p;
  p.current_path = utf8::lossy(path);
  p.scanned_file_count = files;
  p.scanned_path_count = entries;
  p.failed_path_count = failed;
  p.progress_percent = 1;
  return p;
}

TEST_F(DevCacheDiscoveryWalk, HomeRootFindsEveryProjectTargetAndNothingElse) {
  build_home(home);
  const auto targets = discover({home.path()});
  // Both sides are sorted, because the walk follows the directory listing, whose order the file
  // system decides.
  EXPECT_EQ(sorted(describe_targets(targets, home.path())), sorted(kHomeTargets));
  for (const auto& t : targets) {
    // A project target reclaims exactly its own path, unlike the catalogue's merged targets.
    EXPECT_EQ(t.reclaim_paths, std::vector<std::string>{t.path}) << t.path;
    EXPECT_FALSE(t.merged_children);
    EXPECT_EQ(t.ai_tool_key.has_value(), t.category == C::AiTools) << t.path;
  }
  // The privacy-scoped Documents and Music are skipped; nothing failed.
  EXPECT_EQ(report.skipped_path_count, 2u);
  // Closed folders count as skipped and not as failed.
  EXPECT_EQ(report.failed_path_count, 0u);
  EXPECT_TRUE(report.failures.empty());
  EXPECT_FALSE(report.cancelled);
  // The raw bytes stay in the path; only texts are lossy.
  const auto it = std::find_if(
      targets.begin(), targets.end(), [](const CacheTarget& t) { return t.path.find(kInvalid) != std::string::npos; });
  ASSERT_NE(it, targets.end());
  // The lossy text in kHomeTargets would name no real folder, so the raw path is checked apart.
  EXPECT_EQ(it->path, home / "code/" + kInvalid + "/node_modules");
}

// What a dependency folder holds belongs to its packages: a package's dist or
// build is what it runs from, never a project's output to offer.
TEST_F(DevCacheDiscoveryWalk, NothingInsideADependencyFolderIsOffered) {
  struct Case {
    std::string folder;  // under the project
    bool offered;
  };
  const Case cases[] = {
      {"dist", true},
      {"build", true},
      {"node_modules/pkg/dist", false},
      {"node_modules/pkg/build", false},
      {"vendor/pkg/dist", false},
      {"vendor/github.com/x/y/build", false},
      {"env/lib/python3.11/site-packages/pkg/build", false},
      {"env/lib/python3/dist-packages/pkg/dist", false},
      {".venv/lib/python3.11/site-packages/pkg/dist", false},
      {"target/package/crate-0.1.0/dist", false},
  };
  // A manifest at the top makes this a real project, whose own dist and build are the two positive
  // cases.
  write_file(home / "code/p/package.json", "{}");
  // Marks env as a virtual environment. The two cases below it lie in site-packages and
  // dist-packages, which the walk refuses by name even with every category on.
  write_file(home / "code/p/env/pyvenv.cfg", "home = /usr/bin\n");
  for (const auto& c : cases) {
    write_file(home / ("code/p/" + c.folder + "/index.js"), "x");
    // The folder's own package, as installed packages have one.
    write_file(home / ("code/p/" + c.folder + "/../package.json"), "{}");
  }
  // A project's own .venv is a target of its own and never entered either way.
  options.categories = {C::NodeFrontend};
  const auto targets = discover({home / "code"});
  std::set<std::string> paths;
  for (const auto& t : targets) paths.insert(t.path);
  for (const auto& c : cases) {
    // A set holds a path at most once, so the count is 1 or 0 and compares directly with the flag.
    EXPECT_EQ(paths.count(home / ("code/p/" + c.folder)), c.offered ? 1u : 0u) << c.folder;
  }
}

// Compares the user-visible texts in full, so a change of wording has to be made here as well.
// Each recommendation begins with the name of the level stated in the same case.
TEST_F(DevCacheDiscoveryWalk, TargetTextsAndSafety) {
  build_home(home);
  const auto targets = discover({home / "code"});
  struct Case {
    std::string rel;
    C category;
    SafetyLevel safety;
    std::string description;
    std::string recommendation;
  };
  // dist and build share one recommendation, so it is written once.
  const std::string output = "Caution：项目产物，确认无需保留后再清理；默认不加入安全清理列表。";
  const Case cases[] = {
      {"code/web/node_modules",
       C::NodeFrontend,
       SafetyLevel::Caution,
       "Node / Frontend 项目依赖目录。",
       "Caution：谨慎清理，删除后需要重新安装依赖；默认不加入安全清理列表。"},
      {"code/web/dist", C::NodeFrontend, SafetyLevel::Caution, "前端 dist 项目产物目录。", output},
      {"code/web/build", C::NodeFrontend, SafetyLevel::Caution, "前端 build 项目产物目录。", output},
      {"code/web/.next/cache",
       C::NodeFrontend,
       SafetyLevel::Safe,
       "Next.js 构建缓存目录。",
       "Safe：缓存可重建，默认可清理。"},
      {"code/web/dist.zip",
       C::NodeFrontend,
       SafetyLevel::Caution,
       "前端构建产物 zip 归档文件。",
       "Caution：项目构建归档，确认无需保留后再清理；默认不加入安全清理列表。"},
      {"code/rust/target",
       C::Rust,
       SafetyLevel::Caution,
       "Rust 项目构建产物目录。",
       "Caution：默认不清理 target；删除后需要重新编译。"},
      {"code/py/pkg/__pycache__",
       C::Python,
       SafetyLevel::Safe,
       "Python 字节码缓存目录。",
       "Safe：Python 会按需重新生成字节码缓存，默认可清理。"},
      {"code/py/.venv",
       C::Python,
       SafetyLevel::Caution,
       "Python 虚拟环境目录。",
       "Caution：可能包含项目专用依赖，删除后需要重新安装，默认不清理。"},
      {"code/go/bin",
       C::Go,
       SafetyLevel::Caution,
       "Go 项目本地 bin 构建输出目录。",
       "Caution：确认这些二进制可重建后再清理；默认不加入安全清理列表。"},
      {"code/java/target",
       C::JavaJvm,
       SafetyLevel::Caution,
       "Maven 项目构建产物目录。",
       "Caution：删除后需要重新构建项目，默认不清理。"},
      {"code/web/.aider.llm.history",
       C::AiTools,
       SafetyLevel::Caution,
       "Aider LLM 完整对话日志文件。",
       "Caution：可能包含完整模型交互记录，默认不清理。"},
  };
  for (const auto& c : cases) {
    const auto it =
        std::find_if(targets.begin(), targets.end(), [&](const CacheTarget& t) { return t.path == home / c.rel; });
    // Stops the test here if the target is missing, since the checks below read through the
    // iterator.
    ASSERT_NE(it, targets.end()) << c.rel;
    EXPECT_EQ(it->category, c.category) << c.rel;
    EXPECT_EQ(it->safety_level, c.safety) << c.rel;
    EXPECT_EQ(it->description, c.description) << c.rel;
    EXPECT_EQ(it->recommendation, c.recommendation) << c.rel;
  }
}

// The walk answers from the listings it holds; the per-path functions ask the
// disk. Both must decide alike: the same targets in the same order as a walk
// built here from readdir and the per-path functions.
void reference_walk(const std::string& path, unsigned char type, std::set<std::string>& seen,
                    std::vector<CacheTarget>& out) {
  // Returns whether a target was recognized, not whether it was new, so a folder already seen
  // still ends the search below it. Moving out of *t leaves the optional engaged, so has_value()
  // is still true after the move.
  const auto add = [&](std::optional<CacheTarget> t) {
    if (t && seen.insert(t->path).second) out.push_back(std::move(*t));
    return t.has_value();
  };
  if (type == DT_DIR) {
    // The first function that recognizes the folder decides, in the order Node, Python, Go. A
    // recognized folder is not entered, which is why the nested node_modules never appears.
    if (add(node_project_target_for_path(path)) || add(python_project_target_for_path(path)) ||
        add(go_project_target_for_path(path))) {
      return;
    }
    // Comes after the target checks because pruning also covers names such as node_modules, which
    // would otherwise be dropped before being offered. The three switches are on, matching a run
    // with every category.
    if (should_prune_project_discovery_dir(path, true, true, true)) return;
    // Children are taken in directory order, since the comparison with the real walk is about
    // order as well as content.
    for (const auto& name : listing_order(path)) {
      const std::string child = pathx::join(path, name);
      struct stat st;
      // lstat describes a link itself and not what it points to, so a link fits neither branch and
      // gives nothing. A failed ASSERT returns from this call only, not from the callers above it.
      ASSERT_EQ(::lstat(child.c_str(), &st), 0);
      // IFTODT turns the mode bits of stat into the DT_ value this function branches on.
      reference_walk(child, static_cast<unsigned char>(IFTODT(st.st_mode)), seen, out);
    }
  } else if (type == DT_REG) {
    (void)(add(node_project_file_target_for_path(path)) || add(rust_target_for_manifest(path)) ||
           add(go_binary_target_for_manifest(path)) || add(java_project_target_for_manifest(path)) ||
           add(ai_project_file_target(path)));
  }
}

// Runs the reference walk and the real one over the same tree. It starts at home/code, because the
// reference knows nothing of protected or privacy-scoped folders.
TEST_F(DevCacheDiscoveryWalk, WalkAgreesWithThePerPathFunctionsInWalkOrder) {
  build_home(home);
  // Markers and siblings that are links, which the walk must resolve.
  write_file(home / "code/linked/real", "x");
  // A linked marker counts if it leads to a regular file. It makes the .venv below deep an
  // environment.
  make_symlink(home / "code/linked/real", home / "code/linked/setup.cfg");
  write_file(home / "code/linked/deep/.venv/x", "x");
  make_dirs(home / "code/gradle/real-build");
  // The link is relative and so resolves within gradle. The target keeps the path gradle/build and
  // does not become real-build.
  make_symlink("real-build", home / "code/gradle/build");
  write_file(home / "code/gradle/settings.gradle.kts", "x");
  write_file(home / "code/gomod/go.mod.real", "x");
  make_symlink("go.mod.real", home / "code/gomod/go.mod");
  write_file(home / "code/gomod/a/b/bin/x", "x");
  write_file(home / "code/fake/go.mod/x", "x");  // a folder named go.mod does not count
  write_file(home / "code/fake/bin/x", "x");

  std::set<std::string> seen;
  std::vector<CacheTarget> expected;
  reference_walk(home / "code", DT_DIR, seen, expected);
  const auto targets = discover({home / "code"});
  // The text lines are compared first because they read better on a mismatch; the next check
  // covers all the fields.
  EXPECT_EQ(describe_targets(targets, home.path()), describe_targets(expected, home.path()));
  EXPECT_EQ(targets, expected);
  // Both walks could agree and still miss these, so the cases that depend on links and on distant
  // markers are checked by name.
  for (const char* rel : {"code/linked/deep/.venv", "code/gradle/build", "code/gomod/a/b/bin"}) {
    EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const CacheTarget& t) { return t.path == home / rel; }))
        << rel;
  }
  EXPECT_FALSE(std::any_of(
      targets.begin(), targets.end(), [&](const CacheTarget& t) { return t.path == home / "code/fake/bin"; }));
}

// A switched-off category both hides its targets and closes its folders. With only Python on, the
// __pycache__ under nogo/bin is out of reach because bin is pruned without Go, while the one under
// plain/venv is found.
TEST_F(DevCacheDiscoveryWalk, CategorySwitchesDecideTargetsAndPruning) {
  build_home(home);
  struct Case {
    std::string what;
    std::vector<C> categories;
    bool aider_scan = true;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"node only: nested node_modules never seen, .next walked",
       {C::NodeFrontend},
       true,
       {"node_modules @ ~/code/web/node_modules",
        "dist output @ ~/code/web/dist",
        ".nuxt output @ ~/code/web/.nuxt",
        "build output @ ~/code/web/build",
        ".next cache @ ~/code/web/.next/cache",
        "dist output @ ~/code/web/.next/server/dist",
        "dist archive @ ~/code/web/dist.zip",
        "build archive @ ~/code/web/build-2024.zip",
        "node_modules @ ~/code/caf\xEF\xBF\xBD/node_modules"}},
      {"python only: a bin without go.mod is pruned with Go off",
       {C::Python},
       true,
       {"Python __pycache__ @ ~/code/py/pkg/__pycache__",
        "Python virtualenv @ ~/code/py/.venv",
        "Python type cache @ ~/code/py/.mypy_cache",
        "Python lint cache @ ~/code/py/.ruff_cache",
        "Python test cache @ ~/code/py/.pytest_cache",
        "Python tox cache @ ~/code/py/.tox",
        "Python virtualenv @ ~/code/envonly/venv",
        "Python __pycache__ @ ~/code/plain/venv/__pycache__"}},
      {"rust only", {C::Rust}, true, {"Rust target @ ~/code/rust/target", "Rust target @ ~/target"}},
      {"go and java",
       {C::Go, C::JavaJvm},
       true,
       {"Go binary output @ ~/code/go/bin",
        "Go binary output @ ~/code/go/cmd/app/bin",
        "Maven target @ ~/code/java/target"}},
      {"ai tools only still walks for the Aider files",
       {C::AiTools},
       true,
       {"Aider chat history @ ~/code/web/.aider.chat.history.md [aider]",
        "Aider input history @ ~/code/web/.aider.input.history [aider]",
        "Aider LLM history @ ~/code/web/.aider.llm.history [aider]"}},
      {"aider files need the aider switch",
       {C::AiTools, C::Rust},
       false,
       {"Rust target @ ~/code/rust/target", "Rust target @ ~/target"}},
      {"no category that discovery serves", {C::Docker, C::Homebrew}, true, {}},
      {"every category", {}, true, kHomeTargets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    report = empty_report(0);
    records.clear();
    options.categories = c.categories;
    // Changes only the aider rule, so the other tools keep their settings from case to case. Each
    // case sets it again, which undoes the one that turned it off.
    for (auto& rule : options.ai_tool_rules) {
      if (rule.key == "aider") rule.scan_enabled = c.aider_scan;
    }
    EXPECT_EQ(sorted(found({home.path()})), sorted(c.expected));
    // With no category that discovery serves, not even a start record is sent. The other cases do
    // send records, which shows that the walk ran.
    EXPECT_EQ(records.empty(), c.what == "no category that discovery serves");
  }
}

// The build folder matches a Node rule by name and a Gradle rule through the script beside it.
// Both lead to the same path, and a path is offered once, so the first one met gives it its name.
TEST_F(DevCacheDiscoveryWalk, BuildFolderBesideGradleScriptGoesToWhicheverTheWalkMeetsFirst) {
  // Made in both orders, so that whatever order the file system lists them
  // in, both outcomes are likely to be seen.
  write_file(home / "g1/build.gradle", "x");
  make_dirs(home / "g1/build");
  make_dirs(home / "g2/build");
  write_file(home / "g2/build.gradle", "x");
  for (const bool node : {true, false}) {
    SCOPED_TRACE(node ? "node on" : "node off");
    report = empty_report(0);
    // An empty list turns every category on, Node included.
    options.categories = node ? std::vector<C>{} : std::vector<C>{C::JavaJvm};
    std::vector<std::string> expected;
    for (const char* g : {"g1", "g2"}) {
      const auto order = listing_order(home / g);
      // Each project holds just these two entries, so the first one listed decides.
      const bool dir_first = order.front() == "build";
      // If g1 lists build first, Node turns it into "build output". If it lists build.gradle
      // first, or Node is off, it is "Gradle build output".
      expected.push_back(fmt::format("{} @ ~/{}/build", node && dir_first ? "build output" : "Gradle build output", g));
    }
    EXPECT_EQ(sorted(found({home / "g1", home / "g2"})), sorted(expected));
  }
}

// The roots lie one level below the project files, so the lookup has to climb past the root on
// disk. The tree under other has the same folders without markers and gives nothing.
TEST_F(DevCacheDiscoveryWalk, MarkersAboveTheDiscoveryRootCount) {
  write_file(home / "proj/go.mod", "x");
  write_file(home / "proj/requirements.txt", "x");
  make_dirs(home / "proj/sub/bin");
  make_dirs(home / "proj/sub/.venv");
  make_dirs(home / "other/sub/bin");
  make_dirs(home / "other/sub/.venv");
  EXPECT_EQ(sorted(found({home / "proj/sub", home / "other/sub"})),
            sorted({"Go binary output @ ~/proj/sub/bin", "Python virtualenv @ ~/proj/sub/.venv"}));
}

TEST_F(DevCacheDiscoveryWalk, OverlappingRootsGiveEachTargetOnce) {
  build_home(home);
  // Walks the single root first to get the reference list, whose records are then dropped.
  const auto once = sorted(found({home / "code"}));
  records.clear();
  // The second and fourth roots lie inside the first, and the third is the first with a trailing
  // slash. A target is recognized by its path, so the repeated visits add nothing.
  const auto twice = found({home / "code", home / "code/web", home / "code/", home / "code/web/node_modules"});
  EXPECT_EQ(sorted(twice), once);
  // Each root is still walked: one start record per discovery root.
  std::vector<std::string> starts;
  for (const auto& r : records) {
    // A start record is the one sent before any entry has been counted, so zero paths identifies
    // it.
    if (r.scanned_path_count == 0) starts.push_back(r.current_path);
  }
  // The trailing slash of the third root is kept as given.
  EXPECT_EQ(
      starts,
      (std::vector<std::string>{home / "code", home / "code/web", home / "code/", home / "code/web/node_modules"}));
  EXPECT_EQ(report.skipped_path_count, 0u);
}

TEST_F(DevCacheDiscoveryWalk, RootsThatGiveNothingOrAreSkipped) {
  build_home(home);
  write_file(tmp / "file", "x");
  make_symlink(tmp / "missing", tmp / "dangling");
  // A link to itself cannot be resolved and gives ELOOP, whereas the dangling link above counts as
  // simply missing.
  make_symlink(tmp / "loop", tmp / "loop");
  // Separates the outcomes for a root. A missing root passes in silence, one that cannot be
  // examined is a failure, and a closed privacy folder counts as skipped. A root that is accepted
  // sends one start record, and a target found in it adds another, which gives the 2 in the
  // allowed cases.
  struct Case {
    std::string what;
    std::string root;
    std::vector<std::string> allowed;
    std::uint64_t skipped;
    std::vector<DevelopmentCacheScanFailure> failures;
    std::size_t records;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"missing", tmp / "missing", {}, 0, {}, 0, {}},
      {"below a file", tmp / "file/below", {}, 0, {}, 0, {}},
      {"a regular file", tmp / "file", {}, 0, {}, 0, {}},
      {"dangling link", tmp / "dangling", {}, 0, {}, 0, {}},
      {"link loop", tmp / "loop", {}, 0, {{tmp / "loop", os_error_text(ELOOP)}}, 0, {}},
      {"in Documents", home / "Documents/proj", {}, 1, {}, 0, {}},
      {"in Documents, allowed",
       home / "Documents/proj",
       {"documents"},
       0,
       {},
       2,
       {"node_modules @ ~/Documents/proj/node_modules"}},
      {"in Music, media allowed", home / "Music", {"media"}, 0, {}, 2, {"node_modules @ ~/Music/x/node_modules"}},
      {"in a protected folder: accepted, then passed over", home / "Library/Containers/app", {}, 0, {}, 1, {}},
      {"in the restore area", home / ".vantor/trash", {}, 0, {}, 1, {}},
      {"in a catalogue cache", home / ".npm/_cacache", {}, 0, {}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below belong to one case, so both collections start empty each time.
    report = empty_report(0);
    records.clear();
    options.allowed_privacy_scoped_dirs = c.allowed;
    EXPECT_EQ(found({c.root}), c.targets);
    EXPECT_EQ(report.skipped_path_count, c.skipped);
    EXPECT_EQ(report.failures, c.failures);
    // The counter and the list of failures must stay in step.
    EXPECT_EQ(report.failed_path_count, c.failures.size());
    EXPECT_EQ(records.size(), c.records);
  }
}

TEST_F(DevCacheDiscoveryWalk, ExcludedPathsByWholeComponents) {
  write_file(home / "p/big/node_modules/x", "x");
  write_file(home / "p/bigger/node_modules/x", "x");
  write_file(home / "p/keep/dist/x", "x");
  // The first entry ends in a slash and must still match the folder, but not its neighbour bigger.
  // The second excludes a folder that would itself be a target.
  options.exclude_paths = {home / "p/big/", home / "p/keep/dist"};
  EXPECT_EQ(found({home / "p"}), std::vector<std::string>{"node_modules @ ~/p/bigger/node_modules"});
  // Passed over inside a walk is not counted as skipped; an excluded root is.
  EXPECT_EQ(report.skipped_path_count, 0u);
  EXPECT_EQ(found({home / "p/big"}), std::vector<std::string>{});
  // The count was still 0 after the first run, so the 1 comes from the excluded root alone.
  EXPECT_EQ(report.skipped_path_count, 1u);
}

// When the scan root is the home folder, each child becomes a root of its own, files and hidden
// folders included. Closed and excluded children are left out and counted.
TEST_F(DevCacheDiscoveryWalk, HomeChildrenAreDiscoveryRootsInListingOrder) {
  write_file(home / "Cargo.toml", "x");
  make_dirs(home / "target");
  make_dirs(home / ".hidden");
  make_dirs(home / "Desktop");
  make_dirs(home / "Pictures");
  make_dirs(home / "skip");
  options.exclude_paths = {home / "skip"};
  std::vector<std::string> expected;
  for (const auto& name : listing_order(home.path())) {
    if (name != "Desktop" && name != "Pictures" && name != "skip") expected.push_back(home / name);
  }
  // The trailing slash still identifies the home folder and does not end up doubled in the
  // children's paths.
  EXPECT_EQ(project_discovery_roots(home.path() + "/", options, report), expected);
  // Desktop, Pictures and the excluded skip folder.
  EXPECT_EQ(report.skipped_path_count, 3u);

  // As a scan root the home folder gives one start record per child.
  report = empty_report(0);
  // Cargo.toml is itself a root here and leads to the target folder beside it, which is also a
  // root. The target still appears once.
  EXPECT_EQ(found({home.path()}), std::vector<std::string>{"Rust target @ ~/target"});
  std::vector<std::string> starts;
  for (const auto& r : records) {
    if (r.scanned_path_count == 0) starts.push_back(r.current_path);
  }
  // A regular file among the children gets a start record too, although a file given directly as a
  // scan root gets none.
  EXPECT_EQ(starts, expected);

  // A link to the home folder is not the home folder: walked as one root.
  make_symlink(home.path(), tmp / "homelink");
  EXPECT_EQ(project_discovery_roots(tmp / "homelink", options, report), std::vector<std::string>{tmp / "homelink"});
}

// The link is called node_modules but leads to an ordinary project, so its name must not turn it
// into a target. What is found inside keeps the path through the link.
TEST_F(DevCacheDiscoveryWalk, RootLinkToAFolderIsEnteredButItsNameMeansNothing) {
  write_file(home / "proj/dist/x", "x");
  make_symlink(home / "proj", tmp / "node_modules");
  EXPECT_EQ(found({tmp / "node_modules"}), std::vector<std::string>{"dist output @ " + tmp / "node_modules/dist"});
}

// Level 0 is a child of the home folder, so code is 0, code/web is 1 and code/web/dist is 2. The
// top-level target needs no depth, because its Cargo.toml is itself a root.
TEST_F(DevCacheDiscoveryWalk, DepthLimitStopsTheWalk) {
  build_home(home);
  struct Case {
    std::size_t depth;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> level2 = {"node_modules @ ~/code/web/node_modules",
                                           "dist output @ ~/code/web/dist",
                                           ".nuxt output @ ~/code/web/.nuxt",
                                           "build output @ ~/code/web/build",
                                           "dist archive @ ~/code/web/dist.zip",
                                           "build archive @ ~/code/web/build-2024.zip",
                                           "Aider chat history @ ~/code/web/.aider.chat.history.md [aider]",
                                           "Aider input history @ ~/code/web/.aider.input.history [aider]",
                                           "Aider LLM history @ ~/code/web/.aider.llm.history [aider]",
                                           "Rust target @ ~/code/rust/target",
                                           "Python virtualenv @ ~/code/py/.venv",
                                           "Python type cache @ ~/code/py/.mypy_cache",
                                           "Python lint cache @ ~/code/py/.ruff_cache",
                                           "Python test cache @ ~/code/py/.pytest_cache",
                                           "Python tox cache @ ~/code/py/.tox",
                                           "Python virtualenv @ ~/code/envonly/venv",
                                           "Go binary output @ ~/code/go/bin",
                                           "Maven target @ ~/code/java/target",
                                           "node_modules @ ~/code/caf\xEF\xBF\xBD/node_modules",
                                           "Rust target @ ~/target"};
  // Adds what lies one level further down: .next is at level 2, so .next/cache is at 3. The two
  // targets still missing, .next/server/dist and go/cmd/app/bin, are at level 4.
  auto level3 = level2;
  for (const char* t : {".next cache @ ~/code/web/.next/cache",
                        "Python __pycache__ @ ~/code/py/pkg/__pycache__",
                        "Python __pycache__ @ ~/code/plain/venv/__pycache__",
                        "Python __pycache__ @ ~/code/nogo/bin/__pycache__"}) {
    level3.push_back(t);
  }
  const std::vector<std::pair<std::size_t, std::vector<std::string>>> cases = {
      {0, {"Rust target @ ~/target"}},
      {1, {"Rust target @ ~/target"}},
      {2, level2},
      {3, level3},
      {4, kHomeTargets},
  };
  // The home folder's children are the discovery roots (level 0).
  for (const auto& [depth, expected] : cases) {
    SCOPED_TRACE(depth);
    report = empty_report(0);
    // The limit is inclusive: a depth of 2 still offers entries at level 2.
    options.discovery_max_depth = depth;
    EXPECT_EQ(sorted(found({home.path()})), sorted(expected));
  }
  // Level 0 is the root itself, whose name is tested.
  options.discovery_max_depth = 0;
  EXPECT_EQ(found({home / "code/web/node_modules"}),
            std::vector<std::string>{"node_modules @ ~/code/web/node_modules"});
}

TEST_F(DevCacheDiscoveryWalk, ProgressEveryHundredTwentyEighthEntryThenPerTarget) {
  // A chain of 127 folders makes the 128th entry a target, in a known order.
  std::string p = tmp / "chain";
  // Adds d1 to d126. With the chain folder counted as the first entry, 1 + 126 = 127 folders come
  // before node_modules, which is therefore entry 128.
  for (int i = 1; i < 127; ++i) p += fmt::format("/d{}", i);
  make_dirs(p + "/node_modules");
  EXPECT_EQ(found({tmp / "chain"}), std::vector<std::string>{"node_modules @ " + p + "/node_modules"});
  // Entry 128 is both the periodic point and a target, so the same record is sent twice after the
  // start record.
  EXPECT_EQ(records,
            (std::vector<DevelopmentCacheScanProgress>{record(tmp / "chain", 0, 0),
                                                       record(p + "/node_modules", 0, 128),
                                                       record(p + "/node_modules", 0, 128)}));

  // Counters are per discovery root and count files apart; a failure of an
  // earlier root shows in the later records.
  records.clear();
  report = empty_report(0);
  // The root is entry 1, so the 127th file, order[126], is entry 128 with 127 files counted, and
  // order[254] is entry 256 with 255. The 301 entries end before the next multiple, 384.
  for (int i = 0; i < 300; ++i) write_file(tmp / fmt::format("flat/f{:03}", i), "x");
  make_symlink(tmp / "loop", tmp / "loop");
  const auto order = listing_order(tmp / "flat");
  EXPECT_EQ(found({tmp / "loop", tmp / "flat"}), std::vector<std::string>{});
  // The loop sends no record of its own, but its failure is already counted in the first record of
  // flat. The path and file counters start again at zero.
  EXPECT_EQ(records,
            (std::vector<DevelopmentCacheScanProgress>{record(tmp / "flat", 0, 0, 1),
                                                       record(tmp / "flat/" + order[126], 127, 128, 1),
                                                       record(tmp / "flat/" + order[254], 255, 256, 1)}));

  // A trigger file among the home folder's children counts itself in its
  // record; the folder it names is found once, by whichever comes first.
  records.clear();
  report = empty_report(0);
  write_file(home / "go.mod", "x");
  make_dirs(home / "bin");
  options.categories = {C::Go};
  EXPECT_EQ(found({home.path()}), std::vector<std::string>{"Go binary output @ ~/bin"});
  std::vector<DevelopmentCacheScanProgress> expected;
  bool bin_found = false;
  for (const auto& name : listing_order(home.path())) {
    expected.push_back(record(home / name, 0, 0));
    // The first of the two children to be walked gives the target record. Through go.mod the
    // record names that file and counts one file and one entry; through bin it names the folder
    // and counts no file. The second child meets a known path and sends only its start record.
    if (!bin_found) expected.push_back(name == "go.mod" ? record(home / "go.mod", 1, 1) : record(home / "bin", 0, 1));
    bin_found = true;
  }
  EXPECT_EQ(records, expected);

  records.clear();
  EXPECT_EQ(found({}), std::vector<std::string>{});
  EXPECT_TRUE(records.empty());
}

TEST_F(DevCacheDiscoveryWalk, NamesThatAreNotUtf8MatchNothingAndBecomeLossyText) {
  // The extra byte makes this an ordinary folder, so it is entered and the dist inside it is
  // offered.
  const std::string bad = "node_modules\xff";
  write_file(tmp / "r/" + bad + "/dist/x", "x");
  write_file(tmp / "r/" + kInvalid + "/.next/cache/x", "x");
  // Has the shape of a dist archive, but the invalid byte rules it out.
  write_file(tmp / "r/dist_\xfe.zip", "x");
  const auto targets = found({tmp / "r"});
  EXPECT_EQ(sorted(targets),
            sorted({"dist output @ " + utf8::lossy(tmp / "r/" + bad + "/dist"),
                    ".next cache @ " + utf8::lossy(tmp / "r/" + kInvalid + "/.next/cache")}));
  // Holds for every record, including those about folders whose raw names are invalid.
  for (const auto& r : records) EXPECT_TRUE(utf8::is_valid(r.current_path)) << r.current_path;
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const DevelopmentCacheScanProgress& r) {
    return r.current_path == utf8::lossy(tmp / "r/" + kInvalid + "/.next/cache");
  }));
}

TEST_F(DevCacheDiscoveryWalk, CancelEndsThePhaseAtOnceKeepingWhatWasFound) {
  build_home(home);
  std::size_t total = 0;
  // Never cancels and only counts how often the walk asks. That total is what the cancel points
  // below are measured against.
  const auto full = discover({home.path()}, [&] {
    ++total;
    return false;
  });
  ASSERT_EQ(full.size(), kHomeTargets.size());
  std::size_t previous = 0;
  // The values have to rise, because each run is compared with the one before. total + 1 is never
  // reached, so the last run finishes by itself.
  for (std::size_t n :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, total / 4, total / 2, total - 1, total, total + 1}) {
    SCOPED_TRACE(n);
    report = empty_report(0);
    records.clear();
    std::size_t calls = 0;
    // Says stop from the n-th question on.
    const auto got = discover({home.path()}, [&] { return ++calls >= n; });
    // Asked once more than it took to say stop: never again after.
    EXPECT_EQ(calls, std::min(n, total));
    // Stopping at the very last question, n equal to total, still counts as cancelled.
    EXPECT_EQ(report.cancelled, n <= total);
    ASSERT_LE(got.size(), full.size());
    // An interrupted run returns the beginning of the full list, in the same order, and nothing
    // else.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin()));
    // Asking for the stop later must never yield fewer targets.
    EXPECT_GE(got.size(), previous);
    previous = got.size();
  }
  EXPECT_EQ(previous, full.size());
}

TEST_F(DevCacheDiscoveryWalk, CancelInsideAWalkAbandonsIt) {
  // The tree has 1 + 40 + 40 = 81 entries, below the 128 that bring a periodic record. The first
  // record with a path count above zero is therefore the one for the first target.
  for (int i = 0; i < 40; ++i) make_dirs(tmp / fmt::format("r/p{}/node_modules", i));
  std::mutex m;
  bool seen_target = false;
  // Lists the root twice, so a cancel that ended only the current walk would show in a second
  // pass.
  options.roots = {tmp / "r", tmp / "r"};
  // Calls the function directly, because the progress callback here has to set the flag that the
  // cancel test reads. The catalogue is left empty, as no catalogue cache lies in this tree.
  const auto targets = discover_project_targets(
      options,
      DiscoveryCategories::from_options(options),
      {},
      report,
      [&](DevelopmentCacheScanProgress p) {
        std::lock_guard<std::mutex> lock(m);
        seen_target = seen_target || p.scanned_path_count > 0;
      },
      [&] {
        std::lock_guard<std::mutex> lock(m);
        // Shares the lock with the progress callback, so the flag can be read while another thread
        // reports.
        return seen_target;
      });
  // One target out of forty: the walk stopped before the next one, and what had been found was
  // kept.
  EXPECT_EQ(targets.size(), 1u);
  EXPECT_TRUE(report.cancelled);
}

TEST_F(DevCacheDiscoveryWalk, UnreadableFoldersBecomeFailuresAndTheWalkGoesOn) {
  write_file(home / "p/locked/node_modules/x", "x");
  write_file(home / "p/open/node_modules/x", "x");
  write_file(home / "noaccess/inner/dist/x", "x");
  make_dirs(home / "closedroot");
  make_dirs(home / "unlistable");
  write_file(home / "unlistable/Cargo.toml", "x");
  ::chmod((home / "p/locked").c_str(), 0);
  ::chmod((home / "noaccess").c_str(), 0);
  ::chmod((home / "closedroot").c_str(), 0);
  ORLO_EXPECT_UNPRIVILEGED([&] {
    bool ok = true;
    // Builds the message for a folder whose listing fails inside the walk. A root that cannot even
    // be examined carries the plain system text instead.
    const auto io = [](const std::string& p) {
      return fmt::format("IO error for operation on {}: {}", p, os_error_text(EACCES));
    };
    // One locked folder must not keep its readable neighbour from being found.
    ok &= child_check(found({home / "p"}) == std::vector<std::string>{"node_modules @ ~/p/open/node_modules"},
                      "the readable project is found");
    ok &= child_check(report.failures ==
                          std::vector<DevelopmentCacheScanFailure>{{home / "p/locked", io(home / "p/locked")}},
                      "one failure for the locked folder");
    // Clears the failure of the first part, so the next comparison sees only its own two.
    report = empty_report(0);
    ok &= child_check(found({home / "noaccess/inner", home / "closedroot"}).empty(), "nothing found");
    // inner lies below a folder without search permission, so examining it already fails.
    // closedroot can be examined through the home folder and fails only when it is listed, hence
    // the longer text.
    ok &= child_check(report.failures ==
                          std::vector<DevelopmentCacheScanFailure>{{home / "noaccess/inner", os_error_text(EACCES)},
                                                                   {home / "closedroot", io(home / "closedroot")}},
                      "a root that cannot be examined, a root that cannot be read");
    ok &= child_check(report.failed_path_count == 2, "both counted");
    return ok;
  });

  // A home folder that can be examined but not listed.
  options.home = home / "unlistable";
  ::chmod(options.home.c_str(), 0111);
  // Mode 0111 allows passing through but not listing, so no children are known and the home folder
  // yields no roots, just one failure with the plain system text.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    const auto roots = project_discovery_roots(options.home, options, report);
    return child_check(roots.empty(), "no roots") &&
           child_check(report.failures ==
                           std::vector<DevelopmentCacheScanFailure>{{options.home, os_error_text(EACCES)}},
                       "the listing failure");
  });
}

// Works on path strings alone. Paths are compared by components, so doubled and trailing slashes
// do not matter and bigger is not inside big. An excluded path stays excluded even when its
// privacy key is given, and Documents is special only directly under the home folder.
TEST(DevCacheDiscoveryExclusion, ExcludePathsThenPrivacyScopes) {
  struct Case {
    std::string path;
    std::vector<std::string> exclude;
    std::vector<std::string> allowed;
    bool excluded;
  };
  const Case cases[] = {
      {"/h/code/big", {"/h/code/big"}, {}, true},
      {"/h/code/big/x/y", {"/h/code/big/"}, {}, true},
      {"/h/code//big/", {"/h/code/big"}, {}, true},
      {"/h/code/bigger", {"/h/code/big"}, {}, false},
      {"/h/code", {"/h/code/big"}, {}, false},
      {"/h/Documents", {}, {}, true},
      {"/h/Documents/p", {}, {}, true},
      {"/h/Documentsx", {}, {}, false},
      {"/h/Desktop/a", {}, {}, true},
      {"/h/Downloads/a", {}, {"documents"}, true},
      {"/h/Pictures/a", {}, {"photos"}, false},
      {"/h/Documents/p", {}, {"documents"}, false},
      {"/h/Movies/a", {}, {"media"}, false},
      {"/h/Music", {}, {"media"}, false},
      {"/h/Music", {}, {"Media"}, true},
      {"/h/Documents/p/q", {"/h/Documents/p"}, {"documents"}, true},
      {"/other/Documents", {}, {}, false},
  };
  for (const auto& c : cases) {
    // Starts from fresh options each time, so one case's lists do not carry over.
    auto o = DevelopmentCacheScanOptions::new_options("/h", {});
    o.exclude_paths = c.exclude;
    o.allowed_privacy_scoped_dirs = c.allowed;
    EXPECT_EQ(is_excluded(c.path, o), c.excluded) << c.path;
  }
}

// Our own folders are recognized only directly in the home, so /h/code/.vantor is an ordinary
// folder. .local and .var stay open, since only .local/share and .var/app are protected. The home
// is given with a trailing slash, which must make no difference.
TEST(DevCacheDiscoveryExclusion, ProtectedFoldersAndOurOwn) {
  auto o = DevelopmentCacheScanOptions::new_options("/h/", {});
  // Applications' data: Electron's and the XDG data folder, Flatpak's sandboxes;
  // a macOS Library folder is not entered at all.
  const std::pair<std::string, bool> cases[] = {
      {"/h/.config", true},
      {"/h/.config/Code/User", true},
      {"/h/.local/share/pnpm/global", true},
      {"/h/.local", false},
      {"/h/.var/app/org.gimp.GIMP", true},
      {"/h/.var", false},
      {"/h/.cache", false},
      {"/h/Library", true},
      {"/h/Library/Containers/x/y", true},
      {"/h/Libraryx", false},
      {"/h/.vantor/trash/x/payload", true},
      {"/h/.van-tor", true},
      {"/h/.vantorx", false},
      {"/other/Library/Containers", false},
      {"/other/.config", false},
      {"/h/code/.vantor", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_project_discovery_protected_path(path, o), expected) << path;

  // The XDG folders the user set are the ones protected.
  o.xdg.config = "/cfg";
  // A set XDG folder replaces the default, so /h/.config loses its protection below.
  o.xdg.data = "/data";
  EXPECT_TRUE(is_project_discovery_protected_path("/cfg/Code", o));
  EXPECT_TRUE(is_project_discovery_protected_path("/data/zed", o));
  EXPECT_FALSE(is_project_discovery_protected_path("/h/.config/Code", o));
}

// Names such as .git, node_modules and target are pruned even with every switch on. Others depend
// on one switch: dist is pruned only with Node off, bin only with Go off. .venv stays open with
// Python on, because a folder of that name without an environment still has to be walked.
TEST(DevCacheDiscoveryNames, PruningByNameAndSwitches) {
  struct Case {
    std::string name;
    bool node, go, python;
    bool pruned;
  };
  const Case cases[] = {
      {".git", true, true, true, true},           {"node_modules", true, true, true, true},
      {"target", true, true, true, true},         {"dist", true, false, false, false},
      {"dist", false, true, true, true},          {".next", false, true, true, true},
      {".next", true, false, false, false},       {".nuxt", false, true, true, true},
      {"build", false, true, true, true},         {"bin", true, false, true, true},
      {"bin", false, true, false, false},         {"venv", true, true, false, true},
      {".venv", true, true, true, false},         {"__pycache__", true, true, false, true},
      {".pytest_cache", true, true, false, true}, {".tox", true, true, false, true},
      {".Git", true, true, true, false},          {"src", false, false, false, false},
      {"target\xff", true, true, true, false},    {"vendor", false, false, false, true},
      {"site-packages", true, true, true, true},  {"dist-packages", true, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_prune_project_discovery_dir("/p/" + c.name, c.node, c.go, c.python), c.pruned)
        << c.name << " " << c.node << c.go << c.python;
  }
}

// The part before .zip has to be exactly dist or build, or go on with a hyphen or underscore:
// "dist-.zip" passes with nothing after the hyphen and "distx.zip" does not. Case counts, and a
// second .zip rules the name out.
TEST(DevCacheDiscoveryNames, ArchiveNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"dist.zip", "dist archive"},
      {"build.zip", "build archive"},
      {"dist-.zip", "dist archive"},
      {"build_.zip", "build archive"},
      {"dist_2024.zip", "dist archive"},
      {"build-1.0.zip", "build archive"},
      {"Dist.zip", std::nullopt},
      {"dist.ZIP", std::nullopt},
      {"distx.zip", std::nullopt},
      {"buildx.zip", std::nullopt},
      {"dist.zip.zip", std::nullopt},
      {"dist-a.zip.zip", std::nullopt},
      {"xdist.zip", std::nullopt},
      {"dist.zipx", std::nullopt},
      {"dist", std::nullopt},
      {".zip", std::nullopt},
      {"dist-\xff.zip", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    // Nothing exists at this path, so the answer comes from the name alone.
    const auto t = node_project_file_target_for_path("/p/" + name);
    ASSERT_EQ(t.has_value(), expected.has_value()) << name;
    // Both sides are empty here, so there is no target to look into.
    if (!t) continue;
    EXPECT_EQ(t->name, *expected);
    EXPECT_EQ(t->path, "/p/" + name);
    EXPECT_EQ(t->category, C::NodeFrontend);
    EXPECT_EQ(t->safety_level, SafetyLevel::Caution);
  }
}

// These names decide without looking at the disk. cache needs a parent called .next, so neither
// "/p/next/cache" nor a bare "cache" matches.
TEST(DevCacheDiscoveryNames, FolderTestsByName) {
  struct Case {
    std::string path;
    std::optional<std::string> node, python;
  };
  const Case cases[] = {
      {"/p/node_modules", "node_modules", std::nullopt},
      {"/p/dist/", "dist output", std::nullopt},
      {"/p/.nuxt", ".nuxt output", std::nullopt},
      {"/p/build", "build output", std::nullopt},
      {"/p/.next/cache", ".next cache", std::nullopt},
      {"/p/next/cache", std::nullopt, std::nullopt},
      {"cache", std::nullopt, std::nullopt},
      {"/p/.tox", std::nullopt, "Python tox cache"},
      {"/p/__pycache__", std::nullopt, "Python __pycache__"},
      {"/p/.mypy_cache", std::nullopt, "Python type cache"},
      {"/p/.ruff_cache", std::nullopt, "Python lint cache"},
      {"/p/.pytest_cache", std::nullopt, "Python test cache"},
      {"/p/Node_modules", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto n = node_project_target_for_path(c.path);
    const auto py = python_project_target_for_path(c.path);
    // Reduces the optional target to an optional name, so that a missing target and a wrong name
    // are caught by the same comparison.
    EXPECT_EQ(n ? std::optional<std::string>(n->name) : std::nullopt, c.node) << c.path;
    EXPECT_EQ(py ? std::optional<std::string>(py->name) : std::nullopt, c.python) << c.path;
    if (n) {
      // The path is returned as given: "/p/dist/" keeps its trailing slash.
      EXPECT_EQ(n->path, c.path);
    }
  }
}

// A marker may lie inside the folder or anywhere above it. The environment in c is found through a
// requirements.txt two levels up, and the ones in b and f through files inside them. A marker has
// to be a file or a link to one, so the folders named pyvenv.cfg in d and go.mod in j do not
// count.
TEST(DevCacheDiscoveryNames, EnvironmentsAndGoProjectsFromTheFilesAround) {
  TempDir t;
  // Has no marker nearby, so the name .venv alone is not enough.
  make_dirs(t / "a/.venv");
  write_file(t / "b/venv/pyvenv.cfg", "x");
  write_file(t / "c/requirements.txt", "x");
  make_dirs(t / "c/sub/venv");
  make_dirs(t / "d/venv/pyvenv.cfg");
  write_file(t / "e/real", "x");
  make_symlink(t / "e/real", t / "e/setup.cfg");
  make_dirs(t / "e/.venv");
  write_file(t / "f/.venv/uv.lock", "x");
  write_file(t / "g/go.mod", "x");
  make_dirs(t / "g/x/bin");
  make_dirs(t / "h/bin");
  // The go.mod lies inside bin itself, and the search starts at the folder it is asked about.
  write_file(t / "i/bin/go.mod", "x");
  make_dirs(t / "j/go.mod");
  make_dirs(t / "j/bin");
  const std::pair<std::string, bool> venvs[] = {
      {"a/.venv", false},
      {"b/venv", true},
      {"c/sub/venv", true},
      {"d/venv", false},
      {"e/.venv", true},
      {"f/.venv", true},
  };
  for (const auto& [rel, env] : venvs) {
    // The yes-or-no test and the function that makes the target must agree for every path.
    EXPECT_EQ(is_python_environment_path(t / rel), env) << rel;
    const auto target = python_project_target_for_path(t / rel);
    EXPECT_EQ(target.has_value(), env) << rel;
    if (target) {
      EXPECT_EQ(target->name, "Python virtualenv");
    }
  }
  const std::pair<std::string, bool> bins[] = {{"g/x/bin", true}, {"h/bin", false}, {"i/bin", true}, {"j/bin", false}};
  for (const auto& [rel, go] : bins) {
    const auto target = go_project_target_for_path(t / rel);
    EXPECT_EQ(target.has_value(), go) << rel;
    if (target) {
      EXPECT_EQ(target->name, "Go binary output");
    }
  }
  // One of the listed names is enough; the one that matches nothing does no harm.
  EXPECT_TRUE(has_ancestor_file(t / "c/sub/venv", {"nothing", "requirements.txt"}));
  // The given folder belongs to the search, not only those above it.
  EXPECT_TRUE(has_ancestor_file(t / "c", {"requirements.txt"}));
  // sub exists on the way up, but it is a folder and not a file.
  EXPECT_FALSE(has_ancestor_file(t / "c/sub/venv", {"sub"}));
}

// A manifest gives a target only if its output folder really lies beside it. r2 has no such
// folder, and in r3 target is a regular file, so both give nothing.
TEST(DevCacheDiscoveryNames, ManifestTriggersNeedTheirSiblingFolder) {
  TempDir t;
  write_file(t / "r/Cargo.toml", "x");
  make_dirs(t / "r/target");
  write_file(t / "r2/Cargo.toml", "x");
  write_file(t / "r3/Cargo.toml", "x");
  write_file(t / "r3/target", "x");
  write_file(t / "r4/Cargo.toml", "x");
  make_dirs(t / "elsewhere");
  // A link to a folder is accepted as the sibling. The target then names the link r4/target and
  // not the place it leads to.
  make_symlink(t / "elsewhere", t / "r4/target");
  write_file(t / "g/go.mod", "x");
  make_dirs(t / "g/bin");
  write_file(t / "m/pom.xml", "x");
  make_dirs(t / "m/target");
  write_file(t / "k/build.gradle.kts", "x");
  make_dirs(t / "k/build");
  using Fn = std::optional<CacheTarget> (*)(std::string_view);
  // Pairs each file with the function under test, so a manifest can also be handed to the wrong
  // one: a pom.xml means nothing to the Rust function, even with a target folder beside it.
  struct Case {
    Fn fn;
    std::string file;
    std::optional<std::string> name;
    std::string path;
  };
  const Case cases[] = {
      {rust_target_for_manifest, "r/Cargo.toml", "Rust target", "r/target"},
      {rust_target_for_manifest, "r2/Cargo.toml", std::nullopt, ""},
      {rust_target_for_manifest, "r3/Cargo.toml", std::nullopt, ""},
      {rust_target_for_manifest, "r4/Cargo.toml", "Rust target", "r4/target"},
      {rust_target_for_manifest, "m/pom.xml", std::nullopt, ""},
      {go_binary_target_for_manifest, "g/go.mod", "Go binary output", "g/bin"},
      {java_project_target_for_manifest, "m/pom.xml", "Maven target", "m/target"},
      {java_project_target_for_manifest, "k/build.gradle.kts", "Gradle build output", "k/build"},
      {java_project_target_for_manifest, "r/Cargo.toml", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto target = c.fn(t / c.file);
    // Ends the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(target.has_value(), c.name.has_value()) << c.file;
    if (!target) continue;
    EXPECT_EQ(target->name, *c.name);
    EXPECT_EQ(target->path, t / c.path);
    EXPECT_EQ(target->reclaim_paths, std::vector<std::string>{t / c.path});
  }
  // The root path has no file name that could match a manifest, and the function must cope with
  // that.
  EXPECT_FALSE(rust_target_for_manifest("/").has_value());
}

// The names are matched whole, so a missing leading dot or a missing .md gives nothing. The key
// ties each target to the aider switch.
TEST(DevCacheDiscoveryNames, AiderFilesCarryTheirKey) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {".aider.chat.history.md", "Aider chat history"},
      {".aider.input.history", "Aider input history"},
      {".aider.llm.history", "Aider LLM history"},
      {"aider.llm.history", std::nullopt},
      {".aider.chat.history", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    const auto t = ai_project_file_target("/p/" + name);
    ASSERT_EQ(t.has_value(), expected.has_value()) << name;
    if (!t) continue;
    EXPECT_EQ(t->name, *expected);
    EXPECT_EQ(t->ai_tool_key, std::optional<std::string>("aider"));
    EXPECT_EQ(t->category, C::AiTools);
  }
}

}  // namespace
}  // namespace orlo::scan::dev_cache
