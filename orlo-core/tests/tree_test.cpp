/*
 * Checks how a flat list of scan entries becomes a tree of folders with sizes, entry counts and
 * category totals, and how entries and findings are summed up without a tree. Most of the tree
 * tests call `build_directory_tree` and compare names, paths and totals node by node; one fills a
 * `NodeMap` by hand and builds nodes from it, the two steps of filling and reading made visible.
 * Folder entries create nodes and feed categories, but their own sizes stay out of the size
 * totals. The last tests cover the exact JSON and the flat summaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analyze.h"
#include "analyzer/category_summary.h"
#include "analyzer/tree.h"
#include "serial/json.h"

namespace orlo::analyzer {
namespace {

using types::analyzer::CategorySummary;
using types::analyzer::DirectoryNode;
using types::category::Category;
using types::scan::ScanEntry;
using Kind = types::scan::ScanEntryKind;

// By default an entry has no category and is not skipped, so a test spells these out only where
// they matter.
ScanEntry entry(std::string path, Kind kind, std::uint64_t size, std::optional<Category> category = std::nullopt,
                bool skipped = false) {
  ScanEntry e;
  e.path = std::move(path);
  e.kind = kind;
  e.size = size;
  e.category = category;
  e.skipped = skipped;
  return e;
}

// Keeps the order of the node's children, so comparing the result checks their sorting as well as
// their presence.
std::vector<std::string> child_names(const DirectoryNode& n) {
  std::vector<std::string> out;
  for (const DirectoryNode& c : n.children) out.push_back(c.name);
  return out;
}

// `total_size` and `entry_count` cover the whole subtree, `direct_size` only the entries lying
// right in the folder. Folder entries are in none of the three.
struct Totals {
  std::uint64_t total_size;
  std::uint64_t direct_size;
  std::uint64_t entry_count;
  friend bool operator==(const Totals&, const Totals&) = default;
};
Totals totals(const DirectoryNode& n) { return {n.total_size, n.direct_size, n.entry_count}; }

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of `Totals`.
void PrintTo(const Totals& t, std::ostream* os) {
  *os << "{total " << t.total_size << ", direct " << t.direct_size << ", entries " << t.entry_count << "}";
}

// The path is returned exactly as given, trailing slash included, while the name is its last
// component. "/" has no such component and serves as its own name.
TEST(Tree, EmptyListGivesTheRootAlone) {
  for (const std::string root : {"/Users/u/project", "/Users/u/project/", "/"}) {
    const DirectoryNode n = tree::build_directory_tree(root, {});
    EXPECT_EQ(n.path, root);
    EXPECT_EQ(n.name, root == "/" ? "/" : "project");
    EXPECT_EQ(totals(n), (Totals{0, 0, 0}));
    EXPECT_TRUE(n.children.empty());
    EXPECT_TRUE(n.categories.empty());
  }
}

TEST(Tree, SizesRollUpAndIgnoredEntriesCountNowhere) {
  const std::vector<ScanEntry> entries = {
      entry("/r/f", Kind::File, 10),
      entry("/r/a", Kind::Directory, 4096),
      entry("/r/a/b", Kind::Directory, 4096),
      entry("/r/a/b/x", Kind::File, 5),
      entry("/r/a/b/y", Kind::Other, 7),
      entry("/r/c/d/z", Kind::File, 3),      // no entries of its own for c and c/d
      entry("/r/c/d/t", Kind::Symlink, 20),  // a link resolved to a place under the root
      entry("/r/e", Kind::Directory, 4096),  // an empty folder
      entry("/r/node_modules", Kind::Directory, 99, Category::PackageManager, true),
      entry("/rx/f", Kind::File, 1000),            // not under "/r" by components
      entry("/elsewhere/f", Kind::Symlink, 1000),  // a link resolved outside the root
      entry("/r", Kind::File, 1000),               // its folder lies above the root
  };
  const DirectoryNode root = tree::build_directory_tree("/r", entries);
  // 10 + 5 + 7 + 3 + 20 = 45 from five entries, of which only "f" with 10 lies directly in the
  // root. The 4096 of each folder is missing from the sum, and the skipped node_modules gets no
  // node at all.
  EXPECT_EQ(totals(root), (Totals{45, 10, 5}));
  ASSERT_EQ(child_names(root), (std::vector<std::string>{"a", "c", "e"}));

  const DirectoryNode& a = root.children[0];
  EXPECT_EQ(a.path, "/r/a");
  // The 12 comes from x and y, which both lie in "b", so "a" has a total but a direct size of 0.
  EXPECT_EQ(totals(a), (Totals{12, 0, 2}));
  ASSERT_EQ(child_names(a), std::vector<std::string>{"b"});
  EXPECT_EQ(totals(a.children[0]), (Totals{12, 12, 2}));
  EXPECT_EQ(a.children[0].path, "/r/a/b");

  const DirectoryNode& c = root.children[1];
  EXPECT_EQ(totals(c), (Totals{23, 0, 2}));
  ASSERT_EQ(child_names(c), std::vector<std::string>{"d"});
  EXPECT_EQ(totals(c.children[0]), (Totals{23, 23, 2}));

  const DirectoryNode& e = root.children[2];
  EXPECT_EQ(totals(e), (Totals{0, 0, 0}));
  EXPECT_TRUE(e.children.empty());
  // The only entry with a category is the skipped one, so skipped entries must not reach the
  // categories either.
  EXPECT_TRUE(root.categories.empty());
}

// The order is that of unsigned bytes: "B" (0x42) before "a" (0x61), "a" before the longer names
// it begins, '-' (0x2D) before '.' (0x2E), and 0xC3 last. Comparing signed characters or by locale
// would move the accented name.
TEST(Tree, SiblingsInByteOrderOfTheirNames) {
  std::vector<ScanEntry> entries;
  for (const char* name : {"z", "a.b", "\xC3\xA9", "a", "B", "a-b"}) {
    entries.push_back(entry(std::string("/r/") + name + "/f", Kind::File, 1));
  }
  const DirectoryNode root = tree::build_directory_tree("/r", entries);
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"B", "a", "a-b", "a.b", "z", "\xC3\xA9"}));
}

TEST(Tree, CategoriesOwnEntriesFirstThenChildrenInFirstMetOrder) {
  const std::vector<ScanEntry> entries = {
      entry("/r/sub/x", Kind::File, 5, Category::AITools),
      entry("/r/y", Kind::File, 3, Category::Development),
      entry("/r/sub", Kind::Directory, 4096, Category::PackageManager),  // counts in its own node's categories only
      entry("/r/sub/z", Kind::File, 2, Category::AITools),
      entry("/r/w", Kind::File, 1, Category::Development),
      entry("/r/plain", Kind::File, 100),
  };
  const DirectoryNode root = tree::build_directory_tree("/r", entries);
  ASSERT_EQ(root.children.size(), 1u);
  const DirectoryNode& sub = root.children[0];
  // Only x and z count here: 5 + 2 = 7. The folder's own 4096 appears in the categories below but
  // not in the size, so the two need not add up to the same figure.
  EXPECT_EQ(totals(sub), (Totals{7, 7, 2}));
  EXPECT_EQ(sub.categories,
            (std::vector<CategorySummary>{{Category::AITools, 7, 2}, {Category::PackageManager, 4096, 1}}));
  EXPECT_EQ(totals(root), (Totals{111, 104, 5}));
  // Development comes first although an AITools entry opens the list: a node puts the categories
  // of its own entries (3 + 1 = 4) ahead of those merged from its children. The entry without a
  // category adds 100 to the total and nothing here.
  EXPECT_EQ(root.categories,
            (std::vector<CategorySummary>{
                {Category::Development, 4, 2}, {Category::AITools, 7, 2}, {Category::PackageManager, 4096, 1}}));
}

TEST(Tree, RootKeptAsGivenAndFoldersMatchedByComponents) {
  const std::vector<ScanEntry> entries = {
      entry("/r//a/f", Kind::File, 1),
      entry("/r/a/./g", Kind::File, 2),
      entry("/r/a/", Kind::Directory, 4096, Category::Development),
  };
  const DirectoryNode root = tree::build_directory_tree("/r/", entries);
  EXPECT_EQ(root.path, "/r/");
  EXPECT_EQ(root.name, "r");
  ASSERT_EQ(root.children.size(), 1u);
  // Three spellings of the folder end in one node, whose path is made from components. Only the
  // root keeps its text as given, so a child of "/r/" is "/r/a" without a doubled slash.
  EXPECT_EQ(root.children[0].path, "/r/a");
  EXPECT_EQ(totals(root.children[0]), (Totals{3, 3, 2}));
  EXPECT_EQ(root.categories, (std::vector<CategorySummary>{{Category::Development, 4096, 1}}));

  // The root "/" holds every absolute path.
  const std::vector<ScanEntry> absolute = {entry("/f", Kind::File, 4), entry("/x/g", Kind::File, 5)};
  const DirectoryNode top = tree::build_directory_tree("/", absolute);
  EXPECT_EQ(totals(top), (Totals{9, 4, 2}));
  ASSERT_EQ(top.children.size(), 1u);
  EXPECT_EQ(top.children[0].path, "/x");
}

TEST(Tree, BuildNodeOfASubtreeOrOfAFolderWithoutADraft) {
  // Entries are added first and nodes built afterwards. The map holds folders alone: adding a file
  // creates the folders above it but none for the file, hence the failed lookup of "f" below.
  tree::NodeMap map("/r");
  map.add(entry("/r/a/b/f", Kind::File, 6, Category::Rust));
  map.add(entry("/r/a/g", Kind::File, 1));
  EXPECT_EQ(map.find("/r//a/"), map.find("/r/a"));
  EXPECT_TRUE(map.find("/r/a/b").has_value());
  EXPECT_FALSE(map.find("/r/a/b/f").has_value());

  // The node built takes its path from the argument, odd spelling included, while its children
  // have the map's form. Size 7 is 6 from "b" plus 1 directly in "a".
  const DirectoryNode a = tree::build_node("/r//a/", map);
  EXPECT_EQ(a.path, "/r//a/");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(totals(a), (Totals{7, 1, 2}));
  ASSERT_EQ(child_names(a), std::vector<std::string>{"b"});
  EXPECT_EQ(a.children[0].path, "/r/a/b");
  EXPECT_EQ(a.categories, (std::vector<CategorySummary>{{Category::Rust, 6, 1}}));

  // A folder the map does not know gives an empty node named after the path, not an error.
  const DirectoryNode none = tree::build_node("/r/none", map);
  EXPECT_EQ(none.name, "none");
  EXPECT_EQ(totals(none), (Totals{0, 0, 0}));
  EXPECT_TRUE(none.children.empty());
}

TEST(Tree, OddPathsNeverCrash) {
  // The explicit length of 13 in the last entry is needed because a string built from the bare
  // literal would end at the NUL byte. The empty path, "/" and the relative path do not lie under
  // "/r".
  const std::vector<ScanEntry> entries = {
      entry("/r/\xff/f", Kind::File, 1),
      entry("/r/x/..", Kind::Directory, 1),
      entry("", Kind::File, 1),
      entry("/", Kind::File, 1),
      entry("relative/f", Kind::File, 1),
      entry(std::string("/r/nul\0name/f", 13), Kind::File, 1),
  };
  const DirectoryNode root = tree::build_directory_tree("/r", entries);
  // Two files of size 1 count, one under the 0xFF folder and one under the name with the NUL. "x"
  // comes from a folder entry alone and adds a node but no size.
  EXPECT_EQ(totals(root), (Totals{2, 0, 2}));
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].name, std::string("nul\0name", 8));
  EXPECT_EQ(root.children[1].name, "x");
  // A name that is not UTF-8 shows the whole path with the bad bytes replaced.
  EXPECT_EQ(root.children[2].name, "/r/\xEF\xBF\xBD");

  // With an empty root every path lies under it.
  const DirectoryNode any = tree::build_directory_tree("", entries);
  EXPECT_EQ(any.entry_count, 5u);  // every entry but the folder
}

TEST(Tree, WideAndDeepListInAnyOrder) {
  std::vector<ScanEntry> entries;
  std::uint64_t expected = 0;
  // Each folder adds 0 + 1 + ... + 99 = 4950, so 400 of them give 1,980,000 bytes in 40,000 files;
  // the single deep file raises both figures by one.
  for (int d = 0; d < 400; ++d) {
    const std::string dir = "/r/wide/d" + std::to_string(d);
    entries.push_back(entry(dir, Kind::Directory, 4096));
    for (int f = 0; f < 100; ++f) {
      entries.push_back(entry(dir + "/f" + std::to_string(f), Kind::File, static_cast<std::uint64_t>(f)));
      expected += static_cast<std::uint64_t>(f);
    }
  }
  std::string deep = "/r/deep";
  for (int i = 0; i < 2000; ++i) deep += "/l";
  entries.push_back(entry(deep + "/f", Kind::File, 1));
  // Files before their folders: every missing folder is created on the way.
  std::reverse(entries.begin(), entries.end());

  const DirectoryNode root = tree::build_directory_tree("/r", entries);
  EXPECT_EQ(totals(root), (Totals{expected + 1, 0, 40'001}));
  ASSERT_EQ(child_names(root), (std::vector<std::string>{"deep", "wide"}));
  EXPECT_EQ(root.children[1].children.size(), 400u);
  const DirectoryNode* n = &root.children[0];
  int levels = 0;
  // Goes down the chain one child at a time, since "deep" sorts before "wide" and is child 0. The
  // one file is counted at each level, and 2000 steps lead to the folder that holds it.
  while (!n->children.empty()) {
    ASSERT_EQ(n->children.size(), 1u);
    EXPECT_EQ(n->entry_count, 1u);
    n = &n->children[0];
    ++levels;
  }
  EXPECT_EQ(levels, 2000);
  EXPECT_EQ(n->path, deep);
  EXPECT_EQ(totals(*n), (Totals{1, 1, 1}));
}

// Folders are found from the chain of those last met while the list goes in
// walk order; going back up, other spellings of a folder and look-alike names
// must give the tree the list gives in any other order.
TEST(Tree, WalkOrderReturnsAndOtherSpellingsGiveTheSameTree) {
  // The file sizes are distinct powers of two, so a total shows exactly which files were counted.
  // 5119 is 1023 + 4096: the 1024 and 2048 missing from it belong to the two entries that have no
  // place in the tree.
  const std::vector<ScanEntry> walked = {
      entry("/r/a", Kind::Directory, 4096),
      entry("/r/a/f", Kind::File, 1),
      entry("/r/a/b", Kind::Directory, 4096),
      entry("/r/a/b/g", Kind::File, 2),
      entry("/r/a/b/c", Kind::Directory, 4096),
      entry("/r/a/b/c/h", Kind::File, 4),
      entry("/r/a/i", Kind::File, 8),    // back up two levels
      entry("/r/ab/j", Kind::File, 16),  // a look-alike of /r/a
      entry("/r/a//k", Kind::File, 32),
      entry("/r/a/./b/l", Kind::File, 64),
      entry("/r/a/b/", Kind::Directory, 4096),
      entry("/r/a/b/../m", Kind::File, 128),  // ".." is a folder name of its own
      entry("/r/a/b/../n", Kind::File, 256),
      entry("/r/a/b/c/..", Kind::Directory, 4096),
      entry("/r/a/b/c/../o", Kind::File, 512),
      entry("/r", Kind::File, 1024),      // its folder lies above the root
      entry("/q/a/p", Kind::File, 2048),  // outside the root
      entry("/r/a/q", Kind::File, 4096),
  };
  const DirectoryNode forward = tree::build_directory_tree("/r", walked);
  std::vector<ScanEntry> reversed(walked.rbegin(), walked.rend());
  // Compares whole nodes, categories included. No entry here has a category, because their
  // first-met order would depend on the direction of the list.
  EXPECT_EQ(tree::build_directory_tree("/r", reversed), forward);

  EXPECT_EQ(totals(forward), (Totals{5119, 0, 11}));
  ASSERT_EQ(child_names(forward), (std::vector<std::string>{"a", "ab"}));
  const DirectoryNode& a = forward.children[0];
  // The total is 5119 less the 16 of "ab", which a match by text prefix would have put here.
  // Direct are f, i, k and q: 1 + 8 + 32 + 4096 = 4137.
  EXPECT_EQ(totals(a), (Totals{5103, 4137, 10}));
  ASSERT_EQ(child_names(a), std::vector<std::string>{"b"});
  const DirectoryNode& b = a.children[0];
  // 66 is g and l (2 + 64). The rest comes from the two child folders, 384 under ".." and 516
  // under "c"; ".." is not resolved, and sorts first because '.' is below 'c'.
  EXPECT_EQ(totals(b), (Totals{966, 66, 6}));
  ASSERT_EQ(b.children.size(), 2u);
  EXPECT_EQ(b.children[0].path, "/r/a/b/..");
  EXPECT_EQ(totals(b.children[0]), (Totals{384, 384, 2}));
  EXPECT_EQ(b.children[1].path, "/r/a/b/c");
  EXPECT_EQ(totals(b.children[1]), (Totals{516, 4, 2}));
  ASSERT_EQ(b.children[1].children.size(), 1u);
  EXPECT_EQ(b.children[1].children[0].path, "/r/a/b/c/..");
}

// Fixes the exact text, so field names, their order and the lack of spaces are part of the
// contract. The folder's 64 shows up in the AITools size (64 + 2 = 66, two entries) but not in
// `total_size` or `entry_count`.
TEST(Tree, GoldenJson) {
  const std::vector<ScanEntry> entries = {
      entry("/Users/u/p/README.md", Kind::File, 1, Category::Development),
      entry("/Users/u/p/.codex", Kind::Directory, 64, Category::AITools),
      entry("/Users/u/p/.codex/log.txt", Kind::File, 2, Category::AITools),
  };
  const auto json = serial::to_json(tree::build_directory_tree("/Users/u/p", entries));
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(*json,
            R"({"path":"/Users/u/p","name":"p","total_size":3,"direct_size":1,"children":[)"
            R"({"path":"/Users/u/p/.codex","name":".codex","total_size":2,"direct_size":2,"children":[],)"
            R"("entry_count":1,"categories":[{"category":"AITools","total_size":66,"entry_count":2}]}],)"
            R"("entry_count":2,"categories":[{"category":"Development","total_size":1,"entry_count":1},)"
            R"({"category":"AITools","total_size":66,"entry_count":2}]})");
}

TEST(CategorySummary, FilesOnlyLargestFirstTiesByName) {
  const std::vector<ScanEntry> entries = {
      entry("/r/d1", Kind::File, 6, Category::Development),
      entry("/r/a1", Kind::Symlink, 4, Category::AITools),
      entry("/r/nm", Kind::Directory, 99, Category::PackageManager, true),
      entry("/r/pm", Kind::Directory, 500, Category::PackageManager),  // folders are left out
      entry("/r/p1", Kind::File, 20, Category::PackageManager),
      entry("/r/a2", Kind::Other, 6, Category::AITools),
      entry("/r/s", Kind::File, 700, Category::Docker, true),
      entry("/r/plain", Kind::File, 1000),
      entry("/r/d2", Kind::File, 4, Category::Development),
  };
  // AITools (4 + 6) and Development (6 + 4) tie at 10 and go by name, although Development comes
  // first in the list. Unlike in the tree, folder entries count for nothing here, so
  // PackageManager has only the 20 of its file. Docker's sole entry is skipped, which leaves it
  // out altogether instead of listing it with zero.
  EXPECT_EQ(category_summary::summarize_categories(entries),
            (std::vector<CategorySummary>{
                {Category::PackageManager, 20, 1}, {Category::AITools, 10, 2}, {Category::Development, 10, 2}}));
  EXPECT_TRUE(category_summary::summarize_categories({}).empty());
}

// Works on findings instead of scan entries. Sizes with the same category are added under its
// name, 5 + 11 = 16 for Docker, and marking one finding reclaimable changes none of the figures
// checked. An empty list gives a default summary.
TEST(CategorySummary, FindingTotals) {
  EXPECT_EQ(analyze::summarize({}), types::scan::ScanSummary{});

  std::vector<types::finding::Finding> findings(3);
  findings[0].category = Category::Docker;
  findings[0].size_bytes = 5;
  findings[1].category = Category::AITools;
  findings[1].size_bytes = 7;
  findings[1].reclaimable = true;
  findings[2].category = Category::Docker;
  findings[2].size_bytes = 11;
  const types::scan::ScanSummary s = analyze::summarize(findings);
  EXPECT_EQ(s.total_bytes, 23u);
  EXPECT_EQ(s.finding_count, 3u);
  EXPECT_EQ(s.by_category, (std::map<std::string, std::uint64_t>{{"AITools", 7}, {"Docker", 16}}));
}

}  // namespace
}  // namespace orlo::analyzer
