/*
 * Exercises scan_root_entries_internal against real temporary trees holding files, folders, links,
 * a fifo, a socket and unreadable folders. Most tests build a tree, scan it through list, which
 * turns each record into one text line, and compare that with lines made by expected_listing from
 * the same tree through readdir and lstat. The two sides share only the formatting helpers, so a
 * mistake in the walk cannot hide in the expectation. Order counts in these comparisons: both
 * sides must follow the order in which the file system returns names, with a folder ahead of its
 * contents.
 */
#include "scan/entries.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "scan/classification.h"
#include "support.h"
#include "util/utf8.h"

namespace orlo::scan {
namespace {

using orlo::testing::child_check;
using orlo::testing::make_symlink;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::write_file;
using orlo::testing::describe_each;
using orlo::testing::type_letter;
using types::scan::ScanEntry;
using Kind = types::scan::ScanEntryKind;

// "kind size path", plus " skipped" for a folder listed but not entered.
std::string describe(const ScanEntry& e) {
  return fmt::format("{} {} {}{}", type_letter(e.kind), e.size, e.path, e.skipped ? " skipped" : "");
}

// Besides producing the lines, this checks the category, subcategory, data kind and risk of each
// record against the classifier's answer for the same path, so tests that go through here cover
// classification too. A scan error is recorded as a failure and gives an empty list. ADD_FAILURE
// is used because the ASSERT macros return void and cannot stand in a function that returns a
// value.
std::vector<std::string> list(const std::string& root, const std::vector<std::string>& excluded = {},
                              const std::vector<std::string>& patterns = {}) {
  auto r = scan_root_entries_internal(root, excluded, patterns);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().full_text();
    return {};
  }
  for (const ScanEntry& e : *r) {
    const auto c = classification::classify_scan_entry_path(e.path);
    EXPECT_EQ(e.category, c.category) << e.path;
    EXPECT_EQ(e.subcategory, c.subcategory) << e.path;
    EXPECT_EQ(e.ai_data_kind, c.ai_data_kind) << e.path;
    EXPECT_EQ(e.risk_level, c.risk_level) << e.path;
  }
  return describe_each(*r, describe);
}

// Given a null buffer, realpath allocates the result, which the caller must free. When the path
// cannot be resolved it comes back unchanged, and the expectation for a dangling link rests on
// that: the link is listed at its own path.
std::string real(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out(r);
  std::free(r);
  return out;
}

// The listing expected of `dir`, built independently with readdir and lstat:
// the same file-system order, links and the four dependency names not entered.
void preorder(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = dir + "/" + name;
    struct stat st;
    // lstat describes the link itself, not its target, so a link keeps its own kind and its size
    // is the length of the text it holds. Only the path is swapped for the target's, further down.
    ASSERT_EQ(::lstat(child.c_str(), &st), 0);
    const bool skipped =
        S_ISDIR(st.st_mode) && (name == ".git" || name == "target" || name == "pnpm-store" || name == "node_modules");
    const std::string path = S_ISLNK(st.st_mode) ? real(child) : child;
    out.push_back(fmt::format("{} {} {}{}", type_letter(st.st_mode), st.st_size, path, skipped ? " skipped" : ""));
    // The folder's own line is already pushed, which gives parent before contents. Each level
    // keeps its directory stream open during the recursion, so the tree of 400 nested folders
    // holds about 400 descriptors at once.
    if (S_ISDIR(st.st_mode) && !skipped) preorder(child, out);
  }
  ::closedir(d);
}

// The scan reports paths below the resolved root, so the root is resolved here before the walk;
// otherwise a temporary folder reached through a link would make every line differ.
std::vector<std::string> expected_listing(const std::string& root) {
  std::vector<std::string> out;
  preorder(real(root), out);
  return out;
}

