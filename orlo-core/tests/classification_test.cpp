/*
 * Checks how paths are sorted into category, subcategory, AI data kind and risk, and how entry
 * paths are resolved. The first tests work from whole paths down to single names and words, mostly
 * through tables whose rows each state an input and its expected answer. The canonical-path tests
 * instead build real files and links in a temporary folder and compare the resolved text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include "scan/canonical.h"
#include "scan/classification.h"
#include "support.h"

namespace orlo::scan::classification {
namespace {

using types::category::Category;
using types::risk::RiskLevel;
using types::scan::AIDataKind;

// One row of the path table. The four optional fields follow the order in which the test fills a
// ScanEntryClassification, so reordering them would break the rows as well as the comparison.
struct PathCase {
  std::string path;
  std::optional<Category> category;
  std::optional<std::string> subcategory;
  std::optional<AIDataKind> kind;
  std::optional<RiskLevel> risk;
};

// Marks an absent field. std::nullopt converts to each optional type, so one name serves all four
// columns.
constexpr auto kNone = std::nullopt;

// The rows fix precedence as well as the rules themselves: "node_modules" below ".codex" stays
// with the AI tool, but below ".cargo/registry" it wins over cargo. "sessions" below
// "node_modules" even turns the path into AI session data, so moving a rule can change answers for
// paths that fit several.
TEST(ClassificationPath, RulesAndTheirOrder) {
  using C = Category;
  using K = AIDataKind;
  using R = RiskLevel;
  // AI rows carry both a subcategory and a kind, package rows only a subcategory, and development
  // rows neither. A path that fits no rule has all four fields empty, including the risk, so
  // "unclassified" differs from any risk level.
  const PathCase cases[] = {
      // One row per rule.
      {"/Users/u/Library/Caches/Cursor/Cache_Data/entry", C::AITools, "cursor", K::ToolCache, R::Safe},
      {"/home/u/.config/Cursor/User/settings.json", C::AITools, "cursor", K::Unknown, R::Dangerous},
      {"/Users/u/.codex/sessions/s.jsonl", C::AITools, "codex", K::SessionData, R::Caution},
      {"/home/u/.cache/codex/logs/a.log", C::AITools, "codex", K::ToolCache, R::Safe},
      {"/Users/u/.claude/projects/p/session-1.jsonl", C::AITools, "claude", K::SessionData, R::Caution},
      {"/c/AppData/Roaming/Claude/IndexedDB/x", C::AITools, "claude", K::IndexData, R::Caution},
      {"/Users/u/Library/Application Support/ChatGPT/Cache/x", C::AITools, "chatgpt", K::ToolCache, R::Safe},
      {"/home/u/.config/windsurf/generated/x", C::AITools, "windsurf", K::GeneratedArtifacts, R::Safe},
      {"/home/u/.vscode/extensions/github-copilot/x", C::AITools, "copilot", K::Unknown, R::Dangerous},
      {"/private/tmp/sandbox/x", C::AITools, "agent", K::WorkspaceResidue, R::Dangerous},
      {"/home/u/.agent/CachedData/x", C::AITools, "agent", K::ToolCache, R::Safe},
      {"/Users/u/project/node_modules", C::PackageManager, "node_modules", kNone, R::Safe},
      {"/home/u/.local/share/pnpm/store/v3/x", C::PackageManager, "pnpm", kNone, R::Safe},
      {"/w/.pnpm-store/v3", C::PackageManager, "pnpm", kNone, R::Safe},
      {"/home/u/.cargo/registry/cache/x", C::PackageManager, "cargo", kNone, R::Safe},
      {"/home/u/.npm/_cacache/x", C::PackageManager, "npm", kNone, R::Safe},
      {"/home/u/.cache/npm/x", C::PackageManager, "npm", kNone, R::Safe},
      {"/Users/u/Library/Caches/Yarn/v6/x", C::PackageManager, "yarn", kNone, R::Safe},
      {"/mnt/c/Users/u/AppData/Local/pip/Cache/http", C::PackageManager, "pip", kNone, R::Safe},
      {"/var/lib/apt/lists/partial", C::PackageManager, "apt", kNone, R::Safe},
      {"/var/cache/pacman/pkg/x.pkg.tar.zst", C::PackageManager, "pacman", kNone, R::Safe},
      {"/var/cache/dnf/x", C::PackageManager, "dnf", kNone, R::Safe},
      {"/Users/u/site/dist/app.js", C::Development, kNone, kNone, R::Safe},
      {"/home/u/crate/target", C::Development, kNone, kNone, R::Safe},
      {"/Users/u/Documents/report.pdf", kNone, kNone, kNone, kNone},
      // The first rule that applies wins.
      {"/home/u/.cargo/registry/src/node_modules/x", C::PackageManager, "node_modules", kNone, R::Safe},
      {"/Users/u/.codex/node_modules/x", C::AITools, "codex", K::Unknown, R::Dangerous},
      {"/home/u/.config/Cursor/.codex/x", C::AITools, "cursor", K::Unknown, R::Dangerous},
      {"/home/u/.claude/sessions/x", C::AITools, "claude", K::SessionData, R::Caution},
      {"/p/node_modules/sessions/x", C::AITools, "agent", K::SessionData, R::Caution},
      {"/p/dist/node_modules/x", C::PackageManager, "node_modules", kNone, R::Safe},
      {"/home/u/.codex/build/x", C::AITools, "codex", K::Unknown, R::Dangerous},
      // Sequences: case-sensitive, consecutive, anywhere in the path.
      {"/Users/u/.config/CURSOR/x", kNone, kNone, kNone, kNone},
      {"/Users/u/work/Cursor/notes.txt", kNone, kNone, kNone, kNone},
      {"/home/u/.config/x/Cursor/y", kNone, kNone, kNone, kNone},
      {"/mnt/backup/var/cache/dnf/x", C::PackageManager, "dnf", kNone, R::Safe},
      // Names are whole and case-sensitive.
      {"/p/Node_Modules/x", kNone, kNone, kNone, kNone},
      {"/p/my-dist/x", kNone, kNone, kNone, kNone},
      {"/p/.CODEX/x", kNone, kNone, kNone, kNone},
      // Names that are not UTF-8 take no part; the others still do.
      {"/home/u/\xff\xfe/.codex/x", C::AITools, "codex", K::Unknown, R::Dangerous},
      {"/p/node_modules\xff/x", kNone, kNone, kNone, kNone},
      {"/\xff/\xc3", kNone, kNone, kNone, kNone},
      {"", kNone, kNone, kNone, kNone},
      {"/", kNone, kNone, kNone, kNone},
  };
  for (const PathCase& c : cases) {
    const ScanEntryClassification got = classify_scan_entry_path(c.path);
    // Comparing the whole struct also catches a field that should have stayed empty. The path is
    // printed because rows have no names, and EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(got, (ScanEntryClassification{c.category, c.subcategory, c.kind, c.risk})) << c.path;
  }
}

// Takes names that are already split, so these rows test the choice of kind apart from any path
// handling.
struct KindCase {
  std::vector<std::string_view> components;
  AIDataKind kind;
  RiskLevel risk;
};

// The rows fix the order workspace, session, index, cache, generated. Position in the path does
// not decide: "indexes" stands before "sessionstore", yet the answer is session data.
TEST(ClassificationAiDataKind, FirstRowThatAppliesWins) {
  using K = AIDataKind;
  using R = RiskLevel;
  // Names that fit nothing, and an empty list, give Unknown with Dangerous, so an unrecognised
  // folder is not offered as Safe. "Session Storage" lands there because a space does not join
  // words the way "SessionStorage" is written.
  const KindCase cases[] = {
      {{"Users", "Tmp", "sessions"}, K::WorkspaceResidue, R::Dangerous},
      {{"downloads"}, K::WorkspaceResidue, R::Dangerous},
      {{"sessions", "index"}, K::SessionData, R::Caution},
      {{"SessionStorage"}, K::SessionData, R::Caution},
      {{"indexes", "sessionstore"}, K::SessionData, R::Caution},
      {{"Session Storage"}, K::Unknown, R::Dangerous},
      {{"IndexedDB", "cache"}, K::IndexData, R::Caution},
      {{"Indices"}, K::IndexData, R::Caution},
      {{"indexdb"}, K::IndexData, R::Caution},
      {{"Cache", "artifacts"}, K::ToolCache, R::Safe},
      {{"CachedData"}, K::ToolCache, R::Safe},
      {{"cachedata"}, K::ToolCache, R::Safe},
      {{"logs"}, K::ToolCache, R::Safe},
      {{"build-outputs"}, K::GeneratedArtifacts, R::Safe},
      {{"mycache", "cachedir"}, K::Unknown, R::Dangerous},
      {{}, K::Unknown, R::Dangerous},
      // Only ASCII letters are folded: the Kelvin sign does not stand for "k".
      {{"wor\u212Aspace"}, K::Unknown, R::Dangerous},
  };
  for (const KindCase& c : cases) {
    // Kind and risk are checked separately below, so a failure shows which half of the pair is
    // wrong.
    const auto [kind, risk] = ai_data_kind_for_path(c.components);
    EXPECT_EQ(kind, c.kind) << ::testing::PrintToString(c.components);
    EXPECT_EQ(risk, c.risk) << ::testing::PrintToString(c.components);
  }
}

// A word matches the whole component or a part set off by "-" or "_", ignoring ASCII case. In the
// middle, both sides need the same mark: "my-cache-dir" matches, "my-cache_dir" does not. A dot is
// no such mark, so "cache.d" fails.
TEST(ClassificationWords, ComponentMatchesAny) {
  // Named arrays are needed because the span in each row only views its words; they must outlive
  // the table.
  constexpr std::string_view cache[] = {"cache"};
  constexpr std::string_view index[] = {"index"};
  constexpr std::string_view indexes[] = {"indexes"};
  constexpr std::string_view two[] = {"cache", "logs"};
  // The word "index" also matches as a mere beginning, as in "IndexedDB" and "indexing", but not
  // at the end of "reindex". The other words get no such treatment: "indexes" does not match
  // "indexeddb", nor "cache" "cachedir".
  const struct {
    std::string_view component;
    std::span<const std::string_view> words;
    bool matches;
  } cases[] = {
      {"cache", cache, true},
      {"CACHE", cache, true},
      {"cache-v2", cache, true},
      {"cache_", cache, true},
      {"tool_cache", cache, true},
      {"-cache", cache, true},
      {"my-cache-dir", cache, true},
      {"my_cache_dir", cache, true},
      {"my-cache_dir", cache, false},
      {"mycache", cache, false},
      {"cachedir", cache, false},
      {"cache.d", cache, false},
      {"", cache, false},
      {"IndexedDB", index, true},
      {"indexing", index, true},
      {"reindex", index, false},
      {"indexeddb", indexes, false},
      {"Logs", two, true},
  };
  for (const auto& c : cases) EXPECT_EQ(component_matches_any(c.component, c.words), c.matches) << c.component;
}

// Either alias may match, at any position in the list and in any case, but only as a whole name.
// The aliases are passed in lower case, while the components keep the case they have on disk.
TEST(ClassificationWords, ContainsComponentAlias) {
  const std::vector<std::string_view> folded = {"x", "CachedData"};
  const std::vector<std::string_view> spaced = {"Session Storage"};
  const std::vector<std::string_view> second = {"SESSIONSTORE"};
  EXPECT_TRUE(contains_component_alias(folded, "cacheddata", "cachedata"));
  EXPECT_TRUE(contains_component_alias(second, "sessionstorage", "sessionstore"));
  EXPECT_FALSE(contains_component_alias(spaced, "sessionstorage", "sessionstore"));
  EXPECT_FALSE(contains_component_alias({}, "cacheddata", "cachedata"));
}

TEST(ClassificationCanonicalPath, ResolvesLinksOrKeepsThePath) {
  const testing::TempDir tmp;
  testing::write_file(tmp / "real/file", "x");
  testing::make_symlink(tmp / "real/file", tmp / "link");
  testing::make_symlink(tmp / "missing", tmp / "dangling");
  // This target is relative, so the system resolves it from the folder that holds the link, which
  // leads to the real folder beside it.
  testing::make_symlink("real", tmp / "dirlink");

  // The temporary folder may itself lie behind a link.
  const std::string base = canonicalize_entry_path(tmp.path());
  // Stops here if the base is not absolute, since each expected path below is built on it.
  ASSERT_EQ(base.front(), '/');
  EXPECT_EQ(canonicalize_entry_path(tmp / "link"), base + "/real/file");
  EXPECT_EQ(canonicalize_entry_path(tmp / "dirlink/./file"), base + "/real/file");
  // The link, the folder link and this detour through ".." must all give one spelling, so that the
  // same file reached by different ways compares equal.
  EXPECT_EQ(canonicalize_entry_path(tmp / "real/../real//file"), base + "/real/file");

  // Each input fails for its own reason: a link to nothing, a missing folder before "..", an empty
  // path, a file used as a folder, and an embedded NUL. All must come back byte for byte, without
  // tidying. The explicit length 6 keeps what follows the NUL; cut off there, the path would name
  // the existing folder "real" and resolve.
  for (const std::string& unresolved : {tmp / "dangling",
                                        tmp / "missing/../real",
                                        std::string(),
                                        tmp / "real/file/x",
                                        tmp / std::string("real\0x", 6)}) {
    EXPECT_EQ(canonicalize_entry_path(unresolved), unresolved);
  }
}

TEST(ClassificationCanonicalPath, UnsearchableFolderKeepsThePath) {
  const testing::TempDir tmp;
  testing::write_file(tmp / "closed/file", "x");
  // Mode 0700 leaves search permission on the folder to its owner alone.
  ASSERT_EQ(::chmod((tmp / "closed").c_str(), 0700), 0);
  // The detour through ".." makes the comparison telling: a resolved path would come back without
  // it, so equality shows that the input was returned as given.
  const std::string path = tmp / "closed/../closed/file";
  ORLO_EXPECT_UNPRIVILEGED([&] { return canonicalize_entry_path(path) == path; });
}

}  // namespace
}  // namespace orlo::scan::classification
