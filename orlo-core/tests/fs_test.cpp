/*
 * Exercises the file layer on real files: replacing a file whole, reading within a size bound,
 * resolving links, owning descriptors, writing at an offset, telling files apart and recognising
 * the program's own folders. Tests that create files do so in a TempDir of their own and share
 * nothing but a constant, so they can run in any order. Results are judged from outside where
 * possible, by reading the file back, listing its folder or asking the system about a descriptor.
 * Failures are checked by error kind, code or message as well, because callers can tell those
 * apart.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fs/files.h"
#include "fs/own_folders.h"
#include "stored_shapes.h"
#include "support.h"
#include "util/pathx.h"

namespace orlo::fs {
namespace {

using orlo::testing::make_stored_shape;
using orlo::testing::make_symlink;
using orlo::testing::TempDir;
using orlo::testing::names_in;

const steps::Steps kSteps;

// Three replaces in turn: a file that does not exist yet, one whose mode was changed in between,
// and one reached through links.
TEST(AtomicReplace, NewFileExistingFileKeepsModeAndLinksStayLinks) {
  TempDir home;
  const std::string file = home / "a.toml";
  ASSERT_TRUE(atomic_replace(kSteps, file, "one").ok());
  EXPECT_EQ(orlo::testing::read_file(file), "one");

  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(atomic_replace(kSteps, file, "two").ok());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(orlo::testing::read_file(file), "two");

  // A link (even a chain of two, one relative) stays; its final target is replaced.
  orlo::testing::make_dirs(home / "real");
  orlo::testing::write_file(home / "real/config.toml", "old");
  make_symlink("real/config.toml", home / "mid");
  // "link" points to "mid" by absolute path, and "mid" to "real/config.toml", which resolves
  // against the folder holding "mid". A replace that stopped after one step would overwrite "mid"
  // instead of the real file.
  make_symlink(home / "mid", home / "link");
  ASSERT_TRUE(atomic_replace(kSteps, home / "link", "new").ok());
  // lstat looks at the link itself; stat would follow it and S_ISLNK could not be true.
  ASSERT_EQ(::lstat((home / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(orlo::testing::read_file(home / "real/config.toml"), "new");
  // Comparing the full listing also catches a temporary file left beside the target; the next line
  // does the same for the folder that holds the links.
  EXPECT_EQ(names_in(home / "real"), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"a.toml", "link", "mid", "real"}));
}

TEST(AtomicReplace, FailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir home;
  const std::string dir = home / "locked";
  orlo::testing::write_file(dir + "/config.toml", "old");
  ::chmod(dir.c_str(), 0555);
  // Mode 0555 takes away the right to create entries in the folder, so the replace must fail
  // although config.toml itself is writable. Root is not held back by mode bits, hence the macro
  // around the check.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto r = atomic_replace(kSteps, dir + "/config.toml", "new");
    return !r.ok() && r.error().top().io_kind == IoKind::PermissionDenied;
  });
  EXPECT_EQ(orlo::testing::read_file(dir + "/config.toml"), "old");
  // The folder can still be listed and its file read, since 0555 keeps the read and search bits.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.toml"});

  orlo::testing::make_dirs(home / "folder");
  // A folder as the target is refused with the system's own EISDIR text rather than being replaced
  // by a file.
  auto r = atomic_replace(kSteps, home / "folder", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
}

TEST(ReadFile, Utf8CheckAndFolders) {
  TempDir home;
  // The byte 0xFF occurs nowhere in valid UTF-8, so one is enough to spoil the text.
  orlo::testing::write_file(home / "bad", "a\xFF");
  auto bad = read_utf8_file(home / "bad", kSmallStoredFileBound);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().top().io_kind, IoKind::InvalidData);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  auto dir = read_utf8_file(home.path(), kSmallStoredFileBound);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
  auto missing = read_utf8_file(home / "none", kSmallStoredFileBound);
  ASSERT_FALSE(missing.ok());
  // Absence keeps its own kind, so a caller can tell a missing file from one with bad content.
  EXPECT_EQ(missing.error().top().io_kind, IoKind::NotFound);
}

// Every shape but a regular file within the bound is refused at once, by
// the descriptor's own type and size; a link to a regular file is followed.
TEST(ReadStoredFile, OnlyARegularFileWithinTheBoundIsRead) {
  constexpr std::size_t kBound = 4096;
  for (const auto shape : orlo::testing::kStoredShapes) {
    SCOPED_TRACE(orlo::testing::name_of(shape));
    TempDir home;
    const std::string path = home / "stored";
    make_stored_shape(shape, path, home.path(), kBound);
    // No refusal text means this shape is expected to be read; otherwise it is the exact message
    // to expect.
    const auto refusal = orlo::testing::stored_shape_refusal(shape, path, kBound);
    // The read runs in a child with a cap of 5, so a read that hangs on some shape fails the test
    // instead of stalling it. The outcome comes back as the exit status, which is why the lambda
    // returns child_check results rather than using EXPECT macros.
    const int status = orlo::testing::run_capped(
        [&] {
          auto r = read_stored_file(path, kBound);
          // The bound is inclusive: a file of exactly 4096 bytes is returned whole, here as 4096
          // NUL bytes.
          if (!refusal) return orlo::testing::child_check(r.ok() && *r == std::string(kBound, '\0'), "read whole");
          if (!orlo::testing::child_check(!r.ok(), "was read")) return false;
          const IoKind kind = shape == orlo::testing::StoredShape::Folder ? IoKind::Other : IoKind::InvalidData;
          // A chain of one means that the refusal is the error itself, with no further context
          // wrapped around it.
          return orlo::testing::child_check(r.error().message() == *refusal, r.error().full_text()) &&
                 orlo::testing::child_check(r.error().chain().size() == 1 && r.error().top().io_kind == kind,
                                            r.error().full_text());
        },
        5);
    EXPECT_EQ(status, 0);
  }

  TempDir home;
  orlo::testing::write_file(home / "real", "version = 1\n");
  make_symlink("real", home / "link");
  auto linked = read_utf8_file(home / "link", kSmallStoredFileBound);
  ASSERT_TRUE(linked.ok()) << linked.error().full_text();
  EXPECT_EQ(*linked, "version = 1\n");
  auto missing = read_stored_file(home / "none", kSmallStoredFileBound);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().top().io_kind, IoKind::NotFound);
}

// A file whose size said nothing of its content (here one of /proc's, which
// all say 0) is read only up to the bound, as one that grew would be.
TEST(ReadStoredFile, AFileLongerThanItsSizeSaidStopsAtTheBound) {
  const std::string path = "/proc/self/mountinfo";
  auto whole = read_file(path);
  ASSERT_TRUE(whole.ok());
  // With 16 bytes or fewer the bounded read below would succeed and the test would prove nothing.
  ASSERT_GT(whole->size(), 16u);
  auto r = read_stored_file(path, 16);
  ASSERT_FALSE(r.ok());
  // A reported size of 0 passes a check against 16, so this refusal has to come from counting
  // bytes during the read, and its message says so.
  EXPECT_EQ(r.error().message(), "file too large: /proc/self/mountinfo (grew past 16 bytes while read)");
  EXPECT_EQ(r.error().top().io_kind, IoKind::InvalidData);
}

TEST(ReplaceTempName, WhatTheReplaceWritesIsRecognisedAndNothingElse) {
  // The number becomes eight lowercase hex digits padded with zeros: 0x1a2b gives 00001a2b, and
  // 0xffffffff fills all eight.
  EXPECT_EQ(replace_temp_name("manifest.json", 0x1a2bu), ".manifest.json.00001a2b.tmp");
  EXPECT_EQ(replace_temp_name("m", 0xffffffffu), ".m.ffffffff.tmp");
  EXPECT_TRUE(is_replace_temp_name(replace_temp_name("manifest.json", 0), "manifest.json"));

  // A match needs a leading dot, the exact file name, a dot, a non-empty middle and ".tmp", in
  // that case. The middle need not be hex. ".manifest.json..tmp" has an empty middle, and in
  // ".manifest.json.tmp" one dot would have to serve both the prefix and the suffix.
  const std::pair<std::string_view, bool> names[] = {
      {".manifest.json.1.tmp", true},
      {".manifest.json.anything.tmp", true},
      {".manifest.json..tmp", false},
      {".manifest.json.tmp", false},
      {"manifest.json.1.tmp", false},
      {".manifest.json.1.tmpx", false},
      {".manifest.jsonx.1.tmp", false},
      {".other.json.1.tmp", false},
      {".manifest.json.1.TMP", false},
      {"manifest.json", false},
  };
  for (const auto& [name, ours] : names) EXPECT_EQ(is_replace_temp_name(name, "manifest.json"), ours) << name;
}

// A folder "real" holding `inside`, and "link", a link to it; answers the
// folder's resolved path (none when it failed).
std::optional<std::string> linked_folder(const TempDir& t, const std::string& inside) {
  orlo::testing::make_dirs(t / ("real/" + inside));
  if (::symlink("real", (t / "link").c_str()) != 0) return std::nullopt;
  // Resolving the folder as well removes links in the temporary directory's own path, which would
  // otherwise make the comparisons fail.
  return real_path(t / "real");
}

TEST(RealPath, FollowsLinksAndRefusesWhatTheSystemWouldMisread) {
  TempDir t;
  const auto real = linked_folder(t, "inner");
  ASSERT_TRUE(real);
  EXPECT_TRUE(pathx::is_absolute(*real));

  // "link/inner/.." goes through the link and back up, giving the real folder. The NUL case passes
  // its length, 7, because a plain literal would end at the NUL and leave just the existing path
  // "real".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {t / "link", *real},
      {t / "link/inner/..", *real},
      {t / "real/./inner/", pathx::join(*real, "inner")},
      {t / "missing", std::nullopt},
      {t / "link/missing", std::nullopt},
      {"", std::nullopt},
      {t / "real" + std::string("\0/inner", 7), std::nullopt},  // the system would stop at the NUL
  };
  for (const auto& [path, resolved] : cases) EXPECT_EQ(real_path(path), resolved) << path;
}

TEST(Fd, ClosesOnceAndHandsItsDescriptorOver) {
  // Asks the system, not the Fd, whether the number is in use; F_GETFD fails on a closed
  // descriptor.
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.fd(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_FALSE(b.is_open());
    // Neither the move construction nor the move assignment may close the descriptor on its way
    // from a through b to c.
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));  // the last owner closed it

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    // After release the destructor has nothing to close, so ownership passes to the caller.
    EXPECT_EQ(a.release(), raw);
    EXPECT_FALSE(a.is_open());
  }
  EXPECT_TRUE(is_open(raw));  // released: the caller closes it
  ::close(raw);
}

TEST(WriteAll, AtTheFilesOffsetOrFromAGivenOne) {
  TempDir t;
  const std::string file = t / "f";
  const Fd f(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f.is_open());
  const std::string big(200 * 1024, 'x');
  ASSERT_TRUE(write_all(f.fd(), big).ok());
  ASSERT_TRUE(write_all(f.fd(), "tail").ok());
  // The third argument is a file offset: "ab" replaces bytes 1 and 2 of the file, leaving byte 0
  // as "x".
  ASSERT_TRUE(write_all(f.fd(), "ab", 1).ok());
  // Seeking by 0 reports the offset without moving it: 204800 bytes plus the 4 of "tail" is
  // 204804.
  EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), static_cast<off_t>(big.size() + 4));  // a positioned write keeps the offset
  EXPECT_EQ(orlo::testing::read_file(file), "xab" + big.substr(3) + "tail");

  const Fd read_only(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor is open but not for writing, which the system also reports as EBADF.
  const auto r = write_all(read_only.fd(), "no");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().top().os_code, EBADF);
}

TEST(Identity, NamesOfOneFileShareItAndHashAlike) {
  TempDir t;
  orlo::testing::write_file(t / "a", "x");
  orlo::testing::write_file(t / "copy", "x");
  // "b" is a hard link, a second name for the file "a"; "copy" has equal content but is a file of
  // its own.
  ASSERT_EQ(::link((t / "a").c_str(), (t / "b").c_str()), 0);
  const auto of = [](const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return Identity::of(st);
  };
  EXPECT_EQ(of(t / "a"), of(t / "b"));
  EXPECT_NE(of(t / "a"), of(t / "copy"));
  // Three insertions leave two entries only if the equal identities of "a" and "b" also hash
  // alike.
  const std::unordered_set<Identity, Identity::Hash> seen = {of(t / "a"), of(t / "b"), of(t / "copy")};
  EXPECT_EQ(seen.size(), 2u);
}

TEST(OwnFolders, EachTestByItsName) {
  EXPECT_EQ(restore_area_folder("/h"), "/h/.vantor");
  // A trailing slash on the home does not end up doubled in the result.
  EXPECT_EQ(settings_folder("/h/"), "/h/.van-tor");
  const OwnFolders own("/h");
  EXPECT_EQ(own.paths(), (std::vector<std::string>{"/h/.vantor", "/h/.van-tor"}));

  // An own folder itself counts both ways; a path inside it is only below, and a parent such as
  // "/h" only above.
  struct Case {
    std::string_view path;
    bool at_or_below;
    bool at_or_above;
  };
  // Paths are compared by component after doubled slashes and "." are ignored, so "/h/.vantorx"
  // does not count although its text starts with "/h/.vantor". A relative path is never a match.
  const Case cases[] = {
      {"/h/.vantor", true, true},
      {"/h/.van-tor/", true, true},
      {"/h//.vantor/./trash/x", true, false},
      {"/h/.van-tor/config.toml", true, false},
      {"/h", false, true},
      {"/", false, true},
      {"/h/.vantorx", false, false},
      {"/h/.vantor-aside-1", false, false},
      {"/h/code/.vantor", false, false},
      {"/other", false, false},
      {"h/.vantor", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own.at_or_below(c.path), c.at_or_below) << c.path;
    EXPECT_EQ(own.at_or_above(c.path), c.at_or_above) << c.path;
    EXPECT_EQ(own.touching(c.path), c.at_or_below || c.at_or_above) << c.path;
    // No home, or none given: nothing is ours.
    for (const OwnFolders& none : {OwnFolders(), OwnFolders("")}) {
      EXPECT_FALSE(none.touching(c.path)) << c.path;
    }
  }
}

TEST(OwnFolders, ResolvedOnesFollowTheHomesLinks) {
  TempDir t;
  // Makes "real" the home, with .vantor inside, and "link" a second way to reach it.
  const auto real_home = linked_folder(t, ".vantor");
  ASSERT_TRUE(real_home);

  const auto own = OwnFolders::resolved(t / "link");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->at_or_below(pathx::join(*real_home, ".vantor/trash")));
  EXPECT_TRUE(own->at_or_below(pathx::join(*real_home, ".van-tor")));  // need not exist
  EXPECT_FALSE(own->at_or_below(t / "link/.vantor"));                  // the text of the link is not resolved
  // A home that cannot be resolved gives no value at all, which differs from an OwnFolders that
  // touches nothing.
  EXPECT_FALSE(OwnFolders::resolved(t / "missing"));
  // Cut at the NUL, this path would name the existing "link" and resolve.
  EXPECT_FALSE(OwnFolders::resolved(t / "link" + std::string("\0", 1)));
}

}  // namespace
}  // namespace orlo::fs