void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the terminating zero is copied as well and must fit in sun_path. A long
  // temporary path would fail here rather than overrun the array.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind is what creates the entry in the file system. It stays there after the descriptor is
  // closed, so the scan finds a socket nobody listens on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST(EntriesListing, EveryEntryOnceInWalkOrderWithItsOwnKindAndSize) {
  TempDir t;
  const std::string r = t / "root";
  // Sizes follow the name length, 7 bytes for the one-letter names and 14 for "z2", so a record
  // that carried another entry's size could be noticed.
  for (const char* f : {"m", "x", "b", "z2"}) write_file(r + "/" + f, std::string(std::strlen(f) * 7, 'x'));
  write_file(r + "/empty", "");
  write_file(r + "/c/sub/one", "1");
  write_file(r + "/c/sub/two", "22");
  write_file(r + "/c/k", "12345");
  make_dirs(r + "/a");
  write_file(r + "/q/r/s/t", "deep");
  write_file(t / "outside/file", "outside");
  make_symlink("c", r + "/to_dir");
  make_symlink("c/k", r + "/to_file");
  make_symlink("gone", r + "/dangling");
  make_symlink(t / "outside", r + "/out");
  ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0644), 0);
  make_socket(r + "/sock");

  const auto got = list(r);
  EXPECT_EQ(got, expected_listing(r));
  // The root itself is not listed; links are listed once at their targets'
  // paths (the dangling one at its own) and never entered.
  const std::string rr = real(r);
  // The link "out" holds an absolute path, so its size is the length of that text. Using the
  // length of the resolved path for it needs a temporary folder whose own path has no links. The
  // relative links have sizes 1, 3 and 4, for "c", "c/k" and "gone".
  const std::string ro = real(t / "outside");
  for (const std::string& want : {fmt::format("l 1 {}/c", rr),
                                  fmt::format("l 3 {}/c/k", rr),
                                  fmt::format("l 4 {}/dangling", rr),
                                  fmt::format("l {} {}", ro.size(), ro),
                                  fmt::format("o 0 {}/fifo", rr),
                                  fmt::format("o 0 {}/sock", rr),
                                  fmt::format("f 0 {}/empty", rr),
                                  fmt::format("f 5 {}/c/k", rr)}) {
    // The folder c and the file c/k have records of their own at the same paths as the links to
    // them. The kind letter and size keep the lines apart, so each still counts once.
    EXPECT_EQ(std::count(got.begin(), got.end(), want), 1) << want;
  }
  for (const std::string& line : got) {
    EXPECT_EQ(line.find(ro + "/file"), std::string::npos);
    EXPECT_FALSE(line.ends_with(" " + rr)) << "the root is not listed";
  }
  // Six files and special entries lie at the top besides "empty", then four links, "a", the five
  // entries of c with its contents and the four from q down to t: 6 + 1 + 4 + 1 + 5 + 4 = 21.
  EXPECT_EQ(got.size(), 21u);
}

TEST(EntriesListing, EmptyAndMissingRootsListNothing) {
  TempDir t;
  make_dirs(t / "empty");
  write_file(t / "file", "x");
  // None of the three is an error. A root that is a plain file also gives an empty result, since
  // the root itself never gets a record.
  for (const std::string& root : {t / "empty", t / "missing", t / "file"}) {
    const auto r = scan_root_entries_internal(root, {}, {});
    ASSERT_TRUE(r.ok()) << root;
    EXPECT_TRUE(r->empty()) << root;
  }
}

TEST(EntriesListing, DependencyFolderNamesAreListedButNotEntered) {
  TempDir t;
  const std::string r = t / "root";
  struct Case {
    std::string name;  // of a folder
    bool entered;
  };
  // The names are compared whole and by case: a different case, a leading dot or a suffix makes an
  // ordinary folder that is entered.
  const Case cases[] = {
      {".git", false},
      {"target", false},
      {"pnpm-store", false},
      {"node_modules", false},
      {"Node_Modules", true},
      {".pnpm-store", true},
      {"node_modules.bak", true},
      {"targets", true},
  };
  for (const Case& c : cases) write_file(r + "/" + c.name + "/inner/file", "abc");
  write_file(r + "/files/node_modules", "a file of that name");
  write_file(r + "/files/target", "and another");

  const auto got = list(r);
  EXPECT_EQ(got, expected_listing(r));
  const std::string rr = real(r);
  for (const Case& c : cases) {
    const std::string inner = fmt::format("{}/{}/inner", rr, c.name);
    bool found = false;
    for (const std::string& line : got) found = found || line.find(inner) != std::string::npos;
    EXPECT_EQ(found, c.entered) << c.name;
  }
  // Scanned again for the records themselves, to hold the category and subcategory against fixed
  // values. The helper only compares them with the classifier, which would agree with itself even
  // if both were wrong.
  auto entries = scan_root_entries_internal(r, {}, {});
  ASSERT_TRUE(entries.ok());
  for (const ScanEntry& e : *entries) {
    if (e.path == rr + "/node_modules") {
      EXPECT_TRUE(e.skipped);
      EXPECT_EQ(e.category, types::category::Category::PackageManager);
      EXPECT_EQ(e.subcategory, "node_modules");
    }
    // Only folders are held back by name; a regular file called node_modules or target is an
    // ordinary entry.
    if (e.path == rr + "/files/node_modules" || e.path == rr + "/files/target") {
      EXPECT_EQ(e.kind, Kind::File);
      EXPECT_FALSE(e.skipped);
    }
  }
}

