#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fs/moves.h"
#include "fs/roots.h"
#include "fs/steps.h"
#include "support.h"
#include "trash_support.h"
#include "tree_shape.h"
#include "util/pathx.h"

namespace orlo::fs::moves {
namespace {

using namespace orlo::testing;
// The tests read files as text; fs::read_file answers a Result.
using testing::read_file;

const steps::Steps kSteps;

// The roots are fixed when they are resolved: a root that is a link then is
// reached at its target; one swapped since, for a link or for another
// folder, refuses every change below it; one that did not resolve is none.
TEST(Moves, RootsAreReachedOnlyAsTheyWereFound) {
  TempDir t;
  write_file(t / "home/a", "a");
  write_file(t / "real-tmp/b", "b");
  make_symlink(t / "real-tmp", t / "tmp");
  steps::Steps steps;
  steps.roots = roots::resolve({t / "home", t / "tmp", t / "missing", "/"});
  ASSERT_EQ(steps.roots.size(), 2u);
  EXPECT_EQ(steps.roots[1].real, t / "real-tmp");
  EXPECT_EQ(roots::decided_real(steps.roots, t / "tmp"), t / "real-tmp");
  EXPECT_EQ(roots::decided_real(steps.roots, t / "missing"), std::nullopt);
  ASSERT_TRUE(rename_noreplace(steps, t / "tmp/b", t / "tmp/c").ok());
  EXPECT_EQ(read_file(t / "real-tmp/c"), "b");

  // The home swapped for another folder, then for a link to it.
  write_file(t / "other/a", "theirs");
  ASSERT_EQ(::rename((t / "home").c_str(), (t / "kept").c_str()), 0);
  ASSERT_EQ(::rename((t / "other").c_str(), (t / "home").c_str()), 0);
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "another folder");
    if (as_link) {
      ASSERT_EQ(::rename((t / "home").c_str(), (t / "other").c_str()), 0);
      make_symlink(t / "other", t / "home");
    }
    auto moved = rename_noreplace(steps, t / "home/a", t / "home/b");
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(leaves_roots(moved.error()));
    EXPECT_EQ(moved.error().message(), "path leaves its root: " + (t / "home"));
    EXPECT_EQ(read_file(as_link ? t / "other/a" : t / "home/a"), "theirs");
  }
  EXPECT_EQ(read_file(t / "kept/a"), "a");
}

TEST(Moves, RenameNeverReplacesAndReportsOtherFileSystems) {
  TempDir tmp;
  write_file(tmp / "a", "a");
  write_file(tmp / "b", "b");
  testing::make_dirs(tmp / "d/inner");
  testing::make_dirs(tmp / "e/inner");
  struct Case {
    std::string from, to;
    int err;
  };
  ORLO_REQUIRE_SHM();
  ShmDir shm;
  const std::vector<Case> cases = {{tmp / "a", tmp / "b", EEXIST},
                                   {tmp / "d", tmp / "e", EEXIST},
                                   {tmp / "none", tmp / "c", ENOENT},
                                   {tmp / "a", shm / "a", EXDEV}};
  for (const auto& c : cases) {
    auto r = rename_noreplace(kSteps, c.from, c.to);
    ASSERT_FALSE(r.ok()) << c.from;
    EXPECT_EQ(r.error().top().type, ErrorType::Io);
    EXPECT_EQ(r.error().top().os_code, c.err) << c.from;
  }
  EXPECT_EQ(read_file(tmp / "a"), "a");
  EXPECT_EQ(read_file(tmp / "b"), "b");
  ASSERT_TRUE(rename_noreplace(kSteps, tmp / "a", tmp / "c").ok());
  EXPECT_EQ(read_file(tmp / "c"), "a");
}

