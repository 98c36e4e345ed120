#pragma once

// Fixtures for the restore-area suites: tree snapshots, tricky trees, a folder
// on another file system, and the checks that an item is whole in one place.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "trash/trash.h"
#include "support.h"
#include "util/pathx.h"

namespace orlo::testing {

// relative path -> "<type letter> <mode> <content or link target>", the root as "".
using Snapshot = std::map<std::string, std::string>;

inline void snapshot_into(const std::string& path, const std::string& rel, Snapshot& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string what = fmt::format("{} {:o} ", type_letter(st.st_mode), st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) {
    what += read_file(path);
  } else if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    what.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISFIFO(st.st_mode)) {
    what += "fifo";
  }
  out[rel] = what;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : names_in(path)) snapshot_into(pathx::join(path, name), rel.empty() ? name : rel + "/" + name, out);
  }
}

// Empty when nothing is at `root`.
inline Snapshot snapshot(const std::string& root) {
  Snapshot out;
  snapshot_into(root, "", out);
  return out;
}

// A small folder: two files, one in a subfolder.
inline void build_small(const std::string& root) {
  write_file(pathx::join(root, "a.txt"), "alpha");
  write_file(pathx::join(root, "sub/b.bin"), std::string("b\0b", 3), 0600);
}

// Links to a file, to a folder, dangling and looping; a FIFO; read-only
// files and folders (filled first, then locked).
inline void build_tricky(const std::string& root) {
  write_file(pathx::join(root, "file.txt"), "content", 0640);
  write_file(pathx::join(root, "ro/inner.txt"), "inner", 0444);
  write_file(pathx::join(root, "ro/deep/leaf"), "leaf", 0600);
  ::symlink("file.txt", pathx::join(root, "to_file").c_str());
  ::symlink("ro", pathx::join(root, "to_dir").c_str());
  ::symlink("missing/nowhere", pathx::join(root, "dangling").c_str());
  ::symlink("loop", pathx::join(root, "loop").c_str());
  ::mkfifo(pathx::join(root, "pipe").c_str(), 0600);
  ::chmod(pathx::join(root, "ro/deep").c_str(), 0500);
  ::chmod(pathx::join(root, "ro").c_str(), 0555);
  ::chmod(root.c_str(), 0555);
}

// A fresh folder on /dev/shm when that is another file system than /tmp;
// otherwise path() is empty and the caller skips.
class ShmDir {
 public:
  ShmDir() {
    struct stat shm, tmp;
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) return;
    char tmpl[] = "/dev/shm/vantor-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~ShmDir() {
    if (path_.empty()) return;
    ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { ::chmod(p, 0700); return 0; }, 16, FTW_PHYS);
    ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { ::remove(p); return 0; }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return pathx::join(path_, rel); }

 private:
  std::string path_;
};

inline bool shm_available() { return !ShmDir().path().empty(); }

// For a test whose routes cross file systems through /dev/shm: CI (root,
// with /dev/shm) must run them, so there a missing one fails the test;
// elsewhere the test is skipped with the reason, never passed unrun.
#define ORLO_REQUIRE_SHM()                                                             \
  if (!::orlo::testing::shm_available()) {                                           \
    constexpr const char* orlo_why = "/dev/shm is missing or on the same file system as /tmp"; \
    if (std::getenv("CI") != nullptr) FAIL() << orlo_why;                              \
    GTEST_SKIP() << orlo_why;                                                          \
  }

// A tmpfs of its own, mounted in this process's private mount namespace: a
// real second file system that nobody else sees and that goes with the
// process (ctest runs each test in a process of its own). Needs root and a
// single-threaded process; otherwise path() is empty and why() says so.
class PrivateTmpfs {
 public:
  PrivateTmpfs() {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = fmt::format("no private mount namespace: {}", std::strerror(errno));
      return;
    }
    // Mounts made here must not leak back into the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = fmt::format("cannot make mounts private: {}", std::strerror(errno));
      return;
    }
    char tmpl[] = "/tmp/vantor-tmpfs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      why_ = fmt::format("mkdtemp: {}", std::strerror(errno));
      return;
    }
    if (::mount("vantor-test", tmpl, "tmpfs", 0, "mode=0755,size=4g") != 0) {
      why_ = fmt::format("cannot mount a tmpfs: {}", std::strerror(errno));
      ::rmdir(tmpl);
      return;
    }
    path_ = tmpl;
  }
  ~PrivateTmpfs() {
    if (path_.empty()) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    ::rmdir(path_.c_str());
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  std::string operator/(std::string_view rel) const { return pathx::join(path_, rel); }

 private:
  std::string path_;
  std::string why_;
};

// Where a second file system cannot be had: CI (which runs as root) must
// have one, so there the test fails; elsewhere it is skipped with the reason.
#define ORLO_REQUIRE_TMPFS(fs)                                              \
  if ((fs).path().empty()) {                                                \
    if (std::getenv("CI") != nullptr) FAIL() << (fs).why();                 \
    GTEST_SKIP() << (fs).why();                                             \
  }

// The restore area's warning lines that reach sink(), an environment's
// warning sink, while this lives.
struct WarningLines {
  std::vector<std::string> lines;
  WarningLines() = default;
  WarningLines(const WarningLines&) = delete;
  WarningLines& operator=(const WarningLines&) = delete;
  platform::WarningSink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  // How many lines mention `part`.
  std::size_t about(std::string_view part) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

inline std::string trash_dir(const std::string& home) { return pathx::join(home, ".vantor/trash"); }

// Empty when the restore area holds exactly the listed entries, each with
// only its manifest and one payload, and nothing of ours is left beside `source`.
inline std::string leftovers(const std::string& home, const std::vector<trash::TrashEntry>& listed,
                             const std::string& source) {
  std::string out;
  std::vector<std::string> ids;
  for (const auto& e : listed) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  if (exists(trash_dir(home)) && names_in(trash_dir(home)) != ids) {
    out += "trash holds:";
    for (const auto& n : names_in(trash_dir(home))) out += " " + n;
    out += "; ";
  }
  for (const auto& id : ids) {
    const std::string folder = pathx::join(trash_dir(home), id);
    if (names_in(folder) != std::vector<std::string>{"manifest.json", "payload"}) out += "entry folder " + id + " holds extra files; ";
    if (names_in(pathx::join(folder, "payload")).size() != 1) out += "payload of " + id + " is not one item; ";
  }
  if (const auto parent = pathx::parent(source)) {
    for (const auto& n : names_in(std::string(*parent))) {
      if (n.rfind(".vantor-", 0) == 0) out += "beside the source: " + n + "; ";
    }
  }
  return out;
}

// The held item on disk: the one entry of its payload folder (the record
// shows a name that is not UTF-8 lossily), else the recorded path.
inline std::string payload_of(const std::string& home, const trash::TrashEntry& e) {
  const std::string folder = pathx::join(pathx::join(trash_dir(home), e.id), "payload");
  const auto names = names_in(folder);
  if (names.size() == 1) return pathx::join(folder, names.front());
  return pathx::join(pathx::join(trash_dir(home), e.id), e.payload_path);
}

}  // namespace orlo::testing