TEST(EntriesExclusions, ExcludedEntriesGiveNoRecordAndExcludedFoldersAreNotEntered) {
  TempDir t;
  write_file(t / "real/keep/a.txt", "a");
  write_file(t / "real/keep/b.log", "b");
  write_file(t / "real/private/secret/s.txt", "s");
  write_file(t / "real/cache/c.txt", "c");
  write_file(t / "real/deep/cache", "a file named like the excluded folder");
  make_symlink(t / "real", t / "via");
  const std::string rr = real(t / "real");

  struct Case {
    std::vector<std::string> excluded;
    std::vector<std::string> patterns;
    std::vector<std::string> gone;  // paths below the resolved root that give no record
  };
  // A path with a doubled or trailing slash excludes the same folder as the plain spelling. The
  // pattern "cache" also takes the file deep/cache, since a bare name matches at any depth, which
  // leaves 7 of the 10 lines. In the last case "private" itself stays and only "secret" and its
  // contents go.
  const Case cases[] = {
      {{}, {}, {}},
      {{rr + "/private"}, {}, {"private", "private/secret", "private/secret/s.txt"}},
      {{rr + "//private/"}, {}, {"private", "private/secret", "private/secret/s.txt"}},
      {{}, {"*.log"}, {"keep/b.log"}},
      {{}, {"cache"}, {"cache", "cache/c.txt", "deep/cache"}},
      {{rr + "/keep/a.txt"}, {"secret"}, {"keep/a.txt", "private/secret", "private/secret/s.txt"}},
  };
  std::vector<std::string> everything;
  for (const std::string& line : list(t / "real")) everything.push_back(line);
  ASSERT_EQ(everything.size(), 10u);
  for (const Case& c : cases) {
    std::vector<std::string> want;
    for (const std::string& line : everything) {
      bool dropped = false;
      // The leading space and the full root tie the match to one exact path: "cache" drops the
      // folder at the top but not deep/cache, which needs its own entry in gone.
      for (const std::string& g : c.gone) dropped = dropped || line.ends_with(" " + rr + "/" + g);
      if (!dropped) want.push_back(line);
    }
    // Tested on the resolved path: a root reached through a link lists the same.
    EXPECT_EQ(list(t / "real", c.excluded, c.patterns), want) << c.gone.size();
    EXPECT_EQ(list(t / "via", c.excluded, c.patterns), want) << c.gone.size();
  }
}

