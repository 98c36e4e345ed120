#include "analyzer/detector_duplicates.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "detector_fixtures.h"
#include "fs/content.h"
#include "fs/walk.h"
#include "support.h"

namespace orlo::analyzer::detector {
namespace {

using namespace orlo::testing;

types::rule::Duplicates dups(std::vector<std::string> roots, std::uint64_t min_size = 0,
                             std::vector<std::string> exclude = {}) {
  return types::rule::Duplicates{{}, std::move(roots), std::move(exclude), min_size};
}

Result<std::vector<Candidate>> detect(const types::rule::Duplicates& kind, bool parallel = false,
                                      const scan::exclude::ScanExcludes& ex = {},
                                      const CancelCheck& check = never_cancel(), std::size_t depth = 8,
                                      std::uint64_t range_bytes = kSideBySideRangeBytes) {
  const Rule rule = rule_of("dup", kind);
  return detect_duplicates(rule, kind, kind.roots, depth, parallel, ex, check, fs::OwnFolders(), range_bytes);
}

// copy -> original, checking the other fields and that no path comes twice.
std::map<std::string, std::string> pairs(const Result<std::vector<Candidate>>& r) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(r.ok()) << r.error().full_text();
  if (!r.ok()) return out;
  for (const auto& c : *r) {
    EXPECT_EQ(c.source, types::candidate::CandidateSource(types::candidate::Detected{}));
    EXPECT_EQ(c.rule_id, "dup");
    EXPECT_EQ(c.metadata.size(), 2u);
    struct stat st;
    EXPECT_EQ(::stat(c.path->c_str(), &st), 0);
    EXPECT_EQ(c.metadata.at("duplicate_size"), std::to_string(st.st_size));
    EXPECT_TRUE(out.emplace(*c.path, c.metadata.at("original_path")).second) << "twice: " << *c.path;
  }
  return out;
}

// The files of each group of equal content, as the detection sees them:
// the original with its copies. Which file is the original depends on the
// listing order, so the groups are compared as sets.
std::set<std::set<std::string>> groups_of(const std::map<std::string, std::string>& copies) {
  std::map<std::string, std::set<std::string>> by_original;
  for (const auto& [copy, original] : copies) {
    by_original[original].insert(original);
    by_original[original].insert(copy);
  }
  std::set<std::set<std::string>> out;
  for (auto& [original, files] : by_original) {
    EXPECT_FALSE(copies.count(original)) << original << " is both an original and a copy";
    out.insert(files);
  }
  return out;
}

// copy -> original in the order the detection gave them.
std::vector<std::pair<std::string, std::string>> in_order(const Result<std::vector<Candidate>>& r) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(r.ok()) << r.error().full_text();
  if (!r.ok()) return out;
  for (const auto& c : *r) out.emplace_back(*c.path, c.metadata.at("original_path"));
  return out;
}

std::string bytes(std::size_t n, char fill, std::size_t flip_at = std::string::npos) {
  std::string s(n, fill);
  if (flip_at < n) s[flip_at] = static_cast<char>(fill + 1);
  return s;
}

TEST(DetectorDuplicates, GroupsOfEqualContentNameOneOriginalEach) {
  TempDir t;
  const std::string r = t / "r";
  for (const char* f : {"a1", "sub/a2", "sub/deeper/a3"}) write_file(r + "/" + f, bytes(100, 'a'));
  for (const char* f : {"b1", "sub/b2"}) write_file(r + "/" + f, bytes(100, 'b'));
  write_file(r + "/c", bytes(100, 'c'));
  write_file(r + "/a_longer", bytes(101, 'a'));
  // Equal sizes and first blocks that differ later, at the boundaries of the block.
  const std::size_t sizes[] = {65535, 65536, 65537, 200000};
  for (const std::size_t n : sizes) {
    write_file(r + fmt::format("/late{}_x", n), bytes(n, 'l'));
    write_file(r + fmt::format("/late{}_y", n), bytes(n, 'l', n - 1));
    write_file(r + fmt::format("/same{}_x", n), bytes(n, 's'));
    write_file(r + fmt::format("/same{}_y", n), bytes(n, 's'));
  }
  std::set<std::set<std::string>> expected = {
      {r + "/a1", r + "/sub/a2", r + "/sub/deeper/a3"},
      {r + "/b1", r + "/sub/b2"},
  };
  for (const std::size_t n : sizes) expected.insert({r + fmt::format("/same{}_x", n), r + fmt::format("/same{}_y", n)});
  EXPECT_EQ(groups_of(pairs(detect(dups({r})))), expected);
}