// The syncs of a barrier: what is gone is passed over, and a path that is
// not what it should be (another program put a FIFO or a device there) fails
// at once, never opened as such, so nothing can hold the barrier.
TEST(Moves, SyncEachSyncsFoldersAndFilesAndRefusesWhatIsNoneOfThem) {
  TempDir tmp;
  write_file(tmp / "d/f", "f");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((tmp / "d").c_str(), (tmp / "link").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> folders, files;
    int err;  // 0: synced
  };
  const std::vector<Case> cases = {
      {"folders and files", {tmp.path(), tmp / "d"}, {tmp / "d/f"}, 0},
      {"nothing", {}, {}, 0},
      {"gone", {tmp / "gone"}, {tmp / "d/gone"}, 0},
      {"a FIFO in a file's place", {tmp / "d"}, {tmp / "fifo"}, EINVAL},
      {"a file in a folder's place", {tmp / "d/f"}, {}, ENOTDIR},
      {"a device in a folder's place", {"/dev/null"}, {}, ENOTDIR},
      {"a link in a folder's place", {tmp / "link"}, {}, ENOTDIR},
      {"a folder in a file's place", {}, {tmp / "d"}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string announced;
    steps::Steps steps;
    steps.hook = [&](steps::Op op, std::string_view a, std::string_view b) {
      if (op == steps::Op::SyncEach) announced = fmt::format("{}|{}", a, b);
    };
    auto r = sync_each(steps, "anchor", c.folders, c.files);
    // Apart: the one path that fails, the others synced all the same.
    const auto apart = sync_each_apart(steps, "anchor", c.folders, c.files);
    ASSERT_EQ(apart.size(), c.err == 0 ? 0u : 1u);
    if (c.err != 0) {
      EXPECT_EQ(apart.front().error.full_text(), r.error().full_text());
      EXPECT_EQ(apart.front().error.message(), "sync of " + apart.front().path);
    }
    std::string listed = "anchor|";
    for (const auto& p : c.folders) listed += p + "\n";
    for (const auto& p : c.files) listed += p + "\n";
    EXPECT_EQ(announced, listed);
    if (c.err == 0) {
      EXPECT_TRUE(r.ok()) << r.error().full_text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    const auto& chain = r.error().chain();
    EXPECT_TRUE(std::any_of(chain.begin(), chain.end(), [&](const auto& m) { return m.os_code == c.err; }))
        << r.error().full_text();
    EXPECT_NE(r.error().full_text().find("sync of "), std::string::npos) << r.error().full_text();
  }
}

// A fault hook fails the syncs of chosen paths, also with syncs off; each
// is answered apart, in the order given.
TEST(Moves, SyncEachApartAnswersEachFailingPath) {
  TempDir tmp;
  write_file(tmp / "a/f", "f");
  write_file(tmp / "b/g", "g");
  for (const bool syncs : {true, false}) {
    steps::Steps steps;
    steps.syncs = syncs;
    steps.sync_fault = [&](std::string_view p) { return p == tmp / "b" || p == tmp / "a/f" ? EIO : 0; };
    const auto failed = sync_each_apart(steps, "anchor", {tmp / "a", tmp / "b"}, {tmp / "a/f"});
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].path, tmp / "b");
    EXPECT_EQ(failed[0].error.full_text(), "sync of " + tmp / "b" + ": Input/output error (os error 5)");
    EXPECT_EQ(failed[1].path, tmp / "a/f");
  }
}

TEST(Moves, CopyKeepsLinksFifosModesAndContent) {
  ORLO_REQUIRE_SHM();
  TempDir tmp;
  ShmDir shm;
  const std::string from = tmp / "tree";
  build_tricky(from);
  const Snapshot want = snapshot(from);
  ASSERT_TRUE(copy_tree(kSteps, from, tmp / "copy").ok());
  EXPECT_EQ(snapshot(tmp / "copy"), want);
  ASSERT_TRUE(copy_tree(kSteps, from, shm / "copy").ok());
  EXPECT_EQ(snapshot(shm / "copy"), want);
  // The target must not exist.
  auto again = copy_tree(kSteps, from, tmp / "copy");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().top().os_code, EEXIST);
  // A single link or file is copied as itself.
  ASSERT_TRUE(copy_tree(kSteps, from + "/dangling", tmp / "link").ok());
  EXPECT_EQ(snapshot(tmp / "link"), snapshot(from + "/dangling"));
}

TEST(Moves, CopyKeepsHardLinksInTheTreeAndHoles) {
  PrivateTmpfs fs;  // first: it needs a single-threaded process
  ORLO_REQUIRE_TMPFS(fs);
  TempDir tmp;
  const std::string from = tmp / "tree";
  ASSERT_TRUE(build_linked_sparse(from, tmp / "outside.txt"));
  const Shape want = shape_of(from);
  ASSERT_EQ(want.at("one").names, 3u);
  ASSERT_EQ(want.at("out_link").nlink, 2u);
  for (const std::string& to : {tmp / "copy", fs / "copy"}) {
    SCOPED_TRACE(to);
    std::vector<std::tuple<steps::Op, std::string, std::string>> copy_steps;
    steps::Steps recording;
    recording.hook = [&](steps::Op op, std::string_view a, std::string_view b) { copy_steps.emplace_back(op, a, b); };
    const auto copied = copy_tree(recording, from, to);
    ASSERT_TRUE(copied.ok()) << copied.error().full_text();
    EXPECT_EQ(shape_diff(want, shape_of(to)), "");
    // Each file is written once; its other names in the tree are announced links to that copy.
    std::size_t created = 0, linked = 0;
    for (const auto& [op, a, b] : copy_steps) {
      created += op == steps::Op::CreateFile;
      if (op == steps::Op::MakeHardLink) {
        ++linked;
        EXPECT_TRUE(pathx::starts_with(a, to) && pathx::starts_with(b, to)) << a << " -> " << b;
      }
    }
    EXPECT_EQ(created, want.size() - 2);
    EXPECT_EQ(linked, 2u);
  }
  EXPECT_EQ(read_file(tmp / "outside.txt"), "outside");
}

