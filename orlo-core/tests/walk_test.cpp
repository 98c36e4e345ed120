/*
 * Runs the Walker over real temporary trees and compares what it yields with an independent
 * readdir and lstat traversal. describe() turns each item into one line of text, so whole walks
 * compare as lists of strings. Both sides read the same folders in listing order, so a tree must
 * not change between the two unless the change is what the test is about. Bodies that run in a
 * child or without privileges collect their checks in a bool and return it. Further tests drive
 * the layers below directly: PathStack, and the listing functions in fs::dir.
 */
#include "fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/dir.h"
#include "fs/path_stack.h"
#include "scan/classify.h"
#include "support.h"

namespace orlo::fs::walk {
namespace {

using orlo::testing::run_child;
using orlo::testing::run_with_bind_mount;
using orlo::testing::child_check;
using orlo::testing::make_symlink;
using orlo::testing::make_dirs;
using orlo::testing::TempDir;
using orlo::testing::write_file;
using orlo::testing::describe_each;
using orlo::testing::type_letter;

// "depth type path" for an entry, "error text" for an error item.
std::string describe(const Item& item) {
  // An item holds either an entry or an error. The error line shows only the top message, without
  // its causes.
  if (const auto* e = std::get_if<Entry>(&item))
    return fmt::format("{} {} {}", e->depth, type_letter(e->type), e->path);
  return "error " + std::get<WalkError>(item).error.message();
}

// stat_entries has no default here, so each caller says which mode it tests; most tests loop over
// both, because the mode must not change what is yielded.
WalkOptions options(bool stat_entries, std::size_t min_depth = 0, std::optional<std::size_t> max_depth = {}) {
  WalkOptions o;
  o.min_depth = min_depth;
  o.max_depth = max_depth;
  o.stat_entries = stat_entries;
  return o;
}

// One Item is reused for every call to next, so each result is copied into the list before the
// following call overwrites it.
std::vector<Item> walk_all(const std::string& root, WalkOptions opts = {}) {
  Walker w(root, opts);
  std::vector<Item> out;
  Item item;
  while (w.next(item)) out.push_back(item);
  EXPECT_FALSE(w.next(item));  // stays at the end
  return out;
}

// The walk the contract asks for, built independently with readdir: the same
// getdents order, never sorted.
void preorder(const std::string& dir, std::size_t depth, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  // ASSERT macros return from the enclosing function, which therefore has to be void; the result
  // goes out through the parameter.
  ASSERT_NE(d, nullptr) << dir;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = dir + "/" + name;
    struct stat st;
    // lstat reports a link as a link, so the S_ISDIR test below is false for it and the recursion
    // does not enter links.
    ASSERT_EQ(::lstat(child.c_str(), &st), 0);
    out.push_back(fmt::format("{} {} {}", depth + 1, type_letter(st.st_mode), child));
    // Recursing right after the push puts a folder's contents directly behind its own line, before
    // its next sibling.
    if (S_ISDIR(st.st_mode)) preorder(child, depth + 1, out);
  }
  ::closedir(d);
}

// The root line is written as "0 d" without looking, so the root must be an existing folder, and
// one passed without a trailing slash, as preorder() adds its own.
std::vector<std::string> expected_walk(const std::string& root) {
  std::vector<std::string> out{fmt::format("0 d {}", root)};
  preorder(root, 0, out);
  return out;
}

// A non-zero return, here from a failed remove(), makes nftw stop.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH visits contents before their folder, since only an empty folder can be removed.
// FTW_PHYS keeps nftw from following links, so the targets survive. A missing path just makes nftw
// fail, which is ignored; callers use this to clear a tree that may not exist yet.
void remove_tree(const std::string& path) { ::nftw(path.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS); }

// Works for entry lines only: "2 f /t/c/k1" gives 2, while a line starting with "error" makes
// stoul throw.
std::size_t depth_of(const std::string& line) { return std::stoul(line.substr(0, line.find(' '))); }

// Names created in an order that is neither sorted nor reverse-sorted.
void build_tree(const TempDir& t) {
  for (const char* f : {"m", "x", "b", "z2", "f"}) write_file(t / f, f);
  // No folder c is made first, so this relies on write_file creating missing parents.
  for (const char* f : {"k3", "k1", "k5", "k2", "k4"}) write_file(t / "c/" + std::string(f), "12345");
  write_file(t / "c/sub/one", "1");
  write_file(t / "c/sub/two", "22");
  make_dirs(t / "a");
  // The deepest entry of the tree, at depth 4; the depth cases below count on that.
  write_file(t / "q/r/s/t", "deep");
  make_symlink("c", t / "link");
}

TEST(WalkOrder, RootFirstThenEachFolderRightAfterItInListingOrder) {
  TempDir t;
  build_tree(t);
  const auto expected = expected_walk(t.path());
  // The fixture is only a test of "not sorted" when its listing is not sorted.
  std::vector<std::string> top;
  // Collects the names directly under the root, in listing order, for the check that follows.
  for (const auto& l : expected) {
    if (depth_of(l) == 1) top.push_back(l.substr(l.rfind('/') + 1));
  }
  ASSERT_FALSE(std::is_sorted(top.begin(), top.end()));

  for (const bool stat_entries : {false, true}) {
    const auto items = walk_all(t.path(), options(stat_entries));
    EXPECT_EQ(describe_each(items, describe), expected);
    for (const auto& item : items) {
      // std::get throws if the item is an error, so an unexpected walk error fails the test here.
      // Other tests rely on the same effect.
      const auto& e = std::get<Entry>(item);
      const std::string_view path = e.path;
      EXPECT_EQ(e.file_name(), path.substr(path.rfind('/') + 1));
      EXPECT_FALSE(e.followed_link);
    }
  }
}

TEST(WalkOrder, RootWithTrailingSlashGetsNoSecondSeparator) {
  TempDir t;
  // One child per folder keeps the expected list independent of the listing order.
  write_file(t / "d/f", "x");
  const auto items = walk_all(t.path() + "/");
  EXPECT_EQ(describe_each(items, describe),
            (std::vector<std::string>{fmt::format("0 d {}/", t.path()),
                                      fmt::format("1 d {}/d", t.path()),
                                      fmt::format("2 f {}/d/f", t.path())}));
  // The root's path keeps the slash it was given, yet its file name is taken without it.
  EXPECT_EQ(std::get<Entry>(items[0]).file_name(), t.path().substr(t.path().rfind('/') + 1));
  EXPECT_EQ(std::get<Entry>(items[2]).file_name(), "f");
}

TEST(WalkDepth, MinAndMaxDepthFilterWhatIsYielded) {
  TempDir t;
  build_tree(t);
  const auto full = expected_walk(t.path());
  struct Case {
    std::size_t min;
    std::optional<std::size_t> max;
  };
  // The unfiltered walk reaches depth 4. A minimum of 3 must still pass through the folders above
  // it to find c/sub/one; {4, 4} leaves only q/r/s/t; a minimum of 5, or one above the maximum as
  // in {2, 1}, yields nothing.
  const Case cases[] = {{0, std::nullopt},
                        {1, std::nullopt},
                        {3, std::nullopt},
                        {0, 0},
                        {0, 1},
                        {1, 2},
                        {2, 3},
                        {4, 4},
                        {5, std::nullopt},
                        {2, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& l : full) {
      const std::size_t d = depth_of(l);
      // A missing maximum means no lower limit on how deep the walk goes, so only the minimum
      // filters then.
      if (d >= c.min && (!c.max || d <= *c.max)) expected.push_back(l);
    }
    EXPECT_EQ(describe_each(walk_all(t.path(), options(false, c.min, c.max)), describe), expected)
        << "min " << c.min << " max " << (c.max ? std::to_string(*c.max) : "none");
  }
}

// The expected lists come from the full walk by dropping the lines under the skipped folder. The
// folder's own line stays, because the walker has already yielded it when the skip is asked for.
TEST(WalkPrune, SkipCurrentDirLeavesTheFolderOut) {
  TempDir t;
  build_tree(t);
  const auto full = expected_walk(t.path());
  struct Case {
    std::string skip;  // the path whose entry is answered with skip_current_dir
    std::vector<std::string> expected;
  };
  std::vector<std::string> without_c;
  for (const auto& l : full) {
    // The trailing slash matters: it matches what lies under c but not the line for c itself.
    if (l.find(t / "c/") == std::string::npos) without_c.push_back(l);
  }
  std::vector<std::string> without_sub;
  for (const auto& l : full) {
    if (l.find(t / "c/sub/") == std::string::npos) without_sub.push_back(l);
  }
  // Skipping at the root leaves nothing more to walk, so only the first line remains.
  const Case cases[] = {
      {t / "c", without_c},
      {t / "c/sub", without_sub},
      {t.path(), {full.front()}},
      {t / "m", full},     // after a file it does nothing
      {t / "link", full},  // nor after a link
  };
  for (const auto& c : cases) {
    Walker w(t.path());
    Item item;
    std::vector<std::string> got;
    while (w.next(item)) {
      got.push_back(describe(item));
      // The skip refers to the entry just yielded, so it has to be called before the next call to
      // next.
      if (std::get<Entry>(item).path == c.skip) w.skip_current_dir();
    }
    EXPECT_EQ(got, c.expected) << c.skip;
  }
}

TEST(WalkLinks, LinksBelowTheRootAreYieldedAndNeverEntered) {
  TempDir t;
  // The target lies outside the walked root, so entering to_dir would show up as an extra line for
  // "inside".
  write_file(t / "target/inside", "x");
  write_file(t / "root/file", "y");
  make_symlink(t / "target", t / "root/to_dir");
  make_symlink(t / "root/file", t / "root/to_file");
  make_symlink("nowhere", t / "root/dangling");
  // The two loop links point at each other and can never be resolved; a stat that followed them
  // would fail with ELOOP.
  make_symlink("loop_b", t / "root/loop_a");
  make_symlink("loop_a", t / "root/loop_b");
  // A link to its own folder: following it would lead the walk back into the root.
  make_symlink(".", t / "root/self");
  for (const bool stat_entries : {false, true}) {
    const auto items = walk_all(t / "root", options(stat_entries));
    EXPECT_EQ(describe_each(items, describe), expected_walk(t / "root"));
    std::size_t links = 0;
    for (const auto& item : items) {
      const auto& e = std::get<Entry>(item);
      if (e.type != EntryType::Symlink) continue;
      ++links;
      EXPECT_EQ(e.depth, 1u);
      if (stat_entries) {
        // The status has to be the link's own, as from lstat; a following stat would show the
        // target's mode instead.
        EXPECT_TRUE(e.has_stat && S_ISLNK(e.st.st_mode)) << e.path;
      }
    }
    // to_dir, to_file, dangling, loop_a, loop_b and self. The count keeps the checks above from
    // passing on a walk without links.
    EXPECT_EQ(links, 6u);
  }
}

TEST(WalkLinks, RootThatIsALinkToAFolderIsEntered) {
  TempDir t;
  write_file(t / "real/sub/f", "abc");
  write_file(t / "real/g", "d");
  make_symlink(t / "real", t / "alias");
  const std::string alias = t / "alias";

  // The expected lines are built from the real folder and then get the alias as their prefix, so
  // "1 f /t/real/g" becomes "1 f /t/alias/g". Paths must be reported below the name the caller
  // gave, not below the link's target.
  std::vector<std::string> expected;
  for (const auto& l : expected_walk(t / "real")) {
    std::string s = l;
    s.replace(s.find(t / "real"), (t / "real").size(), alias);
    expected.push_back(s);
  }
  const auto items = walk_all(alias);
  EXPECT_EQ(describe_each(items, describe), expected);
  const auto& root = std::get<Entry>(items.front());
  EXPECT_EQ(root.path, alias);
  EXPECT_EQ(root.type, EntryType::Dir);
  EXPECT_TRUE(root.followed_link);
  EXPECT_EQ(root.file_name(), "alias");
  struct stat real;
  ASSERT_EQ(::stat((t / "real").c_str(), &real), 0);
  ASSERT_TRUE(root.has_stat);
  EXPECT_EQ(root.st.st_ino, real.st_ino);  // the target's status, not the link's

  // A link root to anything else is only the link.
  write_file(t / "plain", "p");
  make_symlink(t / "plain", t / "to_file");
  make_symlink("missing", t / "dangling");
  // Both a link to a file and a dangling link give one item of type link, carrying the link's own
  // status, and the dangling one gives no error.
  for (const std::string& root_path : {t / "to_file", t / "dangling"}) {
    const auto only = walk_all(root_path);
    ASSERT_EQ(describe_each(only, describe), std::vector<std::string>{"0 l " + root_path});
    EXPECT_FALSE(std::get<Entry>(only[0]).followed_link);
    EXPECT_TRUE(S_ISLNK(std::get<Entry>(only[0]).st.st_mode));
  }
  // A root that is a plain file is yielded alone.
  EXPECT_EQ(describe_each(walk_all(t / "plain"), describe), std::vector<std::string>{"0 f " + (t / "plain")});
}

// A root listed by another walk and walked apart from it: its link is not
// followed, and the folders above it count as its ancestors, itself included.
TEST(WalkLinks, ARootWalkedApartFromTheWalkThatListedIt) {
  TempDir t;
  write_file(t / "real/sub/f", "abc");
  write_file(t / "real/g", "d");
  make_symlink(t / "real", t / "alias");
  WalkOptions apart;
  // With this off, a root that is a link is yielded as a link and the walk ends there, while a
  // real folder is walked as usual.
  apart.follow_root_link = false;
  EXPECT_EQ(describe_each(walk_all(t / "alias", apart), describe), std::vector<std::string>{"0 l " + (t / "alias")});
  EXPECT_EQ(describe_each(walk_all(t / "real", apart), describe), expected_walk(t / "real"));

  struct stat sub;
  ASSERT_EQ(::stat((t / "real/sub").c_str(), &sub), 0);
  // Registers the identity of real/sub as a folder above the root, which makes the walk take it
  // for a loop when it gets there. The path beside it is only quoted in the message, so it need
  // not exist.
  apart.ancestors_above = {{Identity::of(sub), "/above"}};
  const std::string loop = "error File system loop found: " + (t / "real/sub") + " points to an ancestor /above";
  for (const bool stat_entries : {false, true}) {
    apart.stat_entries = stat_entries;
    auto walked = describe_each(walk_all(t / "real", apart), describe);
    // The listing order of sub and g is not known, so all lines after the root are sorted; "error"
    // sorts behind the digits.
    std::sort(walked.begin() + 1, walked.end());
    EXPECT_EQ(
        walked,
        (std::vector<std::string>{"0 d " + (t / "real"), "1 d " + (t / "real/sub"), "1 f " + (t / "real/g"), loop}));
    // The root itself is checked against the given ancestors too: it is yielded, then reported as
    // a loop, and f below it is not listed.
    EXPECT_EQ(describe_each(walk_all(t / "real/sub", apart), describe),
              (std::vector<std::string>{"0 d " + (t / "real/sub"), loop}));
  }
}

TEST(WalkErrors, ARootThatCannotBeStatedGivesOneErrorItem) {
  TempDir t;
  write_file(t / "file", "x");
  struct Case {
    std::string root;
    int err;
    const char* os_text;
  };
  // In the second row a file stands where a folder is needed, which gives ENOTDIR rather than
  // ENOENT.
  const Case cases[] = {
      {t / "missing", ENOENT, "No such file or directory (os error 2)"},
      {t / "file/below", ENOTDIR, "Not a directory (os error 20)"},
      {"", ENOENT, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // A minimum depth of 1 would hide a root entry, but it must not hide the root's error.
    for (const std::size_t min_depth : {0u, 1u}) {
      const auto items = walk_all(c.root, options(false, min_depth));
      ASSERT_EQ(items.size(), 1u) << c.root;
      const auto& w = std::get<WalkError>(items[0]);
      EXPECT_EQ(w.path, c.root);
      EXPECT_EQ(w.os_code, c.err);
      EXPECT_FALSE(w.loop_ancestor);
      EXPECT_EQ(w.error.message(), fmt::format("IO error for operation on {}: {}", c.root, c.os_text));
      // The full text adds nothing to the message, so the OS text is already part of the top level
      // and is not repeated as a cause.
      EXPECT_EQ(w.error.full_text(), w.error.message());
      // Of these failures only a missing path may be ignored by a scan; ENOTDIR may not.
      EXPECT_EQ(scan::is_ignorable_scan_error(w.error), c.err == ENOENT);
    }
  }
}

// Two folders fail here. "locked" has no permissions and cannot be opened. "noexec" can be read
// but not searched, so its names are listed while its subfolder cannot be opened. That makes
// exactly two errors in each walk, one for locked and one for noexec/sub.
TEST(WalkErrors, UnreadableFoldersAreYieldedThenReported) {
  TempDir t;
  write_file(t / "locked/hidden", "x");
  write_file(t / "sibling/f", "y");
  write_file(t / "noexec/file", "z");
  write_file(t / "noexec/sub/deeper", "w");
  ::chmod((t / "locked").c_str(), 0);
  ::chmod((t / "noexec").c_str(), 0444);  // listable, but nothing in it can be reached
  const std::string locked = t / "locked";
  const std::string denied = "Permission denied (os error 13)";

  // Permission bits do not hold back a privileged user, so the checks need an unprivileged one.
  ORLO_EXPECT_UNPRIVILEGED(([&] {
    bool ok = true;
    for (const bool stat_entries : {false, true}) {
      const auto items = walk_all(t.path(), options(stat_entries));
      std::size_t errors = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (const auto* w = std::get_if<WalkError>(&items[i])) {
          ++errors;
          // The &= operator does not short-circuit, so the remaining checks still run after a
          // failure and the failure is kept.
          ok &= child_check(w->os_code == EACCES && scan::is_permission_denied_error(w->error) &&
                                w->error.message() == fmt::format("IO error for operation on {}: {}", w->path, denied),
                            w->error.message());
          // Right after the folder it concerns.
          const std::string before = i > 0 ? describe(items[i - 1]) : "";
          // locked lies at depth 1 and noexec/sub at depth 2, hence the two accepted lines.
          ok &= child_check(before == "1 d " + w->path || before == "2 d " + w->path,
                            "error not after its folder: " + w->path);
          ok &= child_check(w->path == locked || w->path == t / "noexec/sub", "unexpected error " + w->path);
          continue;
        }
        const auto& e = std::get<Entry>(items[i]);
        ok &= child_check(e.path.find(locked + "/") != 0, "entered " + e.path);
        if (e.path.rfind(t / "noexec/", 0) == 0) {
          // Listed through the folder's read bit; its entries cannot be stat'ed.
          ok &= child_check(!e.has_stat && e.stat_errno == (stat_entries ? EACCES : 0), "noexec entry " + e.path);
          if (stat_entries) {
            // A caller can build the error from an entry's path and errno, and it must read the
            // same as one the walker reports.
            const Error err = io_error(e.path, e.stat_errno);
            ok &= child_check(err.message() == fmt::format("IO error for operation on {}: {}", e.path, denied) &&
                                  scan::is_permission_denied_error(err),
                              "stat error " + err.message());
          }
        }
      }
      ok &= child_check(errors == 2, fmt::format("{} errors", errors));
      // The walk went on: the sibling's file is there.
      ok &= child_check(std::any_of(items.begin(),
                                    items.end(),
                                    [&](const Item& i) { return describe(i) == "2 f " + (t / "sibling/f"); }),
                        "sibling not walked");
    }

    // As a root: yielded, then the error, then the end.
    const auto alone = walk_all(locked);
    ok &= child_check(describe_each(alone, describe) ==
                          std::vector<std::string>{
                              "0 d " + locked, fmt::format("error IO error for operation on {}: {}", locked, denied)},
                      "locked root");

    // A folder that is not entered is never opened: no error for it.
    const auto shallow = walk_all(t.path(), options(false, 0, 1));
    // At a maximum depth of 1 locked is yielded but not entered, and noexec/sub, at depth 2, is
    // not reached.
    ok &= child_check(std::none_of(shallow.begin(),
                                   shallow.end(),
                                   [](const Item& i) { return std::holds_alternative<WalkError>(i); }),
                      "error at max_depth");
    Walker w(t.path());
    Item item;
    std::size_t errors = 0;
    while (w.next(item)) {
      if (std::holds_alternative<WalkError>(item)) ++errors;
      if (const auto* e = std::get_if<Entry>(&item); e && (e->path == locked || e->path == t / "noexec")) {
        // The skip comes after the folder was yielded and still prevents the error, so the walker
        // must not open a folder before the call that follows its entry.
        w.skip_current_dir();
      }
    }
    ok &= child_check(errors == 0, "error after skip");
    return ok;
  }));
}

// The change happens between the folder's entry and the following call to next, the moment at
// which the walker opens it. The walk must report what it finds there, must not enter a
// replacement, and must go on with the sibling.
TEST(WalkErrors, AFolderChangedAfterItsListingIsReportedNotFollowed) {
  TempDir t;
  write_file(t / "elsewhere/secret", "s");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::vector<int> errs;
  };
  const Case cases[] = {
      {"removed", [](const std::string& p) { remove_tree(p); }, {ENOENT}},
      {"a file now",
       [](const std::string& p) {
         remove_tree(p);
         write_file(p, "now a file");
       },
       {ENOTDIR}},
      {"a link now",
       [&](const std::string& p) {
         remove_tree(p);
         make_symlink(t / "elsewhere", p);
       },
       {ELOOP, ENOTDIR}},
  };
  for (const auto& c : cases) {
    for (const bool stat_entries : {false, true}) {
      const std::string root = t / "root";
      // Clears what the previous case left behind; with victim still a file or a link, the tree
      // could not be built again as needed.
      remove_tree(root);
      write_file(root + "/victim/inside", "i");
      write_file(root + "/other/f", "o");
      const std::string victim = root + "/victim";

      Walker w(root, options(stat_entries));
      Item item;
      std::vector<std::string> got;
      bool reported = false;
      while (w.next(item)) {
        got.push_back(describe(item));
        if (const auto* e = std::get_if<Entry>(&item); e && e->path == victim) {
          c.change(victim);
          // The error must be the very next item. This call overwrites item, so e no longer refers
          // to the folder's entry afterwards. The error is checked here and is not added to got.
          ASSERT_TRUE(w.next(item));
          const auto* err = std::get_if<WalkError>(&item);
          ASSERT_NE(err, nullptr) << c.what;
          EXPECT_EQ(err->path, victim);
          EXPECT_NE(std::find(c.errs.begin(), c.errs.end(), err->os_code), c.errs.end()) << err->os_code;
          EXPECT_EQ(err->error.message(),
                    fmt::format("IO error for operation on {}: {}", victim, os_error_text(err->os_code)));
          EXPECT_EQ(scan::is_ignorable_scan_error(err->error), err->os_code == ENOENT);
          reported = true;
        }
      }
      EXPECT_TRUE(reported) << c.what;
      for (const auto& g : got) {
        EXPECT_EQ(g.find(victim + "/"), std::string::npos) << c.what << ": " << g;
        EXPECT_EQ(g.find("secret"), std::string::npos) << c.what << ": " << g;
      }
      // The sibling's file must appear whether the listing puts "other" before or after the
      // changed folder.
      EXPECT_NE(std::find(got.begin(), got.end(), "2 f " + root + "/other/f"), got.end()) << c.what;
    }
  }
}