TEST(DetectorDuplicates, AFileIsNeverItsOwnDuplicate) {
  TempDir t;
  const std::string r = t / "r";
  write_file(r + "/x", "the same bytes");
  ASSERT_EQ(::link((r + "/x").c_str(), (r + "/x_hard").c_str()), 0);
  write_file(r + "/sub/y", "other bytes!!!");
  ASSERT_EQ(::link((r + "/sub/y").c_str(), (r + "/sub/y_hard").c_str()), 0);
  make_symlink(r + "/sub", t / "into_sub");
  make_symlink(r + "/x", r + "/sub/x_soft");
  struct Case {
    const char* what;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"hard links in one root", {r}},
      {"a root inside another", {r, r + "/sub", r + "/sub/"}},
      {"a root that is a link into another", {r, t / "into_sub"}},
      {"the same root twice in other words", {r + "/", r + "//"}},
  };
  for (const auto& c : cases) {
    for (const bool parallel : {false, true}) {
      const auto got = in_arena(4, [&] { return pairs(detect(dups(c.roots), parallel)); });
      EXPECT_EQ(got, (std::map<std::string, std::string>{})) << c.what;
    }
  }
  // A real copy is found once, against one of the paths of the linked file.
  write_file(t / "copy/x", "the same bytes");
  const auto got = pairs(detect(dups({r, t / "copy", t / "into_sub"})));
  const auto groups = groups_of(got);
  ASSERT_EQ(groups.size(), 1u);
  const auto& group = *groups.begin();
  ASSERT_EQ(group.size(), 2u);
  EXPECT_TRUE(group.count(t / "copy/x"));
  EXPECT_TRUE(group.count(r + "/x") || group.count(r + "/x_hard"));
}

TEST(DetectorDuplicates, WhichFilesAreConsidered) {
  TempDir t;
  const std::string r = t / "r";
  const std::string deep7 = r + "/1/2/3/4/5/6/7";
  struct File {
    std::string path;
    std::string content;
  };
  const File files[] = {
      {r + "/n9a", bytes(9, 'n')},
      {r + "/n9b", bytes(9, 'n')},
      {r + "/n10a", bytes(10, 'n')},
      {r + "/n10b", bytes(10, 'n')},
      {r + "/e1", ""},
      {r + "/e2", ""},
      {r + "/e3", ""},
      {deep7 + "/at8", "deep"},
      {deep7 + "/8/at9", "deep"},
      {r + "/top_deep", "deep"},
      {r + "/skip/x", "skipped"},
      {r + "/skip_copy", "skipped"},
      {r + "/node_modules/m", "module"},
      {r + "/m_copy", "module"},
      {r + "/p.keep", "pattern"},
      {r + "/p_copy", "pattern"},
  };
  for (const auto& f : files) write_file(f.path, f.content);
  make_symlink(r + "/top_deep", r + "/link_to_top_deep");
  make_fifo(r + "/fifo");
  make_fifo(r + "/fifo2");
  const auto ex = excludes_of({r + "/skip"}, {"*.keep"});
  struct Case {
    const char* what;
    std::uint64_t min_size;
    std::vector<std::string> exclude;
    std::size_t depth;
    std::set<std::set<std::string>> expected;
  };
  const std::set<std::string> n10 = {r + "/n10a", r + "/n10b"};
  const std::set<std::string> n9 = {r + "/n9a", r + "/n9b"};
  const std::set<std::string> empty = {r + "/e1", r + "/e2", r + "/e3"};
  const std::set<std::string> deep = {deep7 + "/at8", r + "/top_deep"};
  const std::set<std::string> module = {r + "/node_modules/m", r + "/m_copy"};
  const Case cases[] = {
      {"everything", 0, {}, 8, {n10, n9, empty, deep, module}},
      {"a minimum of exactly a file's size counts it", 10, {}, 8, {n10}},
      {"minimum 9", 9, {}, 8, {n10, n9}},
      {"the rule's exclusion", 0, {"node_modules"}, 8, {n10, n9, empty, deep}},
      {"depth 9 reaches one more",
       0,
       {},
       9,
       {n10, n9, empty, {deep7 + "/at8", deep7 + "/8/at9", r + "/top_deep"}, module}},
      {"depth 7 one less", 0, {}, 7, {n10, n9, empty, module}},
  };
  for (const auto& c : cases) {
    for (const bool parallel : {false, true}) {
      const auto found =
          in_arena(4, [&] { return detect(dups({r}, c.min_size, c.exclude), parallel, ex, never_cancel(), c.depth); });
      EXPECT_EQ(groups_of(pairs(found)), c.expected) << c.what << (parallel ? " (parallel)" : "");
    }
  }
  EXPECT_TRUE(pairs(detect(dups({t / "missing", r + "/n9a"}))).empty());
}