TEST(Moves, RemoveNeverFollowsLinksAndUnlocksReadOnlyFolders) {
  TempDir tmp;
  write_file(tmp / "outside/keep.txt", "keep");
  const std::string tree = tmp / "tree";
  build_tricky(tree);
  ::chmod(tree.c_str(), 0755);
  make_symlink(tmp / "outside", tree + "/out");
  ::chmod(tree.c_str(), 0555);
  ::chown(tmp.path().c_str(), 65534, 65534);
  // Root ignores modes; the unprivileged owner needs the unlocking.
  const std::string path = tree;
  ASSERT_EQ(::system(fmt::format("chown -hR 65534:65534 '{}'", tree).c_str()), 0);
  ORLO_EXPECT_UNPRIVILEGED([&] { return remove_tree(kSteps, path).ok() && !exists(path); });
  if (exists(tree)) {
    ASSERT_TRUE(remove_tree(kSteps, tree).ok());
  }
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(read_file(tmp / "outside/keep.txt"), "keep");
  EXPECT_TRUE(remove_tree(kSteps, tmp / "missing").ok());
}

// Only what the copy holds goes: the same name of the same type, a file of the
// same size, a link to the same target. The rest stays where it was, in
// folders that keep their modes.
TEST(Moves, RemoveCopiedKeepsWhatTheCopyLacks) {
  TempDir tmp;
  const std::string tree = tmp / "tree", copy = tmp / "copy";
  build_tricky(tree);
  ASSERT_TRUE(copy_tree(kSteps, tree, copy).ok());
  const Snapshot copied = snapshot(copy);
  ASSERT_EQ(snapshot(tree), copied);

  write_file(pathx::join(tree, "new"), "new");
  write_file(pathx::join(tree, "file.txt"), "content, grown", 0640);
  ASSERT_EQ(::unlink(pathx::join(tree, "to_file").c_str()), 0);
  make_symlink("ro/inner.txt", pathx::join(tree, "to_file"));
  ASSERT_EQ(::unlink(pathx::join(tree, "pipe").c_str()), 0);
  write_file(pathx::join(tree, "pipe"), "", 0600);
  write_file(pathx::join(tree, "ro/deep/late"), "late");
  const std::vector<std::string> kept = {"", "new", "file.txt", "to_file", "pipe", "ro", "ro/deep", "ro/deep/late"};
  Snapshot want;
  for (const auto& [name, what] : snapshot(tree)) {
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) want.emplace(name, what);
  }
  ASSERT_EQ(want.size(), kept.size());

  auto removed = remove_copied(kSteps, tree, copy);
  ASSERT_TRUE(removed.ok()) << removed.error().full_text();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(snapshot(tree), want);
  EXPECT_EQ(snapshot(copy), copied);

  // A tree its copy holds whole goes whole, and a single file too.
  const std::string again = tmp / "again";
  ASSERT_TRUE(copy_tree(kSteps, copy, again).ok());
  write_file(tmp / "one", "one");
  ASSERT_TRUE(copy_tree(kSteps, tmp / "one", tmp / "one.copy").ok());
  for (const auto& [path, of] : {std::pair{again, copy}, std::pair{tmp / "one", tmp / "one.copy"}}) {
    removed = remove_copied(kSteps, path, of);
    ASSERT_TRUE(removed.ok()) << removed.error().full_text();
    EXPECT_TRUE(*removed) << path;
    EXPECT_FALSE(exists(path));
  }
  EXPECT_EQ(snapshot(copy), copied);
}

TEST(Moves, MeasureCountsRegularFilesOnly) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  build_tricky(tree);  // file.txt 7, inner.txt 5, leaf 4; links and the FIFO count nothing
  auto size = check_movable(tree);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, (TreeSize{16, 3}));
  auto one = check_movable(tree + "/file.txt");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (TreeSize{7, 1}));
  auto link = check_movable(tree + "/to_dir");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(*link, (TreeSize{0, 0}));
  EXPECT_TRUE(check_movable(tree).ok());
  // /dev holds device nodes and, here, the /dev/shm mount.
  EXPECT_FALSE(check_movable("/dev").ok());
}

}  // namespace
}  // namespace orlo::fs::moves
