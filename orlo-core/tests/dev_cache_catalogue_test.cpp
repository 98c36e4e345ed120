/*
 * Checks the list of fixed cache places that global_targets makes from the scan options: which
 * places appear, in what order, with what safety level and which reclaim paths. The fixture owns
 * one temporary folder used as the home and another used as the temporary root. Tests first change
 * the options or put entries on disk, and then call build(), which sets the categories and asks
 * for the targets afresh. Results are compared as text lines or picked out by name with named().
 * Where a target merges several children, the expected paths come from the real directory listing,
 * because their order belongs to the file system.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scan/dev_cache/catalogue.h"
#include "serial/codec.h"
#include "support.h"
#include "util/error.h"
#include "util/pathx.h"

namespace orlo::scan::dev_cache {
namespace {

using C = DevelopmentCacheCategory;
using orlo::testing::describe_target;
using orlo::testing::describe_targets;
using orlo::testing::listing_order;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::write_file;

// The full paths of `names` inside `dir`, in listing order.
std::vector<std::string> listed_paths(const std::string& dir, const std::set<std::string>& names) {
  // Walks the listing and not the set, since a std::set would give the names in sorted order while
  // merged targets keep the directory's order. A name that is not on disk adds nothing here.
  std::vector<std::string> out;
  for (const auto& n : listing_order(dir)) {
    if (names.count(n)) out.push_back(pathx::join(dir, n));
  }
  return out;
}

// Keeps duplicates and their order, so a caller can check that a name occurs exactly once, or
// which of two targets with the same name comes first.
std::vector<CacheTarget> named(const std::vector<CacheTarget>& targets, std::string_view name) {
  std::vector<CacheTarget> out;
  for (const auto& t : targets) {
    if (t.name == name) out.push_back(t);
  }
  return out;
}

class DevCacheCatalogue : public ::testing::Test {
 protected:
  // home is declared above options and is therefore constructed first, which makes home.path()
  // usable in this initializer. Pointing temp_dir at a private folder keeps entries of the
  // machine's real temporary folder out of the results.
  DevCacheCatalogue() : options(DevelopmentCacheScanOptions::new_options(home.path(), {})) {
    options.temp_dir = tmp.path();
  }

  // Replaces only the categories, so changes a test made to temp_dir, the tool rules or the XDG
  // folders stay in force over repeated calls. An empty list selects every category, and an empty
  // system_temp means there is no second temporary root.
  CatalogueTargets build(std::vector<C> categories, std::string_view system_temp = "") {
    options.categories = std::move(categories);
    return global_targets(options, system_temp);
  }

  // The order of these members matters: options is built from home.path(), so the folders must
  // stay above it.
  TempDir home;
  TempDir tmp;
  DevelopmentCacheScanOptions options;
};

// Builds one category at a time against a hand-written block, then all of them at once. The order
// of the blocks is part of the expectation, because their lines joined together must equal the
// whole catalogue.
TEST_F(DevCacheCatalogue, RowsOfEachCategoryInTableOrder) {
  // Each row at its Linux places (several for some tools), once each; the
  // macOS-only rows give nothing.
  const std::vector<std::pair<C, std::vector<std::string>>> blocks = {
      {C::NodeFrontend,
       {"npm cache @ ~/.npm",
        "pnpm store @ ~/.pnpm-store",
        "pnpm store @ ~/.local/share/pnpm/store",
        "Yarn cache @ ~/.yarn/cache",
        "Yarn cache @ ~/.cache/yarn",
        "Yarn cache @ ~/.yarn/berry/cache",
        "Bun install cache @ ~/.bun/install/cache"}},
      {C::Rust,
       {"Cargo registry cache @ ~/.cargo/registry/cache",
        "Cargo registry source @ ~/.cargo/registry/src",
        "Cargo git cache @ ~/.cargo/git"}},
      {C::Go, {"Go module cache @ ~/go/pkg/mod", "Go build cache @ ~/.cache/go-build"}},
      {C::Python, {"pip cache @ ~/.cache/pip"}},
      {C::JavaJvm,
       {"Maven local repository @ ~/.m2/repository",
        "Gradle caches @ ~/.gradle/caches",
        "Gradle daemon @ ~/.gradle/daemon",
        "Gradle wrapper @ ~/.gradle/wrapper"}},
      {C::Homebrew, {"Homebrew cache @ ~/.cache/Homebrew"}},
      // No ~/.docker in this home: no CLI metadata aggregate.
      {C::Docker, {"Docker Desktop data @ ~/.docker/desktop"}},
      {C::AiTools,
       {"HuggingFace cache @ ~/.cache/huggingface",
        "Torch model cache @ ~/.cache/torch",
        "Transformers cache @ ~/.cache/transformers",
        "Ollama models @ ~/.ollama/models",
        "LM Studio models @ ~/.lmstudio/models",
        "Codex sessions @ ~/.codex/sessions [codex]",
        "Codex archived sessions @ ~/.codex/archived_sessions [codex]",
        "Codex history @ ~/.codex/history.jsonl [codex]",
        "Codex session index @ ~/.codex/session_index.jsonl [codex]",
        "Codex cache @ ~/.codex/cache [codex]",
        "Codex state @ ~/.codex/state_5.sqlite [codex]",
        "Claude Code sessions @ ~/.claude/projects [claude]",
        "Claude Code history @ ~/.claude/history.jsonl [claude]",
        "Claude Code transient cache @ ~/.claude [claude]",
        "OpenClaw agent state @ ~/.openclaw/agents [openclaw]",
        "OpenClaw workspace @ ~/.openclaw/workspace [openclaw]",
        "Gemini CLI tmp @ ~/.gemini/tmp [gemini]",
        "Continue index @ ~/.continue/index",
        "Continue development data @ ~/.continue/dev_data",
        "Windsurf cache @ ~/.config/Windsurf/Cache",
        "Windsurf cache @ ~/.config/Windsurf/CachedData",
        "GitHub Copilot cache @ ~/.cache/github-copilot",
        "GitHub Copilot state @ ~/.config/github-copilot"}},
      {C::Xcode, {}},
      {C::Ide,
       {"VS Code cache @ ~/.config/Code/Cache",
        "VS Code cached data @ ~/.config/Code/CachedData",
        "Cursor cache @ ~/.config/Cursor/Cache",
        "Cursor cached data @ ~/.config/Cursor/CachedData",
        "Zed cache @ ~/.cache/zed",
        "Zed application data @ ~/.local/share/zed",
        "JetBrains caches @ ~/.cache/JetBrains",
        "Language server cache @ ~/.cache/typescript",
        "Language server cache @ ~/.cache/rust-analyzer",
        "Language server cache @ ~/.cache/gopls",
        "Language server cache @ ~/.cache/pyright"}},
      // No ~/.cache in this home: no aggregate target.
      {C::SystemCache, {}},
  };

  // Collects the lines of each block as the loop goes, so the whole catalogue can be compared
  // afterwards without a second table.
  std::vector<std::string> everything;
  for (const auto& [category, expected] : blocks) {
    // The home folder is still empty here, so these rows are expected whether or not their folders
    // exist. Only the aggregate targets depend on what is on disk.
    const CatalogueTargets built = build({category});
    EXPECT_EQ(describe_targets(built.targets, home.path()), expected) << serial::name_of(category);
    EXPECT_TRUE(built.failures.empty());
    for (const auto& t : built.targets) {
      EXPECT_EQ(t.category, category) << t.name;
      EXPECT_FALSE(t.merged_children) << t.name;
      EXPECT_FALSE(t.description.empty()) << t.name;
      // A recommendation has to open with the level's serialized name and a full-width colon. The
      // colon takes three bytes in UTF-8, so for "Safe" the first 4 + 3 = 7 bytes are compared. A
      // shorter text makes substr return less and the check fails without throwing.
      const std::string word = std::string(serial::name_of(t.safety_level)) + "：";
      EXPECT_EQ(t.recommendation.substr(0, word.size()), word) << t.name;
      // This row shows ~/.claude but reclaims chosen folders inside it, so path and reclaim paths
      // differ; the next test covers it.
      if (t.name != "Claude Code transient cache") {
        EXPECT_EQ(t.reclaim_paths, std::vector<std::string>{t.path}) << t.name;
      }
    }
    everything.insert(everything.end(), expected.begin(), expected.end());
  }
  // An empty category list builds every block, in category order.
  EXPECT_EQ(describe_targets(build({}).targets, home.path()), everything);
  // Two categories: their blocks only, in category order whatever the list's order.
  EXPECT_EQ(describe_targets(build({C::Homebrew, C::Rust}).targets, home.path()),
            (std::vector<std::string>{"Cargo registry cache @ ~/.cargo/registry/cache",
                                      "Cargo registry source @ ~/.cargo/registry/src",
                                      "Cargo git cache @ ~/.cargo/git",
                                      "Homebrew cache @ ~/.cache/Homebrew"}));
}

// The home folder is empty, so the six paths have to come from the row itself and not from a
// listing. ~/.claude must not be among them: it also holds projects and history.jsonl, which have
// rows of their own.
TEST_F(DevCacheCatalogue, ClaudeTransientCacheListsItsSixFoldersWhetherOrNotTheyExist) {
  const auto found = named(build({C::AiTools}).targets, "Claude Code transient cache");
  ASSERT_EQ(found.size(), 1u);
  const CacheTarget& t = found[0];
  EXPECT_EQ(t.path, home / ".claude");
  std::vector<std::string> expected;
  // The order of these names is checked too, since the paths are compared as vectors.
  for (const char* n : {"paste-cache", "image-cache", "session-env", "shell-snapshots", "debug", "tasks"}) {
    expected.push_back(home / (std::string(".claude/") + n));
  }
  EXPECT_EQ(t.reclaim_paths, expected);
  // Several reclaim paths alone do not make a target merged; the flag is set on targets gathered
  // from a folder's children.
  EXPECT_FALSE(t.merged_children);
  EXPECT_EQ(t.safety_level, SafetyLevel::Safe);
}

// Builds the list once with the default rules, then derives what each rule set should leave by
// filtering that list. Both the content and the order of what remains are therefore checked.
TEST_F(DevCacheCatalogue, AiToolSwitchesRemoveExactlyTheirTargets) {
  // One entry for each tool prefix, including aider. The aider entry yields no target: 23 rows and
  // the temporary files of codex, claude, openclaw and gemini make the 27 expected below.
  for (const char* n : {"codex-1", "claude-1", "openclaw-1", "gemini-1", "aider-1"}) write_file(tmp / n, "x");
  const auto full = build({C::AiTools}).targets;
  // 23 rows at their Linux places (Windsurf's state is taken from its folder,
  // absent here) and one temporary-file target per tool.
  ASSERT_EQ(full.size(), 27u);

  // Targets without a tool key, such as the HuggingFace cache, pass whatever is switched off. The
  // order of the full list is kept.
  const auto without = [&](const std::set<std::string>& off) {
    std::vector<std::string> out;
    for (const auto& t : full) {
      if (!t.ai_tool_key || !off.count(*t.ai_tool_key)) out.push_back(describe_target(t, home.path()));
    }
    return out;
  };
  const std::set<std::string> all_keys = {"codex", "claude", "openclaw", "gemini"};

  struct Case {
    std::vector<types::config::AiToolRuleConfig> rules;
    std::set<std::string> off;
    // Written by hand as a check on the filter, which would hide a mistyped key. Codex has six
    // rows and one temporary-file target, so 7; with Claude's 4, OpenClaw's 3 and Gemini's 2 that
    // makes 16 for all. With only Claude left on it is 16 - 4 = 12.
    std::size_t removed;
  };
  // Sets the switch of every default rule, so exactly the given key is off whatever the defaults
  // say.
  auto with_off = [](const std::string& key) {
    auto rules = types::config::default_ai_tool_rules();
    for (auto& r : rules) r.scan_enabled = r.key != key;
    return rules;
  };
  const Case cases[] = {
      {with_off("codex"), {"codex"}, 7},
      {with_off("claude"), {"claude"}, 4},
      {with_off("openclaw"), {"openclaw"}, 3},
      {with_off("gemini"), {"gemini"}, 2},
      {with_off("aider"), {}, 0},
      // No entry for a key counts as switched off.
      {{}, all_keys, 16},
      {{{"claude", true, true}}, {"codex", "openclaw", "gemini"}, 12},
      // Only the scan switch counts.
      {{{"codex", false, true}, {"claude", false, true}, {"openclaw", false, true}, {"gemini", false, true}},
       all_keys,
       16},
  };
  for (const auto& c : cases) {
    // Set before build(), which touches the categories and leaves the rules alone.
    options.ai_tool_rules = c.rules;
    const auto got = describe_targets(build({C::AiTools}).targets, home.path());
    EXPECT_EQ(got, without(c.off));
    EXPECT_EQ(got.size(), full.size() - c.removed);
  }
}

// A folder and a regular file with the prefix are both taken. The match is case-sensitive, so
// Codex-3 stays out, and so does a name without the prefix.
TEST_F(DevCacheCatalogue, TemporaryRootChildrenWithTheToolPrefix) {
  make_dirs(tmp / "codex-1");
  write_file(tmp / "codex-2", "x");
  write_file(tmp / "other", "x");
  make_dirs(tmp / "Codex-3");
  write_file(tmp / "codex-\xff", "x");  // not UTF-8: never matches
  const CatalogueTargets built = build({C::AiTools});
  EXPECT_TRUE(built.failures.empty());
  // A tool whose prefix matches nothing gets no target at all, not one with an empty list.
  EXPECT_TRUE(named(built.targets, "Claude Code temporary files").empty());

  const auto codex = named(built.targets, "Codex temporary files");
  ASSERT_EQ(codex.size(), 1u);
  const CacheTarget& t = codex[0];
  // This path is a pattern for display and names no real entry. What would be removed stands in
  // reclaim_paths only, so the two must not be exchanged.
  EXPECT_EQ(t.path, tmp.path() + "/codex-*");
  EXPECT_EQ(t.reclaim_paths, listed_paths(tmp.path(), {"codex-1", "codex-2"}));
  EXPECT_TRUE(t.merged_children);
  EXPECT_EQ(t.ai_tool_key, "codex");
  EXPECT_EQ(t.safety_level, SafetyLevel::Safe);
  EXPECT_EQ(t.category, C::AiTools);
  EXPECT_EQ(t.description, "Codex 写入 /tmp 的临时文件和目录。");
  EXPECT_EQ(t.recommendation, "Safe：临时文件可重新生成，默认可清理。");
  // Temporary-file targets follow the rows of the block.
  EXPECT_EQ(built.targets.back().name, "Codex temporary files");
}

// A folder of our own inside the real "/tmp", removed afterwards.
class OwnTmpEntry {
 public:
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array and not a string literal. The name starts with "codex-" so that the Codex prefix matches
  // it, and the unique ending keeps parallel runs apart.
  OwnTmpEntry() {
    char tmpl[] = "/tmp/codex-vantor-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // rmdir removes only an empty folder, so nothing may be created inside this one.
  ~OwnTmpEntry() { ::rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Covers the second search root, passed as system_temp. It is searched only when the configured
// root is "/tmp", and then after it; if both name the same folder it is searched once.
TEST_F(DevCacheCatalogue, WhichTemporaryRootsAreSearched) {
  TempDir system;
  write_file(tmp / "codex-a", "x");
  write_file(system / "codex-b", "x");
  // Beside any folder other than "/tmp" the system folder is not searched.
  auto codex = named(build({C::AiTools}, system.path()).targets, "Codex temporary files");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].reclaim_paths, std::vector<std::string>{tmp / "codex-a"});

  // Has to exist before the builds that list "/tmp", and stays until the test ends.
  const OwnTmpEntry own;
  // Tests membership and not equality, because the real "/tmp" may hold other entries with the
  // same prefix.
  const auto holds_own = [&](const CacheTarget& t) {
    return std::find(t.reclaim_paths.begin(), t.reclaim_paths.end(), own.path()) != t.reclaim_paths.end();
  };
  options.temp_dir = "/tmp";
  // Two targets with the same name are expected now, one for each root, with the configured root
  // first.
  codex = named(build({C::AiTools}, system.path()).targets, "Codex temporary files");
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0].path, "/tmp/codex-*");
  EXPECT_TRUE(holds_own(codex[0]));
  EXPECT_EQ(codex[1].path, system.path() + "/codex-*");
  EXPECT_EQ(codex[1].reclaim_paths, std::vector<std::string>{system / "codex-b"});

  // A system folder equal to "/tmp" by components, or none: "/tmp" once.
  for (const char* same : {"/tmp/", "//tmp", ""}) {
    // "/tmp/" and "//tmp" have the same components as "/tmp". Compared as plain text they would
    // count as a second root, and the same entries would be offered twice.
    codex = named(build({C::AiTools}, same).targets, "Codex temporary files");
    ASSERT_EQ(codex.size(), 1u) << same;
    EXPECT_TRUE(holds_own(codex[0])) << same;
  }
  // "/tmp/" counts as "/tmp"; the shown path keeps the text as given.
  options.temp_dir = "/tmp/";
  // The pattern is the given text plus "/codex-*", so the trailing slash shows up as a double
  // slash.
  codex = named(build({C::AiTools}, system.path()).targets, "Codex temporary files");
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0].path, "/tmp//codex-*");
}

TEST_F(DevCacheCatalogue, TemporaryEntriesOfOtherUsersAreLeftOut) {
  // Only root may give entries to another user, so an ordinary run skips the test and does not
  // fail.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an entry to another user";
  make_dirs(tmp / "codex-mine");
  make_dirs(tmp / "codex-theirs");
  write_file(tmp / "claude-theirs", "x");
  // The id only has to differ from that of the test process, which is 0 once the check above has
  // passed. lchown changes the entry itself and would not follow a link.
  ASSERT_EQ(::lchown((tmp / "codex-theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown((tmp / "claude-theirs").c_str(), 65534, 65534), 0);
  const auto targets = build({C::AiTools}).targets;
  const auto codex = named(targets, "Codex temporary files");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].reclaim_paths, std::vector<std::string>{tmp / "codex-mine"});
  // The only entry with Claude's prefix belongs to someone else, so the target vanishes entirely.
  EXPECT_TRUE(named(targets, "Claude Code temporary files").empty());
}

// The temporary root obeys the same permission keys as other folders of the home. Pictures opens
// with "photos", Movies and Music with "media", and the keys are lower case, so "Documents" does
// not open the Documents folder.
TEST_F(DevCacheCatalogue, TemporaryRootInAPrivacyScopedFolderNeedsItsKey) {
  struct Case {
    const char* root;
    std::vector<std::string> allowed;
    bool searched;
  };
  const Case cases[] = {
      {"Downloads/t", {}, false},
      {"Downloads/t", {"downloads"}, true},
      {"Documents", {"Documents"}, false},  // keys are exact
      {"Desktop/a/b", {"documents"}, false},
      {"Pictures/t", {"desktop", "photos"}, true},
      {"Movies/t", {"media"}, true},
      {"Music/t", {"media"}, true},
      {"Musical/t", {}, true},  // whole components only
  };
  for (const auto& c : cases) {
    const std::string root = home / c.root;
    // Every root gets a matching entry, so a missing target can only come from the privacy rule
    // and not from an empty folder.
    write_file(pathx::join(root, "codex-1"), "x");
    options.temp_dir = root;
    options.allowed_privacy_scoped_dirs = c.allowed;
    const CatalogueTargets built = build({C::AiTools});
    // A root that may not be searched gives no target, and the next check shows that it is not
    // reported as a failure either.
    EXPECT_EQ(named(built.targets, "Codex temporary files").size(), c.searched ? 1u : 0u) << c.root;
    EXPECT_TRUE(built.failures.empty()) << c.root;
  }
}

// The displayed path has the invalid byte replaced by U+FFFD, the bytes EF BF BD. The reclaim path
// keeps the raw 0xFF, since the replaced text would name a folder that does not exist.
TEST_F(DevCacheCatalogue, TemporaryRootThatIsNotUtf8) {
  const std::string root = tmp / "t\xff";
  make_dirs(root + "/codex-1");
  options.temp_dir = root;
  const auto codex = named(build({C::AiTools}).targets, "Codex temporary files");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].path, tmp.path() + "/t\xEF\xBF\xBD/codex-*");
  EXPECT_EQ(codex[0].reclaim_paths, std::vector<std::string>{root + "/codex-1"});
}

// Fills one cache folder with places claimed by other rows, places that are kept as state, and
// unclaimed ones, then checks how they are shared out between the Android Studio target and the
// user cache.
TEST_F(DevCacheCatalogue, UserCacheAndAndroidStudioFromTheCacheFolder) {
  const std::string caches = home / ".cache";
  for (const char* n : {"Homebrew",
                        "zed",
                        "com.example.app",
                        "homebrew",
                        "Google/AndroidStudio2024.1",
                        "Google/Chrome",
                        "mozilla/firefox",
                        "mozilla/other",
                        "pypoetry/virtualenvs",
                        "pypoetry/cache",
                        "sessions"}) {
    make_dirs(pathx::join(caches, n));
  }
  // The name is not valid UTF-8, yet the aggregate still takes the entry, with its raw bytes.
  write_file(pathx::join(caches, "\xff-blob"), "x");
  // Stays out of the cache folder's aggregate however it is named here.
  make_dirs(home / "Library/Caches/com.example.mac");
  // The Homebrew category is not requested here, yet its folder must still stay out of the user
  // cache: a place remains claimed when its own category is off.
  const auto targets = build({C::Ide, C::SystemCache}).targets;

  const auto studio = named(targets, "Android Studio caches");
  ASSERT_EQ(studio.size(), 1u);
  EXPECT_EQ(studio[0].path, caches + "/Google");
  EXPECT_EQ(studio[0].reclaim_paths, std::vector<std::string>{caches + "/Google/AndroidStudio2024.1"});
  EXPECT_TRUE(studio[0].merged_children);
  EXPECT_EQ(studio[0].category, C::Ide);
  EXPECT_EQ(studio[0].safety_level, SafetyLevel::Safe);
  // It sits between the editor rows and the language servers.
  EXPECT_EQ(targets[7].name, "Android Studio caches");

  // Each child its own reclaim path, never the folder; what other places claim
  // (here Homebrew, zed, Android Studio, Firefox) and the state Poetry and
  // Xfce keep there stay out; a folder holding a claimed place gives its other
  // children.
  const auto user = named(targets, "User cache");
  ASSERT_EQ(user.size(), 1u);
  std::vector<std::string> expected;
  // A partly claimed folder is replaced, at its own position in the listing, by its remaining
  // child: Google gives Chrome, mozilla gives other, pypoetry gives cache. "Homebrew" is claimed
  // while "homebrew" is not, as names are compared by case. "sessions" is left out.
  for (const auto& n : listing_order(caches)) {
    if (n == "Google") expected.push_back(caches + "/Google/Chrome");
    if (n == "mozilla") expected.push_back(caches + "/mozilla/other");
    if (n == "pypoetry") expected.push_back(caches + "/pypoetry/cache");
    if (n == "com.example.app" || n == "homebrew" || n == "\xff-blob") expected.push_back(pathx::join(caches, n));
  }
  EXPECT_EQ(user[0].path, caches);
  EXPECT_EQ(user[0].reclaim_paths, expected);
  EXPECT_TRUE(user[0].merged_children);
  EXPECT_EQ(user[0].safety_level, SafetyLevel::Caution);
  EXPECT_EQ(user[0].category, C::SystemCache);
  EXPECT_FALSE(user[0].ai_tool_key.has_value());
  EXPECT_EQ(user[0].description, "用户缓存目录（XDG），已排除本轮单独识别的 IDE 和工具缓存。");
}

// Once the XDG folders are set, the rows that follow them move there, while rows written for a
// fixed place in the home stay where they are.
TEST_F(DevCacheCatalogue, PlacesFollowTheXdgFolders) {
  TempDir cache;
  TempDir config;
  TempDir data;
  options.xdg.cache = cache.path();
  options.xdg.config = config.path();
  options.xdg.data = data.path();
  make_dirs(cache / "Google/AndroidStudio2025.1");
  make_dirs(cache / "other");
  make_dirs(cache / "pip");
  make_dirs(home / ".cache/stale");  // the default folder is no cache folder now
  // A home that matches no path keeps the lines from being shortened to "~", so they can be
  // compared with full paths.
  const auto got =
      describe_targets(build({C::Python, C::NodeFrontend, C::Ide, C::SystemCache}).targets, "/no-such-home");
  const auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
  // The slash operator binds more tightly than plus, so the path is joined first and then appended
  // to the text.
  EXPECT_TRUE(has("pnpm store @ " + data / "pnpm/store"));
  EXPECT_TRUE(has("Yarn cache @ " + cache / "yarn"));
  // The row that names ~/.cache/pip stays as it is, beside the XDG one.
  EXPECT_TRUE(has("pip cache @ " + cache / "pip"));
  EXPECT_TRUE(has("pip cache @ " + home / ".cache/pip"));
  EXPECT_TRUE(has("VS Code cache @ " + config / "Code/Cache"));
  EXPECT_TRUE(has("Zed application data @ " + data / "zed"));
  EXPECT_TRUE(has("Android Studio caches @ " + cache / "Google"));
  const auto user = named(build({C::SystemCache}).targets, "User cache");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].path, cache.path());
  // Google and pip are claimed by other rows, and ~/.cache/stale lies outside the configured cache
  // folder, which leaves one entry.
  EXPECT_EQ(user[0].reclaim_paths, std::vector<std::string>{cache / "other"});
}

// The two targets share ~/.docker but must not overlap. The desktop folder has a row of its own at
// level Danger, so the Caution target lists the other children and never the folder itself.
TEST_F(DevCacheCatalogue, DockerDesktopDataIsNotCliMetadata) {
  write_file(home / ".docker/config.json", "{}");
  make_dirs(home / ".docker/buildx");
  write_file(home / ".docker/desktop/vms/0/data/Docker.raw", "x");
  const auto targets = build({C::Docker}).targets;
  const auto desktop = named(targets, "Docker Desktop data");
  ASSERT_EQ(desktop.size(), 1u);
  EXPECT_EQ(desktop[0].reclaim_paths, std::vector<std::string>{home / ".docker/desktop"});
  EXPECT_EQ(desktop[0].safety_level, SafetyLevel::Danger);
  const auto cli = named(targets, "Docker CLI metadata");
  ASSERT_EQ(cli.size(), 1u);
  EXPECT_EQ(cli[0].path, home / ".docker");
  EXPECT_EQ(cli[0].reclaim_paths, listed_paths(home / ".docker", {"config.json", "buildx"}));
  EXPECT_TRUE(cli[0].merged_children);
  EXPECT_EQ(cli[0].safety_level, SafetyLevel::Caution);
}

// On Linux the editor keeps its caches inside its own folder: its state is
// the rest of that folder, so no byte is in both rows.
TEST_F(DevCacheCatalogue, WindsurfStateIsItsFolderLessItsCaches) {
  // The state target needs a real entry beside the caches. Without User/settings.json there would
  // be nothing left of the folder to offer.
  for (const char* n : {"Cache/a", "CachedData/b", "User/settings.json"})
    write_file(home / (std::string(".config/Windsurf/") + n), "x");
  const auto targets = build({C::AiTools}).targets;
  const auto state = named(targets, "Windsurf workspace state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].reclaim_paths, listed_paths(home / ".config/Windsurf", {"User"}));
  EXPECT_EQ(named(targets, "Windsurf cache").size(), 2u);
}

TEST_F(DevCacheCatalogue, NoAggregateTargetWithoutAnEntryToTake) {
  const std::string caches = home / ".cache";
  // Builds again on each call, so it reflects the disk as it stands at that moment. Only the two
  // names gathered from the cache folder are kept.
  const auto aggregates = [&] {
    std::vector<std::string> out;
    for (const auto& t : build({C::Ide, C::SystemCache}).targets) {
      if (t.name == "User cache" || t.name == "Android Studio caches") out.push_back(describe_target(t, home.path()));
    }
    return out;
  };
  // Missing, and a file instead of a folder.
  EXPECT_EQ(aggregates(), std::vector<std::string>{});
  // Makes the cache folder's path a regular file. It has to be unlinked again before the loop
  // below can create folders under the same path.
  write_file(caches, "x");
  EXPECT_EQ(aggregates(), std::vector<std::string>{});
  ::unlink(caches.c_str());

  // The cache folders of every tool the rows and rules name on Linux.
  for (const char* n : {"go-build",
                        "pip",
                        "Homebrew",
                        "huggingface",
                        "torch",
                        "transformers",
                        "github-copilot",
                        "zed",
                        "JetBrains",
                        "typescript",
                        "rust-analyzer",
                        "gopls",
                        "pyright",
                        "google-chrome",
                        "chromium",
                        "microsoft-edge",
                        "mozilla/firefox",
                        "BraveSoftware",
                        "fontconfig",
                        "yarn",
                        "pypoetry/virtualenvs",
                        "Google/AndroidStudio1"}) {
    // Each of these is claimed by a row or a rule. mozilla, pypoetry and Google hold nothing but a
    // claimed child, so they too leave nothing for the user cache.
    make_dirs(pathx::join(caches, n));
  }
  // Only Android Studio's own folder is left, and it has a target of its own.
  EXPECT_EQ(aggregates(), std::vector<std::string>{"Android Studio caches @ ~/.cache/Google"});
}

TEST_F(DevCacheCatalogue, UnlistableFoldersAsAnUnprivilegedUser) {
  const std::string locked_tmp = tmp / "locked";
  write_file(locked_tmp + "/codex-1", "x");
  const std::string caches = home / ".cache";
  make_dirs(caches + "/Google/AndroidStudio1");
  make_dirs(caches + "/other");
  // Mode 0311 takes away the read bit and keeps the search bit, so a child can still be reached by
  // name while listing the folder fails with EACCES.
  ASSERT_EQ(::chmod(locked_tmp.c_str(), 0311), 0);
  ASSERT_EQ(::chmod((caches + "/Google").c_str(), 0311), 0);
  options.temp_dir = locked_tmp;

  // Reports through its return value and prints each failed check, so one failure does not hide
  // the checks after it.
  const auto body = [&] {
    bool ok = true;
    const auto check = [&](bool cond, const char* what) {
      if (!cond) std::cerr << "failed: " << what << "\n";
      ok = ok && cond;
    };
    CatalogueTargets built = build({C::AiTools, C::Ide, C::SystemCache});
    // One failure for the root, however many tools look into it; never the root as a target.
    check(built.failures == std::vector<DevelopmentCacheScanFailure>{{locked_tmp, os_error_text(EACCES)}},
          "one failure for the locked root");
    for (const auto& t : built.targets) {
      check(t.name.find("temporary files") == std::string::npos, "no temporary-file target");
      check(std::find(t.reclaim_paths.begin(), t.reclaim_paths.end(), locked_tmp) == t.reclaim_paths.end(),
            "the root is never a reclaim path");
    }
    // A folder that cannot be listed is never taken whole: it holds another
    // row's place, which would then be counted twice.
    check(named(built.targets, "Android Studio caches").empty(), "no Android Studio caches");
    const auto user = named(built.targets, "User cache");
    check(user.size() == 1 && user[0].merged_children &&
              user[0].reclaim_paths == std::vector<std::string>{caches + "/other"},
          "User cache leaves the Google folder out");

    // With every temporary-file tool switched off the root is not looked at.
    options.ai_tool_rules = {{"aider", true, true}};
    built = build({C::AiTools});
    check(built.failures.empty(), "no failure when no tool needs the root");
    return ok;
  };
  ORLO_EXPECT_UNPRIVILEGED(body);
}

}  // namespace
}  // namespace orlo::scan::dev_cache