TEST(DetectorDuplicates, SequentialAndParallelAgreeOnAWideTree) {
  TempDir t;
  // 3000 files in 1000 groups of three over two roots, most in the roots
  // themselves, the others in folders one and two levels down (which the
  // parallel walk walks apart).
  for (int i = 0; i < 3000; ++i) {
    const std::string below = i % 5 == 0 ? fmt::format("s{}/", i % 3) : i % 5 == 1 ? fmt::format("s{}/t/", i % 4) : "";
    write_file(t / fmt::format("{}/{}f{:04}", i % 3 == 2 ? "two" : "one", below, i),
               fmt::format("content {:04}", i / 3));
  }
  const auto kind = dups({t / "one", t / "two", t / "one"});
  const auto seq = pairs(detect(kind));
  EXPECT_EQ(seq.size(), 2000u);
  EXPECT_EQ(groups_of(seq).size(), 1000u);
  const auto par = in_arena(4, [&] { return pairs(detect(kind, true)); });
  EXPECT_EQ(groups_of(par), groups_of(seq));
  // The same candidates in the same order, groups beyond the open-file
  // budget and groups split late included.
  for (std::size_t i = 0; i < kOpenFilesPerRead * 2; ++i) {
    write_file(t / fmt::format("{}/big{:02}", i % 2 == 0 ? "one" : "two", i),
               bytes(300000, 'b', i % 3 == 0 ? 299999 : std::string::npos));
  }
  const auto seq_order = in_order(detect(kind));
  EXPECT_EQ(seq_order.size(), 2000u + kOpenFilesPerRead * 2 - 2);
  EXPECT_EQ(in_arena(4, [&] { return in_order(detect(kind, true)); }), seq_order);
}

// Walked in parts, a folder of the root swapped for a link to another folder
// after the root was listed is not entered, as the single walk does not
// enter it either.
TEST(DetectorDuplicates, AFolderSwappedForALinkAfterTheListingIsNotFollowed) {
  for (const bool parallel : {false, true}) {
    TempDir t;
    const std::string r = t / "r";
    write_file(r + "/a", "same");
    write_file(r + "/sub/b", "other");
    write_file(t / "outside/copy", "same");
    CountingCancel cancel;
    // Calls 1 and 2: the root and the first entry in it, listed with the other.
    cancel.hook = [&](std::size_t n) {
      if (n != 2) return;
      std::filesystem::remove_all(r + "/sub");
      make_symlink(t / "outside", r + "/sub");
    };
    const auto found = in_arena(4, [&] { return detect(dups({r}), parallel, {}, cancel.check()); });
    EXPECT_EQ(pairs(found), (std::map<std::string, std::string>{})) << (parallel ? "parallel" : "sequential");
  }
}