// Reads the descriptor numbers of this process from /proc. Reading the folder needs a descriptor
// itself, which is left out: it is closed on return and would otherwise look like a leak. Without
// /proc the set is empty.
std::set<int> open_fds() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) out.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

TEST(WalkHandles, AFiftyDeepTreeNeverHoldsMoreThanTenHandles) {
  TempDir t;
  std::string p = t / "tree";
  // Each level gets a folder and a file, so every folder has something to yield apart from its
  // subfolder.
  for (int i = 0; i < 50; ++i) {
    p += "/level";
    write_file(p + "/file", "f");
  }
  // Descriptors that were open before the walk belong to the test process and are not counted.
  const std::set<int> before = open_fds();
  for (const bool stat_entries : {false, true}) {
    Walker w(t / "tree", options(stat_entries));
    Item item;
    std::size_t most = 0, entries = 0, deepest = 0;
    while (w.next(item)) {
      const auto& e = std::get<Entry>(item);
      ++entries;
      deepest = std::max(deepest, e.depth);
      const std::set<int> now = open_fds();
      std::size_t extra = 0;
      for (const int fd : now) {
        if (before.count(fd)) continue;
        ++extra;
        // Close-on-exec keeps the walker's handles out of programs the process starts.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
      }
      most = std::max(most, extra);
    }
    EXPECT_EQ(entries, 101u);  // the root, 50 folders, 50 files
    // The file in the fiftieth folder lies one level below it.
    EXPECT_EQ(deepest, 51u);
    EXPECT_LE(most, 10u);
    EXPECT_GE(most, 1u);  // the count sees the walker's handles at all
  }
  // Each Walker is gone at the end of its pass, so all its handles must be closed by now.
  EXPECT_EQ(open_fds(), before);
}

