#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "support.h"
#include "fs/files.h"

namespace orlo::fs {
namespace {

using orlo::testing::TempDir;
using orlo::testing::names_in;

const steps::Steps kSteps;

TEST(AtomicReplace, NewFileExistingFileKeepsModeAndLinksStayLinks) {
  TempDir home;
  const std::string file = home / "a.toml";
  ASSERT_TRUE(atomic_replace(kSteps, file, "one").ok());
  EXPECT_EQ(orlo::testing::read_file(file), "one");

  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(atomic_replace(kSteps, file, "two").ok());
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(orlo::testing::read_file(file), "two");

  // A link (even a chain of two, one relative) stays; its final target is replaced.
  orlo::testing::make_dirs(home / "real");
  orlo::testing::write_file(home / "real/config.toml", "old");
  ASSERT_EQ(::symlink("real/config.toml", (home / "mid").c_str()), 0);
  ASSERT_EQ(::symlink((home / "mid").c_str(), (home / "link").c_str()), 0);
  ASSERT_TRUE(atomic_replace(kSteps, home / "link", "new").ok());
  ASSERT_EQ(::lstat((home / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(orlo::testing::read_file(home / "real/config.toml"), "new");
  EXPECT_EQ(names_in(home / "real"), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"a.toml", "link", "mid", "real"}));
}

TEST(AtomicReplace, FailureLeavesTheOldFileAndNoTemporaryFile) {
  TempDir home;
  const std::string dir = home / "locked";
  orlo::testing::write_file(dir + "/config.toml", "old");
  ::chmod(dir.c_str(), 0555);
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto r = atomic_replace(kSteps, dir + "/config.toml", "new");
    return !r.ok() && r.error().top().io_kind == IoKind::PermissionDenied;
  });
  EXPECT_EQ(orlo::testing::read_file(dir + "/config.toml"), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"config.toml"});

  orlo::testing::make_dirs(home / "folder");
  auto r = atomic_replace(kSteps, home / "folder", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
}

TEST(ReadFile, Utf8CheckAndFolders) {
  TempDir home;
  orlo::testing::write_file(home / "bad", "a\xFF");
  auto bad = read_utf8_file(home / "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().top().io_kind, IoKind::InvalidData);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  auto dir = read_utf8_file(home.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "Is a directory (os error 21)");
  auto missing = read_utf8_file(home / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().top().io_kind, IoKind::NotFound);
}

}  // namespace
}  // namespace orlo::fs