// A bind mount of the root inside one of its folders is a loop to the
// parallel walk's parts as to the single walk: nothing is found through it.
TEST(DetectorDuplicates, ABindMountOfTheRootIsNotWalkedAgain) {
  TempDir t;
  const std::string r = t / "r";
  // Many pairs, so that some come after the mount in the listing.
  for (int i = 0; i < 20; ++i) {
    write_file(r + fmt::format("/a{:02}", i), fmt::format("pair {}", i));
    write_file(r + fmt::format("/b{:02}", i), fmt::format("pair {}", i));
  }
  const std::string mnt = r + "/sub/mnt";
  make_dirs(mnt);
  const int status = run_with_bind_mount(r, mnt, [&] {
    bool ok = true;
    for (const bool parallel : {false, true}) {
      const auto found = in_arena(4, [&] { return pairs(detect(dups({r}), parallel)); });
      ok &= child_check(found.size() == 20, fmt::format("{} pairs", found.size()));
      for (const auto& [copy, original] : found) {
        ok &= child_check(copy.find("/mnt/") == std::string::npos && original.find("/mnt/") == std::string::npos,
                          "found through the mount: " + copy + " " + original);
      }
    }
    return ok;
  });
  if (status == 3) ORLO_MISSING_FACILITY("no private mount namespace or bind mount here");
  EXPECT_EQ(status, 0);
}

// Files of one size read side by side: where a file differs (at, before and
// after a block's edge, in a middle or the last block only), groups larger
// than the open-file budget, and pairs that split off a larger group
// together. Read whole, and in parallel in ranges of one block each, where a
// file differing in one range only must still leave its set, and the
// candidates come in the order of the whole read.
TEST(DetectorDuplicates, GroupsReadSideBySideSplitWhereTheyDiffer) {
  constexpr std::size_t B = kSideBySideBlock;
  struct Case {
    const char* what;
    std::size_t size;
    // Per file: the position of its one changed byte (npos: none) and the
    // byte it holds there; equal (position, byte) pairs are copies.
    std::vector<std::pair<std::size_t, char>> files;
  };
  constexpr std::size_t none = std::string::npos;
  const auto same = [](std::size_t n) { return std::vector<std::pair<std::size_t, char>>(n, {std::string::npos, 0}); };
  auto budget_plus = same(kOpenFilesPerRead * 2 + 5);
  budget_plus[3] = {70000, 'y'};  // pairs across batches
  budget_plus[kOpenFilesPerRead + 4] = {70000, 'y'};
  budget_plus[kOpenFilesPerRead * 2 + 1] = {69000, 'z'};  // alone
  const Case cases[] = {
      {"last byte of the first block", 2 * B, {{none, 0}, {B - 1, 'y'}, {none, 0}}},
      {"first byte of the second block", 2 * B, {{none, 0}, {B, 'y'}, {none, 0}}},
      {"only in the last, short block", 2 * B + 3, {{none, 0}, {2 * B + 2, 'y'}, {none, 0}}},
      {"exactly one block", B, {{none, 0}, {B - 1, 'y'}, {none, 0}}},
      {"two pairs splitting late", 3 * B, {{2 * B + 7, 'y'}, {none, 0}, {2 * B + 7, 'y'}, {none, 0}}},
      {"a middle block only", 3 * B, {{none, 0}, {B + 5, 'y'}, {none, 0}, {2 * B - 1, 'y'}}},
      {"pairs splitting in different blocks",
       4 * B + 1,
       {{B + 1, 'y'}, {3 * B, 'z'}, {B + 1, 'y'}, {3 * B, 'z'}, {4 * B, 'w'}, {none, 0}, {none, 0}}},
      {"all different after the first block", B + 10, {{B, 'v'}, {B, 'w'}, {B, 'y'}}},
      {"beyond the open-file budget", 70001, budget_plus},
  };
  struct Mode {
    const char* what;
    bool parallel;
    std::uint64_t range_bytes;
  };
  const Mode modes[] = {
      {"", false, kSideBySideRangeBytes},
      {" (parallel)", true, kSideBySideRangeBytes},
      {" (parallel, in ranges of a block)", true, 1},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::map<std::pair<std::size_t, char>, std::set<std::string>> expected_by_content;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string path = t / fmt::format("r/d{}/f{:02}", i % 3, i);
      std::string content(c.size, 'x');
      if (c.files[i].first != none) content[c.files[i].first] = c.files[i].second;
      write_file(path, content);
      expected_by_content[c.files[i]].insert(path);
    }
    std::set<std::set<std::string>> expected;
    for (auto& [unused, files] : expected_by_content) {
      if (files.size() > 1) expected.insert(files);
    }
    std::vector<std::pair<std::string, std::string>> whole;
    for (const auto& mode : modes) {
      const auto found =
          in_arena(4, [&] { return detect(dups({t / "r"}), mode.parallel, {}, never_cancel(), 8, mode.range_bytes); });
      EXPECT_EQ(groups_of(pairs(found)), expected) << c.what << mode.what;
      if (!mode.parallel) whole = in_order(found);
      EXPECT_EQ(in_order(found), whole) << c.what << mode.what;
    }
  }
}

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