// Down a chain deeper than the budget: every folder opens as the one its
// path names, the kept handles never pass the budget, and a folder swapped for
// a link is refused both within the kept levels and below them.
TEST(WalkHandles, ThePathStackOpensEachLevelWithinItsBudget) {
  // Levels run from 0 to kDepth inclusive, so the chain holds five folders more than the stack
  // keeps handles for.
  constexpr std::size_t kDepth = PathStack::kKeptHandles + 4;
  for (const std::size_t swapped : {std::size_t{3}, PathStack::kKeptHandles + 2}) {
    TempDir t;
    std::string deepest = t / "chain";
    for (std::size_t i = 0; i < kDepth; ++i) deepest += "/d";
    make_dirs(deepest);
    // The link's target must be a real folder; otherwise the open would fail for a missing target
    // and prove nothing about links.
    make_dirs(t / "elsewhere/d");
    const std::set<int> before = open_fds();
    {
      PathStack stack;
      std::string path = t / "chain";
      for (std::size_t depth = 0; depth <= kDepth; ++depth) {
        // The offset at which the folder's own name starts in path. It has to be taken before "/d"
        // is appended: for "/t/chain", 8 bytes long, the next name starts at 9. The root has no
        // parent in the stack, so its name is the whole path.
        const std::size_t name_at = depth == 0 ? 0 : path.size() + 1;
        if (depth > 0) path += "/d";
        if (depth == swapped) {
          // The folder is replaced by a link to another one: not followed.
          ASSERT_EQ(::rename(path.c_str(), (t / "moved").c_str()), 0);
          ASSERT_EQ(::symlink((t / "elsewhere/d").c_str(), path.c_str()), 0);
          // Follow::Yes is passed and the link is still refused, as this level lies below the
          // root.
          auto refused = stack.open(depth, path, name_at, dir::Follow::Yes);
          ASSERT_FALSE(refused.ok()) << depth;
          EXPECT_EQ(refused.error().top().os_code, ENOTDIR) << depth;
          // The real folder goes back in place, and the same level must then open: a refused open
          // may not spoil the stack.
          ASSERT_EQ(::unlink(path.c_str()), 0);
          ASSERT_EQ(::rename((t / "moved").c_str(), path.c_str()), 0);
        }
        auto opened = stack.open(depth, path, name_at, dir::Follow::Yes);
        ASSERT_TRUE(opened.ok()) << depth << ": " << opened.error().message();
        struct stat by_fd, by_path;
        ASSERT_EQ(::fstat(opened->fd(), &by_fd), 0);
        ASSERT_EQ(::lstat(path.c_str(), &by_path), 0);
        // Equal identities show that the handle belongs to the folder at this path and not to
        // another one called "d"; every folder in the chain has that name.
        EXPECT_EQ(Identity::of(by_fd), Identity::of(by_path)) << depth;
        // The stack takes over the handle, so it counts against the budget from here on.
        stack.keep(depth, std::move(opened).value(), path.size());
        std::size_t extra = 0;
        for (const int fd : open_fds()) extra += before.count(fd) == 0 ? 1u : 0u;
        // One handle is added per level until the budget is reached; after that the number stays
        // the same.
        EXPECT_EQ(extra, std::min(depth + 1, PathStack::kKeptHandles)) << depth;
      }
      // The test before the decrement visits kDepth down to 0 with an unsigned counter, so the
      // deepest level is left first.
      for (std::size_t depth = kDepth + 1; depth-- > 0;) stack.leave(depth);
      // Checked while the stack still exists, so it is leave() that must have closed the handles,
      // not the destructor.
      EXPECT_EQ(open_fds(), before);
    }
  }
}

