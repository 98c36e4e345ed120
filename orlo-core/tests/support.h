#pragma once

// The fixture kit every suite draws on: temporary folders, file and link
// helpers, a second file system, forked children under a deadline or without
// root's power over permission bits, progress recorders and describers that
// turn trees and entries into lists a test compares.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/progress.h"
#include "fs/walk.h"
#include "scan/dev_cache/types.h"
#include "types/progress.h"
#include "types/scan.h"
#include "util/channel.h"

namespace orlo::testing {

// A fresh folder under /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  // The same under another parent folder (such as /dev/shm, for a second file system).
  explicit TempDir(std::string_view parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes a file, creating its parent folders.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // without following a final link
void make_dirs(const std::string& path);
// The names in a folder in the order the file system lists them, without "." and "..".
std::vector<std::string> listing_order(const std::string& dir);
// The same names, sorted.
std::vector<std::string> names_in(const std::string& dir);

// A symbolic link at `link` holding `target`; throws when it cannot be made.
void make_symlink(const std::string& target, const std::string& link);
void make_fifo(const std::string& path, mode_t mode = 0644);
// A hard link at `link` to the file at `target`, creating the link's folders.
void make_hard_link(const std::string& target, const std::string& link);
// A file of `length` bytes of which only the first `data` are written (the
// rest a hole), creating its folders; returns the bytes it takes on disk.
std::uint64_t make_sparse_file(const std::string& path, std::uint64_t length, std::uint64_t data);

// Sets the modification (and access) time of one entry, not following a link.
void set_mtime(const std::string& path, long long seconds);
// Sets it on every entry of a tree, the root included.
void set_tree_mtime(const std::string& root, long long seconds);

// A facility the test needs is missing. CI (root, with /dev/shm and mount
// namespaces) must have it, so there the test fails; elsewhere it is skipped
// with the reason, never passed unrun.
#define ORLO_MISSING_FACILITY(why) \
  do { \
    if (std::getenv("CI") != nullptr) FAIL() << (why); \
    GTEST_SKIP() << (why); \
  } while (0)

// A loop-mounted image needs loop devices, which not every machine that
// runs the suite offers, even as root: skipped with its reason everywhere.
#define ORLO_MISSING_LOOP_DEVICE(why) GTEST_SKIP() << (why)

// A fresh folder on /dev/shm when that is another file system than /tmp;
// otherwise path() is empty and the caller skips.
class ShmDir {
 public:
  ShmDir();
  const std::string& path() const;
  std::string operator/(std::string_view rel) const;

 private:
  std::optional<TempDir> dir_;
};

bool shm_available();

// For a test whose routes cross file systems through /dev/shm.
#define ORLO_REQUIRE_SHM() \
  if (!::orlo::testing::shm_available()) ORLO_MISSING_FACILITY("/dev/shm is missing or on the same file system as /tmp")

// A tmpfs of its own, mounted in this process's private mount namespace: a
// real second file system that nobody else sees and that goes with the
// process (ctest runs each test in a process of its own). Needs root and a
// single-threaded process; otherwise path() is empty and why() says so.
// `size` is the mount's size option ("4g", "1m").
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(std::string_view size = "4g");
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
  std::string why_;
};

#define ORLO_REQUIRE_TMPFS(fs) \
  if ((fs).path().empty()) ORLO_MISSING_FACILITY((fs).why())

// An ext4 file system of its own: an image file under /tmp, made by
// mkfs.ext4 and mounted by a loop device in this process's private mount
// namespace, so that it goes with the process. Unlike tmpfs it lists names
// in an order of its own (the same on every run). Needs root, a
// single-threaded process, mkfs.ext4 and a loop device; otherwise path() is
// empty and why() says so. Whatever it holds goes with it.
class PrivateExt4 {
 public:
  explicit PrivateExt4(std::string_view size = "64M");
  ~PrivateExt4();
  PrivateExt4(const PrivateExt4&) = delete;
  PrivateExt4& operator=(const PrivateExt4&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  std::string operator/(std::string_view rel) const;

 private:
  std::string dir_;  // the image and the mount point
  std::string path_;
  std::string why_;
};

// The immutable flag (chattr +i) on the file or folder at `path` while this
// lives: it is cleared again through the file itself, wherever it went
// meanwhile. ok() is false where the flag cannot be set (not root, a file
// system without it).
class ImmutableFlag {
 public:
  explicit ImmutableFlag(const std::string& path);
  ~ImmutableFlag();
  ImmutableFlag(const ImmutableFlag&) = delete;
  ImmutableFlag& operator=(const ImmutableFlag&) = delete;
  bool ok() const { return set_; }
  void clear();