std::size_t open_files() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Each file of a group is read once beyond its first block, and one that
// differs stops being read at the block where it does; at most the budget of
// files is open at any check. So too when read in ranges of a block, but for
// the one that differs, which ranges read before it was found may read.
TEST(DetectorDuplicates, EachFileIsReadOnceBeyondItsFirstBlock) {
  constexpr std::uint64_t M = 1024 * 1024;
  constexpr std::uint64_t kBlock = 65536;  // the first block
  struct Case {
    const char* what;
    std::size_t copies;
    bool one_differs_early;  // one more file, differing right after the first block
    std::uint64_t most_read;
    std::uint64_t most_read_in_ranges;
  };
  const Case cases[] = {
      {"four copies", 4, false, 4 * (kBlock + M), 4 * (kBlock + M)},
      {"two copies and one that differs early",
       2,
       true,
       3 * kBlock + 2 * M + (kBlock / kSideBySideBlock + 1) * kSideBySideBlock,
       3 * (kBlock + M)},
      {"more copies than may be open",
       kOpenFilesPerRead + 3,
       false,
       (kOpenFilesPerRead + 3) * (kBlock + M) + 2 * M,
       (kOpenFilesPerRead + 3) * (kBlock + M) + 2 * M},
  };
  for (const auto& c : cases) {
    for (const bool in_ranges : {false, true}) {
      const std::string what = std::string(c.what) + (in_ranges ? " (in ranges of a block)" : "");
      TempDir t;
      const std::string r = t / "r";
      for (std::size_t i = 0; i < c.copies; ++i) write_file(r + fmt::format("/c{}", i), bytes(M, 'm'));
      if (c.one_differs_early) write_file(r + "/early", bytes(M, 'm', kBlock + 1));
      const std::size_t open_before = open_files();
      std::size_t most_open = 0;
      CountingCancel cancel;
      cancel.hook = [&](std::size_t) { most_open = std::max(most_open, open_files()); };
      const std::uint64_t before = bytes_read_so_far();
      // In an arena of one, the ranges' tasks run one after the other.
      const auto found = in_arena(1, [&] {
        return detect(dups({r}), in_ranges, {}, cancel.check(), 8, in_ranges ? 1 : kSideBySideRangeBytes);
      });
      const std::uint64_t read = bytes_read_so_far() - before;
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(found->size(), c.copies - 1) << what;
      // A little for /proc itself.
      EXPECT_LE(read, (in_ranges ? c.most_read_in_ranges : c.most_read) + 64 * 1024) << what;
      EXPECT_LE(most_open, open_before + kOpenFilesPerRead) << what;
    }
  }
}