TEST(WalkNames, OddAndNonUtf8NamesKeepTheirBytes) {
  TempDir t;
  // Linux file names are bytes: only '/' and NUL cannot occur, so a newline or invalid UTF-8 has
  // to come through unchanged.
  const std::vector<std::string> names = {"with space", "quote\"'", "new\nline", "\xff\xfe", "caf\xc3\xa9", "-dash"};
  for (const auto& n : names) write_file(t / n, n);
  const std::string bad_dir = t / "dir\xe9";
  write_file(bad_dir + "/in\x80side", "x");

  const auto items = walk_all(t.path());
  EXPECT_EQ(describe_each(items, describe), expected_walk(t.path()));
  std::set<std::string> seen;
  for (const auto& item : items) seen.insert(std::string(std::get<Entry>(item).file_name()));
  for (const auto& n : names) EXPECT_TRUE(seen.count(n)) << n;
  EXPECT_TRUE(seen.count("in\x80side"));

  // The error item keeps the bytes in its path; its text is lossy UTF-8.
  Walker w(t.path());
  Item item;
  std::optional<WalkError> err;
  while (w.next(item)) {
    // Removing the folder right after its entry makes the following open fail, which yields the
    // error whose text is checked below.
    if (const auto* e = std::get_if<Entry>(&item); e && e->path == bad_dir) remove_tree(bad_dir);
    if (const auto* e = std::get_if<WalkError>(&item)) err = *e;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->path, bad_dir);
  EXPECT_EQ(
      err->error.message(),
      fmt::format("IO error for operation on {}/dir\xef\xbf\xbd: No such file or directory (os error 2)", t.path()));
}