 private:
  int fd_ = -1;
  bool set_ = false;
};

// Runs `body` in a forked child killed after `seconds` (0: never). Gives the
// child's exit code (the body's result), 2 when it crashed or was killed,
// -1 when there is no child.
int run_child(const std::function<int()>& body, unsigned seconds = 30);

// Runs `body` in a forked child killed after `seconds`: 0 when it passed, 1
// when a check failed, 2 when it crashed or hung.
int run_with_deadline(const std::function<bool()>& body, unsigned seconds = 30);

// Runs `body` in a forked child killed after `seconds`, with `source` bound
// at `target` in a mount namespace of its own: 0 when it passed, 1 when a
// check failed, 2 when it crashed or hung, 3 when no such mount can be made.
int run_with_bind_mount(const std::string& source, const std::string& target, const std::function<bool()>& body,
                        unsigned seconds = 20);

// A child's check: says what failed, since its EXPECTs reach no one.
bool child_check(bool ok, const std::string& what);

// Runs `body` in a forked child that drops to uid/gid 65534, so that
// permission bits hold even when the tests run as root. Returns the child's
// exit status (0: every check in it passed) or -1 when the child could not
// drop its rights (the caller skips the test then). `body` returns true on success.
int run_unprivileged(const std::function<bool()>& body);

// GTEST_SKIP when run_unprivileged returned -1, else EXPECT the child passed.
#define ORLO_EXPECT_UNPRIVILEGED(body) \
  do { \
    const int orlo_status = ::orlo::testing::run_unprivileged(body); \
    if (orlo_status == -1) GTEST_SKIP() << "cannot drop to an unprivileged user"; \
    EXPECT_EQ(orlo_status, 0); \
  } while (0)

// Progress records collected under a lock, from any number of threads.
template <class Record>
struct ProgressRecorder {
  std::mutex mutex;
  std::vector<Record> records;
  auto callback() {
    return [this](const Record& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    };
  }
};

// A cleanup's progress whose events queue up for the test to read afterwards.
struct CleanupWatch {
  std::optional<Receiver<types::progress::CleanupProgressEvent>> events;
  std::shared_ptr<analyzer::progress::CleanupProgress> progress;

  CleanupWatch(std::string id, std::uint64_t total_items, std::uint64_t total_bytes,
               analyzer::progress::WallClock clock = std::chrono::system_clock::now);
  // Every event sent since the last drain.
  std::vector<types::progress::CleanupProgressEvent> drain();
};

// 'f', 'd', 'l' or 'o' (anything else): a short form for expected listings.
char type_letter(mode_t mode);
char type_letter(fs::walk::EntryType type);
char type_letter(types::scan::ScanEntryKind kind);

// `path` with a leading `home` (by components) written "~".
std::string home_relative(const std::string& path, const std::string& home);

// Each item as `describe` puts it, in order: a list to compare with a table's.
template <class Items, class Describe>
std::vector<std::string> describe_each(const Items& items, Describe&& describe) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// "name @ ~/rest [key]": a cache target with its path as (lossy) text.
std::string describe_target(const scan::dev_cache::CacheTarget& target, const std::string& home);
std::vector<std::string> describe_targets(const std::vector<scan::dev_cache::CacheTarget>& targets,
                                          const std::string& home);

std::vector<std::string> sorted(std::vector<std::string> v);

// A folder tree as relative path -> "<type letter> <mode> <content or link
// target>", the root as "".
using Snapshot = std::map<std::string, std::string>;
// Empty when nothing is at `root`.
Snapshot snapshot(const std::string& root);

}  // namespace orlo::testing