TEST(DetectorDuplicates, SizeGroupsMergeAndRetain) {
  const auto entry = [](std::string path, std::uint64_t size, ino_t ino) {
    return FileEntry{std::move(path), size, 1, ino};
  };
  FileSizeGroups all;
  FileSizeGroups first;
  first[5] = {entry("/r/a", 5, 1), entry("/r/b", 5, 2)};
  first[7] = {entry("/r/lonely", 7, 3)};
  FileSizeGroups second;
  second[5] = {entry("/r//a/", 5, 9), entry("/s/hard_link_of_b", 5, 2), entry("/s/c", 5, 4)};
  second[9] = {entry("/s/d", 9, 5), entry("/s/e", 9, 6)};
  merge_file_size_group(all, std::move(first));
  merge_file_size_group(all, std::move(second));
  ASSERT_EQ(all[5].size(), 5u);
  EXPECT_EQ(all[5][2].path, "/r//a/");  // appended in root order
  retain_possible_duplicate_file_size_groups(all);
  std::map<std::uint64_t, std::vector<std::string>> kept;
  for (const auto& [size, files] : all) {
    for (const auto& f : files) kept[size].push_back(f.path);
  }
  EXPECT_EQ(kept,
            (std::map<std::uint64_t, std::vector<std::string>>{{5, {"/r/a", "/r/b", "/s/c"}}, {9, {"/s/d", "/s/e"}}}));
}

TEST(DetectorDuplicates, ReadingRefusesWhatIsNotTheWalkedFile) {
  TempDir t;
  write_file(t / "f", "content");
  struct stat st;
  ASSERT_EQ(::stat((t / "f").c_str(), &st), 0);
  auto ok_file = fs::content::WalkedFile::open(t / "f", st.st_dev, st.st_ino);
  ASSERT_TRUE(ok_file.ok());
  char buf[16];
  auto n = ok_file->read_some(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "content");

  write_file(t / "other", "content");
  make_fifo(t / "fifo");
  make_symlink("/dev/zero", t / "zero");
  make_symlink(t / "f", t / "link");
  for (const char* name : {"other", "fifo", "zero", "link", "missing"}) {
    const int code =
        run_with_deadline([&] { return !fs::content::WalkedFile::open(t / name, st.st_dev, st.st_ino).ok(); }, 10);
    EXPECT_EQ(code, 0) << name << (code == 2 ? " hung" : " was opened");
  }
}

// Runs the detection once for every call of the cancel check, changing the
// tree at that call: each run returns, whatever the file became.
TEST(DetectorDuplicates, FilesSwappedOrChangedWhileReadNeverHangOrMislead) {
  struct Change {
    const char* what;
    std::function<void(const std::string& r)> apply;
  };
  const Change changes[] = {
      {"swapped for a FIFO",
       [](const std::string& r) {
         ::unlink((r + "/b").c_str());
         make_fifo(r + "/b");
       }},
      {"swapped for a link to /dev/zero",
       [](const std::string& r) {
         ::unlink((r + "/b").c_str());
         make_symlink("/dev/zero", r + "/b");
       }},
      {"swapped for another file of the size",
       [](const std::string& r) {
         ::unlink((r + "/b").c_str());
         write_file(r + "/b", bytes(100000, 'z'));
       }},
      {"grown", [](const std::string& r) { write_file(r + "/b", bytes(100000, 'x') + "more"); }},
      {"truncated", [](const std::string& r) { ::truncate((r + "/b").c_str(), 10); }},
      {"removed", [](const std::string& r) { ::unlink((r + "/b").c_str()); }},
  };
  for (const auto& change : changes) {
    const int code = run_with_deadline(
        [&] {
          std::size_t total = 0;
          for (std::size_t k = 0; k == 0 || k <= total; ++k) {
            TempDir t;
            const std::string r = t / "r";
            for (const char* f : {"a", "b", "c"}) write_file(r + "/" + f, bytes(100000, 'x'));
            CountingCancel cancel;
            cancel.hook = [&](std::size_t n) {
              if (n == k) change.apply(r);
            };
            auto found = detect(dups({r}), false, {}, cancel.check());
            if (!child_check(found.ok(), fmt::format("{} at {}: ok", change.what, k))) return false;
            if (k == 0) total = cancel.calls;
            if (!child_check(found->size() <= 2, "at most two copies")) return false;
          }
          return true;
        },
        120);
    EXPECT_EQ(code, 0) << change.what << (code == 2 ? ": hung or crashed" : "");
  }
}