TEST(WalkSpecial, FifosAndSocketsAreOtherAndNeverOpened) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = t / "sock";
  // sun_path is a short fixed array. The strict comparison leaves room for the final NUL, which
  // the zeroed struct supplies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  // Opening the FIFO would block: the child is killed if the walk does not return.
  const int status = run_child(
      [&] {
        bool ok = true;
        for (const bool stat_entries : {false, true}) {
          const auto items = walk_all(t.path(), options(stat_entries));
          // The root, the FIFO and the socket; closing the socket above does not remove its file.
          ok &= child_check(items.size() == 3, "three items");
          // Starts at 1 because the first item is the root, which is a folder.
          for (std::size_t i = 1; i < items.size(); ++i) {
            const auto& e = std::get<Entry>(items[i]);
            ok &= child_check(e.type == EntryType::Other, e.path);
            ok &= child_check(e.has_stat == stat_entries, "stat " + e.path);
            if (stat_entries) ok &= child_check(S_ISFIFO(e.st.st_mode) || S_ISSOCK(e.st.st_mode), "mode " + e.path);
          }
        }
        // The outcome reaches the parent as the child's status, which is compared with 0 below.
        return ok ? 0 : 1;
      },
      20);
  EXPECT_EQ(status, 0);
}

// A listing of this size needs many reads, so an entry lost or repeated where one buffer ends and
// the next begins would show up.
TEST(WalkWide, TwentyThousandEntriesInOneFolder) {
  TempDir t;
  const std::string wide = t / "wide";
  make_dirs(wide);
  std::set<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // Long names, so that the listing is several times one read buffer.
    const std::string name = fmt::format("entry-with-a-rather-long-name-{:05}", i);
    const int fd = ::open((wide + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    expected.insert(name);
  }
  for (const bool stat_entries : {false, true}) {
    // A minimum depth of 1 leaves the root out, so the items are exactly the files.
    const auto items = walk_all(wide, options(stat_entries, 1));
    std::set<std::string> seen;
    for (const auto& item : items) {
      const auto& e = std::get<Entry>(item);
      EXPECT_EQ(e.type, EntryType::File);
      EXPECT_EQ(e.has_stat, stat_entries);
      seen.insert(std::string(e.file_name()));
    }
    // The set would hide an entry yielded twice; the item count does not.
    EXPECT_EQ(items.size(), 20000u);
    EXPECT_EQ(seen, expected);
  }
}

TEST(WalkStat, StatusIsPresentExactlyWhenAsked) {
  TempDir t;
  write_file(t / "ten", "0123456789");
  write_file(t / "d/three", "abc");
  make_symlink("ten", t / "l");
  for (const bool stat_entries : {false, true}) {
    for (const auto& item : walk_all(t.path(), options(stat_entries))) {
      const auto& e = std::get<Entry>(item);
      EXPECT_EQ(e.stat_errno, 0);
      if (e.depth == 0) {
        EXPECT_TRUE(e.has_stat);  // the root's own stat is always there
      } else {
        EXPECT_EQ(e.has_stat, stat_entries) << e.path;
      }
      if (!e.has_stat) continue;
      struct stat own;
      // lstat is used for comparison so that the entry for the link is held against the link
      // itself, not against the file "ten".
      ASSERT_EQ(::lstat(e.path.c_str(), &own), 0);
      EXPECT_EQ(e.st.st_ino, own.st_ino) << e.path;
      EXPECT_EQ(e.st.st_dev, own.st_dev);
      EXPECT_EQ(e.st.st_mode, own.st_mode);
      EXPECT_EQ(e.st.st_size, own.st_size);
      EXPECT_EQ(e.st.st_uid, own.st_uid);
      EXPECT_EQ(e.st.st_mtim.tv_sec, own.st_mtim.tv_sec);
    }
  }
  std::vector<std::pair<std::string, off_t>> sizes;
  for (const auto& item : walk_all(t.path(), options(true))) {
    const auto& e = std::get<Entry>(item);
    if (e.type == EntryType::File) sizes.emplace_back(e.file_name(), e.st.st_size);
  }
  // Sorting by name removes the dependence on listing order. The link is not in the list, as its
  // type is not File.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, off_t>>{{"ten", 10}, {"three", 3}}));
}

TEST(WalkDir, ListingTypesAndStatModes) {
  TempDir t;
  write_file(t / "file", "abc");
  make_dirs(t / "sub");
  make_symlink("file", t / "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);

  // No stat is made in this mode, so the types must come from the directory records themselves.
  auto listed = fs::dir::list(t.path(), fs::dir::StatMode::None);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  std::vector<std::string> names;
  for (const auto& e : listed->entries) {
    names.emplace_back(e.name);
    // A NUL must follow each name, so that its data can be handed to system calls as a C string
    // without a copy.
    EXPECT_EQ(e.name.data()[e.name.size()], '\0');
    EXPECT_FALSE(e.has_stat);
    struct stat st;
    ASSERT_EQ(::lstat((t / std::string(e.name)).c_str(), &st), 0);
    // IFTODT turns the file type bits of a mode into the matching DT_ value.
    EXPECT_EQ(e.type, IFTODT(st.st_mode)) << e.name;
    EXPECT_EQ(e.ino, st.st_ino);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, orlo::testing::names_in(t.path()));

  auto all = fs::dir::list(t.path(), fs::dir::StatMode::All);
  ASSERT_TRUE(all.ok());
  for (const auto& e : all->entries) EXPECT_TRUE(e.has_stat) << e.name;

  // The fallback for file systems that give no type: the stat supplies it.
  fs::dir::Listing unknown = std::move(listed).value();
  const auto h = fs::dir::open(t.path());
  ASSERT_TRUE(h.ok());
  // Each type is wiped to DT_UNKNOWN and must come back from the stat with its old value, the
  // link's included, so the stat may not follow links.
  for (auto& e : unknown.entries) {
    const unsigned char real = e.type;
    e.type = DT_UNKNOWN;
    fs::dir::stat_entry(h->fd(), e);
    EXPECT_TRUE(e.has_stat);
    EXPECT_EQ(e.type, real) << e.name;
  }
  fs::dir::Entry gone;
  const std::string missing = "missing";
  // The view points into a std::string, so a NUL follows the name just as it does in a listing.
  gone.name = std::string_view(missing.c_str(), missing.size());
  gone.type = DT_UNKNOWN;
  fs::dir::stat_entry(h->fd(), gone);
  EXPECT_FALSE(gone.has_stat);
  EXPECT_EQ(gone.stat_errno, ENOENT);
  // A failed stat leaves the type unknown and records the errno in the entry.
  EXPECT_EQ(gone.type, DT_UNKNOWN);
}

TEST(WalkDir, OpenAndListErrorsAreOsErrors) {
  TempDir t;
  write_file(t / "file", "x");
  make_dirs(t / "real");
  make_symlink("real", t / "link");
  struct Case {
    std::string path;
    fs::dir::Follow follow;
    std::vector<int> errs;  // empty: opens
  };
  const Case cases[] = {
      {t / "missing", fs::dir::Follow::Yes, {ENOENT}},
      {t / "file", fs::dir::Follow::Yes, {ENOTDIR}},
      {t / "link", fs::dir::Follow::No, {ENOTDIR, ELOOP}},
      {t / "link", fs::dir::Follow::Yes, {}},
      {t / "real", fs::dir::Follow::No, {}},
  };
  for (const auto& c : cases) {
    const auto r = fs::dir::list(c.path, fs::dir::StatMode::UnknownOnly, c.follow);
    if (c.errs.empty()) {
      EXPECT_TRUE(r.ok()) << c.path;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.path;
    const int err = r.error().top().os_code;
    EXPECT_NE(std::find(c.errs.begin(), c.errs.end(), err), c.errs.end()) << c.path << ": " << err;
    // The error is the bare OS text in a single level, without the path; adding the path is left
    // to the caller.
    EXPECT_EQ(r.error().message(), os_error_text(err)) << c.path;
    EXPECT_EQ(r.error().chain().size(), 1u);
  }
}

// A bind mount of an ancestor inside itself: needs root and a private mount
// namespace, so it runs in a child and is skipped where either is missing.
TEST(WalkLoop, ABindMountOfAnAncestorIsReportedAndNotWalkedAgain) {
  TempDir t;
  write_file(t / "a/f", "f");
  make_dirs(t / "a/b/mnt");
  write_file(t / "a/b/g", "g");
  const std::string a = t / "a";
  const std::string mnt = t / "a/b/mnt";

  // Mounting a on its own subfolder makes mnt show f and b again, and so on without end. The
  // mounted folder has the same device and inode as a, which is how the repeat can be recognised.
  const int status = run_with_bind_mount(a, mnt, [&] {
    bool ok = true;
    for (const bool stat_entries : {false, true}) {
      const auto items = walk_all(t.path(), options(stat_entries));
      std::size_t loops = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Nothing under mnt may appear, while mnt itself is still yielded as a folder.
        ok &=
            child_check(describe(items[i]).find(mnt + "/") == std::string::npos, "walked again: " + describe(items[i]));
        const auto* w = std::get_if<WalkError>(&items[i]);
        if (w == nullptr) continue;
        ++loops;
        // The loop is found by the walker and not by a failing system call, so the code is 0. The
        // ancestor named is a, not the root of the walk.
        ok &= child_check(w->path == mnt && w->loop_ancestor == a && w->os_code == 0, "loop item fields");
        ok &= child_check(w->error.message() ==
                              fmt::format("File system loop found: {} points to an ancestor {}", mnt, a),
                          w->error.message());
        ok &= child_check(i > 0 && describe(items[i - 1]) == "3 d " + mnt, "loop error not after its folder");
      }
      ok &= child_check(loops == 1, fmt::format("{} loop items", loops));
    }
    return ok;
  });
  // Status 3 means that the mount could not be set up, which is reported as a missing facility;
  // any other non-zero status is a failure.
  if (status == 3) ORLO_MISSING_FACILITY("no private mount namespace or bind mount here");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orlo::fs::walk