TEST(EntriesExclusions, PatternThatDoesNotCompileIsTheOnlyError) {
  TempDir t;
  write_file(t / "f", "x");
  // The first pattern compiles, so the message shows that the faulty one is singled out, in the
  // text the caller gave.
  const auto r = scan_root_entries_internal(t.path(), {}, {"*.ok", "[broken"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid exclude pattern: [broken");
}

TEST(EntriesNames, NamesThatAreNotUtf8GiveNoRecordAndFailNothing) {
  TempDir t;
  const std::string r = t / "root";
  write_file(r + "/good.txt", "g");
  write_file(r + "/caf\xc3\xa9", "valid beyond ASCII");
  write_file(r + "/bad\xff.txt", "b");
  write_file(r + "/\xfe\xfe/inner.txt", "i");
  write_file(r + "/\xfe\xfe/sub/deeper.txt", "d");
  write_file(r + "/ok/also\xc3.txt", "a");
  make_symlink("../bad\xff.txt", r + "/ok/link");    // resolves to a name that is not UTF-8
  make_symlink("../good.txt", r + "/ok/\xff-link");  // resolves to one that is

  std::vector<std::string> want;
  // Kind and size are plain ASCII, so the validity of the whole line is decided by its path. For a
  // link that is the resolved path: "\xff-link" stays because it leads to good.txt, while "link"
  // goes because its target's name is not valid.
  for (const std::string& line : expected_listing(r)) {
    if (utf8::is_valid(line)) want.push_back(line);
  }
  const std::string rr = real(r);
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  struct stat ok_dir;
  ASSERT_EQ(::lstat((r + "/ok").c_str(), &ok_dir), 0);
  // Spelling the four lines out keeps the filter above from accepting a wrong set; the final
  // comparison then adds the order. The link has size 11, the length of "../good.txt".
  ASSERT_EQ(sorted,
            (std::vector<std::string>{fmt::format("d {} {}/ok", ok_dir.st_size, rr),
                                      fmt::format("f 1 {}/good.txt", rr),
                                      fmt::format("f 18 {}/caf\xc3\xa9", rr),
                                      fmt::format("l 11 {}/good.txt", rr)}));
  EXPECT_EQ(list(r), want);
}

TEST(EntriesNames, RootIsWalkedAtItsResolvedPath) {
  TempDir t;
  write_file(t / "plain/f", "1");
  write_file(t / "\xff-root/f", "1");
  make_symlink(t / "plain", t / "\xfd-link");
  make_symlink(t / "\xff-root", t / "good-link");
  const std::string plain = real(t / "plain");
  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {t / "plain", {"f 1 " + plain + "/f"}},
      {t / "\xfd-link", {"f 1 " + plain + "/f"}},  // a link named in any bytes to a UTF-8 folder
      {t / "\xff-root", {}},                       // nothing below it can be carried
      {t / "good-link", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(list(c.root), c.want) << utf8::lossy(c.root);
}

TEST(EntriesUnreadable, FoldersThatCannotBeListedOrStatedGiveOnlyWhatCanBeRead) {
  TempDir t;
  const std::string r = t / "root";
  write_file(r + "/locked/hidden.txt", "h");
  write_file(r + "/noexec/unseen.txt", "u");
  make_dirs(r + "/noexec/unseen-dir");
  write_file(r + "/open/seen.txt", "s");
  ASSERT_EQ(::chmod((r + "/locked").c_str(), 0000), 0);
  // Read permission without search permission lets readdir return the names but makes lstat on
  // them fail, so neither entry below noexec can give a record.
  ASSERT_EQ(::chmod((r + "/noexec").c_str(), 0644), 0);  // names readable, entries not
  const std::string rr = real(r);
  std::vector<std::string> want;
  for (const char* name : {"locked", "noexec", "open"}) {
    struct stat st;
    ASSERT_EQ(::lstat((r + "/" + name).c_str(), &st), 0);
    want.push_back(fmt::format("d {} {}/{}", st.st_size, rr, name));
  }
  want.push_back(fmt::format("f 1 {}/open/seen.txt", rr));
  // In the order of the sorted lines: a folder's size leads its line, and
  // differs between file systems (tmpfs counts its entries).
  std::sort(want.begin(), want.end());
  // Mode bits do not hold back root, so the check needs an unprivileged process. It reports
  // through its returned bool and stderr instead of the EXPECT macros.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto got = scan_root_entries_internal(r, {}, {});
    if (!child_check(got.ok(), "no error")) return false;
    auto lines = describe_each(*got, describe);
    std::sort(lines.begin(), lines.end());
    if (child_check(lines == want, "the readable entries only")) return true;
    for (const auto& l : lines) std::fprintf(stderr, "  got %s\n", l.c_str());
    return false;
  });
}

TEST(EntriesListing, VeryDeepTreesAreListedToTheBottom) {
  TempDir t;
  std::string deep = t / "root";
  for (int i = 0; i < 400; ++i) deep += "/d";
  write_file(deep + "/leaf", "leaf");
  const auto got = list(t / "root");
  // 400 folders and the leaf; the root is not counted. Each folder has a single entry, so the leaf
  // must come last.
  ASSERT_EQ(got.size(), 401u);
  EXPECT_EQ(got, expected_listing(t / "root"));
  EXPECT_EQ(got.back(), fmt::format("f 4 {}/leaf", real(deep)));
}

}  // namespace
}  // namespace orlo::scan