TEST(DetectorDuplicates, FilesThatChangedSinceTheWalkAreLeftOut) {
  // Both copies change the same way after the walk measured them: equal
  // again, but no longer the size the walk saw, so neither is reported.
  struct Change {
    const char* what;
    std::size_t size;
    std::function<void(const std::string&)> apply;
  };
  const Change changes[] = {
      {"small files grown", 100, [](const std::string& f) { write_file(f, bytes(150, 'x')); }},
      {"large files grown", 100000, [](const std::string& f) { write_file(f, bytes(100001, 'x')); }},
      {"large files truncated", 100000, [](const std::string& f) { ::truncate(f.c_str(), 70000); }},
  };
  for (const auto& change : changes) {
    TempDir t;
    const std::string r = t / "r";
    for (const char* f : {"a", "b"}) write_file(r + "/" + f, bytes(change.size, 'x'));
    // The walk calls the check once per entry; the next call is the first
    // after it, before any file is read.
    std::size_t walked = 0;
    fs::walk::Walker w(r);
    fs::walk::Item item;
    while (w.next(item)) ++walked;
    CountingCancel cancel;
    cancel.hook = [&](std::size_t n) {
      if (n != walked + 1) return;
      change.apply(r + "/a");
      change.apply(r + "/b");
    };
    EXPECT_TRUE(pairs(detect(dups({r}), false, {}, cancel.check())).empty()) << change.what;
    EXPECT_GT(cancel.calls, walked + 1);
    // Unchanged, the same pair is found.
    EXPECT_EQ(pairs(detect(dups({r}))).size(), 1u);
  }
}

TEST(DetectorDuplicates, UnreadableFilesAndFoldersAreSkipped) {
  TempDir t;
  const std::string r = t / "r";
  write_file(r + "/a", "same");
  write_file(r + "/b", "same");
  write_file(r + "/locked_file", "same", 0);
  write_file(r + "/locked/c", "same");
  ::chmod((r + "/locked").c_str(), 0);
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto found = detect(dups({r}));
    if (!child_check(found.ok(), "no error")) return false;
    const auto got = groups_of(pairs(found));
    return child_check(got == std::set<std::set<std::string>>{{r + "/a", r + "/b"}}, "only the readable pair");
  });
}

TEST(DetectorDuplicates, CancelAtAnyCheckEndsTheDetection) {
  TempDir t;
  for (const char* f : {"one/a", "one/b", "two/c", "two/d"}) write_file(t / f, bytes(70000, 'q'));
  for (const char* f : {"one/e", "two/f"}) write_file(t / f, bytes(70000, 'q', 69999));
  write_file(t / "one/g", bytes(10, 'g'));
  write_file(t / "two/h", bytes(10, 'g'));
  const auto kind = dups({t / "one", t / "two"});
  for (const bool parallel : {false, true}) {
    CountingCancel probe;
    auto full = in_arena(4, [&] { return detect(kind, parallel, {}, probe.check()); });
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->size(), 5u);  // a b c d, e f, g h
    for (std::size_t k = 1; k <= probe.calls; ++k) {
      CountingCancel cancel;
      cancel.stop_at = k;
      auto r = in_arena(4, [&] { return detect(kind, parallel, {}, cancel.check()); });
      ASSERT_FALSE(r.ok()) << "stop at " << k << " of " << probe.calls;
      EXPECT_TRUE(is_cancel_error(r.error()));
    }
  }
}

}  // namespace
}  // namespace orlo::analyzer::detector
