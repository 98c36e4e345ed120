/*
 * Builds and tears down the trees, mounts and child processes that tests run against, and turns
 * results into text that compares easily. Helpers that make files, folders or links throw when
 * they fail, while the mount and flag classes record the failure and leave the caller to ask
 * path() or ok(). Bodies that need a deadline, fewer rights or a bind mount go through run_child,
 * which reduces the child's end to a small integer. PrivateTmpfs and PrivateExt4 instead move the
 * calling process itself into a new mount namespace, where it stays after they are destroyed.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "fs/files.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::testing {

namespace {

// Runs under FTW_DEPTH, so a folder's entries come before the folder and remove() can find it
// empty. Returning 0 keeps the walk going past an entry that cannot be removed.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  // So that a folder made unreadable by a test can be emptied. Folders only:
  // chmod follows links, and a fixture's link may point at "/".
  if (type == FTW_DP || type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
  ::remove(path);
  return 0;
}

// FTW_DP is not tested for, because the walk that uses this runs without FTW_DEPTH and reports
// folders before their contents.
int unlock_entry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR || (st && S_ISDIR(st->st_mode))) ::chmod(path, 0700);
  return 0;
}

}  // namespace

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(std::string_view parent) {
  // mkdtemp writes the final name over the X's, so it needs a writable string, which then becomes
  // the path.
  std::string tmpl = pathx::join(parent, "vantor-test-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);  // an unprivileged child must be able to enter it
}

// The first walk gives folders their owner bits back from the top down, the second removes entries
// from the bottom up. FTW_PHYS keeps both from following a link out of the tree; 16 is how many
// descriptors nftw may hold open.
TempDir::~TempDir() {
  ::nftw(path_.c_str(), unlock_entry, 16, FTW_PHYS);
  ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(std::string_view rel) const { return pathx::join(path_, rel); }

void make_dirs(const std::string& path) {
  if (!fs::create_dir_all(path).ok()) throw std::runtime_error("cannot create " + path);
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  if (const auto parent = pathx::parent(path); parent && !parent->empty()) make_dirs(std::string(*parent));
  // The umask cuts the mode given here, and a file that already exists ignores it, so fchmod sets
  // it exactly once the content is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  const ssize_t n = ::write(fd, content.data(), content.size());
  ::fchmod(fd, mode);
  ::close(fd);
  // Catches a failed write (-1) as well as a short one, after the descriptor is closed so that the
  // throw does not leak it.
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("short write " + path);
}

std::string read_file(const std::string& path) {
  auto r = fs::read_file(path);
  if (!r.ok()) throw std::runtime_error("cannot read " + path);
  return *r;
}

std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that cannot be opened gives an empty list, just as an empty folder does.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out = listing_order(dir);
  // Sorting by bytes makes the tree walks built on this independent of the file system's own
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const std::string& path, long long seconds) {
  // The first element is the access time, the second the modification time.
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

namespace {
// nftw passes no context to its callback, so the time travels through this variable. Two threads
// must not set tree times at once.
long long tree_mtime = 0;
int set_entry_mtime(const char* path, const struct stat*, int, struct FTW*) {
  set_mtime(path, tree_mtime);
  return 0;
}
}  // namespace

void set_tree_mtime(const std::string& root, long long seconds) {
  // Must be set before the walk starts. The order of entries does not matter, as changing a
  // child's times leaves its folder's modification time alone.
  tree_mtime = seconds;
  ::nftw(root.c_str(), set_entry_mtime, 16, FTW_PHYS);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void make_symlink(const std::string& target, const std::string& link) {
  // The target is stored as text and need not exist. Unlike make_hard_link, this creates no parent
  // folders.
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    throw std::runtime_error(fmt::format("cannot link {}: {}", link, std::strerror(errno)));
  }
}

void make_hard_link(const std::string& target, const std::string& link) {
  make_dirs(pathx::parent_or_dot(link));
  if (::link(target.c_str(), link.c_str()) != 0) {
    throw std::runtime_error(fmt::format("cannot link {}: {}", link, std::strerror(errno)));
  }
}

std::uint64_t make_sparse_file(const std::string& path, std::uint64_t length, std::uint64_t data) {
  // Only these bytes are really written; truncate then extends the file with a hole, or cuts it if
  // `length` is smaller than `data`.
  write_file(path, std::string(data, 'd'));
  struct stat st;
  if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0 || ::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("cannot make {} sparse: {}", path, std::strerror(errno)));
  }
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void make_fifo(const std::string& path, mode_t mode) {
  // The mode stays subject to the umask here, unlike in write_file.
  if (::mkfifo(path.c_str(), mode) != 0)
    throw std::runtime_error(fmt::format("cannot mkfifo {}: {}", path, std::strerror(errno)));
}

namespace {
bool shm_is_another_file_system() {
  struct stat shm, tmp;
  // Differing device numbers are what make a rename between the two fail with EXDEV. If either
  // folder cannot be examined, the answer is no.
  return ::stat("/dev/shm", &shm) == 0 && ::stat("/tmp", &tmp) == 0 && shm.st_dev != tmp.st_dev;
}
}  // namespace

ShmDir::ShmDir() {
  if (!shm_is_another_file_system()) return;
  try {
    dir_.emplace("/dev/shm");
  } catch (const std::runtime_error&) {
    // Not writable here: path() stays empty and the caller skips.
  }
}

const std::string& ShmDir::path() const {
  // path() returns a reference, so the empty answer needs a string that outlives the call.
  static const std::string none;
  return dir_ ? dir_->path() : none;
}

std::string ShmDir::operator/(std::string_view rel) const { return pathx::join(path(), rel); }

// Makes and removes a real folder, so it also finds out whether /dev/shm can be written to.
bool shm_available() { return !ShmDir().path().empty(); }

int run_with_bind_mount(const std::string& source, const std::string& target, const std::function<bool()>& body,
                        unsigned seconds) {
  // The namespace belongs to the child alone, so the caller's mounts do not change. The code 3 is
  // kept for setup failures, apart from 1 for a failed body.
  return run_child(
      [&] {
        if (::unshare(CLONE_NEWNS) != 0) return 3;
        // Keep the mount out of the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
        // The result is kept until the mount is detached; MNT_DETACH works even if the body left
        // files open below the target.
        const bool ok = body();
        ::umount2(target.c_str(), MNT_DETACH);
        return ok ? 0 : 1;
      },
      seconds);
}

namespace {

// This process in a mount namespace of its own whose mounts stay in it;
// false with the reason in `why` when it cannot be.
bool enter_private_mounts(std::string& why) {
  // Needs root's rights over mounts, and nothing here switches back: the process keeps the new
  // namespace until it ends.
  if (::unshare(CLONE_NEWNS) != 0) {
    why = fmt::format("no private mount namespace: {}", std::strerror(errno));
    return false;
  }
  // Mounts made here must not leak back into the parent namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = fmt::format("cannot make mounts private: {}", std::strerror(errno));
    return false;
  }
  return true;
}

// Runs a program with its output dropped; true when it exits with 0.
bool run_quietly(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // If /dev/null cannot be opened the program still runs, with its output showing.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    // execvp wants non-const pointers but does not write through them; the strings stay alive in
    // `argv` until the exec.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A program that cannot be started exits with 127 and so counts as a failure, as does one ended
  // by a signal.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

PrivateTmpfs::PrivateTmpfs(std::string_view size) {
  if (!enter_private_mounts(why_)) return;
  // An array and not a pointer to a literal, because mkdtemp writes into it.
  char tmpl[] = "/tmp/vantor-tmpfs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = fmt::format("mkdtemp: {}", std::strerror(errno));
    return;
  }
  // The mode lets an unprivileged child enter the mount but not write at its root; a tmpfs is
  // otherwise open to everyone.
  const std::string options = fmt::format("mode=0755,size={}", size);
  if (::mount("vantor-test", tmpl, "tmpfs", 0, options.c_str()) != 0) {
    why_ = fmt::format("cannot mount a tmpfs: {}", std::strerror(errno));
    ::rmdir(tmpl);
    return;
  }
  // Set only once the mount is in place: a non-empty path is what tells the destructor, and the
  // caller, that there is one.
  path_ = tmpl;
}

PrivateTmpfs::~PrivateTmpfs() {
  // Nothing to undo: a failed constructor has already removed its folder or never made one.
  if (path_.empty()) return;
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

std::string PrivateTmpfs::operator/(std::string_view rel) const { return pathx::join(path_, rel); }

PrivateExt4::PrivateExt4(std::string_view size) {
  if (!enter_private_mounts(why_)) return;
  char tmpl[] = "/tmp/vantor-ext4-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = fmt::format("mkdtemp: {}", std::strerror(errno));
    return;
  }
  // Recorded before the steps that can fail, so the destructor removes the folder and image even
  // when no mount came about. path_ alone says that it is mounted.
  dir_ = tmpl;
  const std::string image = pathx::join(dir_, "image");
  const std::string mnt = pathx::join(dir_, "mnt");
  // A fixed hash seed: the same names list in the same order on every run.
  if (!run_quietly({"truncate", "-s", std::string(size), image}) ||
      !run_quietly({"mkfs.ext4", "-q", "-F", "-E", "hash_seed=6f1c2d3e-1111-4222-8333-944455556666", image})) {
    why_ = "cannot make an ext4 image (mkfs.ext4 missing?)";
    return;
  }
  // The mount program is used because its "loop" option finds and attaches a loop device, which
  // the system call does not do.
  if (::mkdir(mnt.c_str(), 0755) != 0 || !run_quietly({"mount", "-o", "loop", image, mnt})) {
    why_ = "cannot mount an ext4 image by a loop device";
    return;
  }
  path_ = mnt;
}

PrivateExt4::~PrivateExt4() {
  // A plain unmount is complete when it returns, so it is tried first; the lazy one takes over
  // when something still keeps the mount busy.
  if (!path_.empty() && ::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
  // Below, the mount point and the image go before the folder, since rmdir takes only an empty
  // one.
  if (dir_.empty()) return;
  ::rmdir(pathx::join(dir_, "mnt").c_str());
  ::unlink(pathx::join(dir_, "image").c_str());
  ::rmdir(dir_.c_str());
}

std::string PrivateExt4::operator/(std::string_view rel) const { return pathx::join(path_, rel); }

ImmutableFlag::ImmutableFlag(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW refuses a link. The descriptor
  // stays with the file through renames, which lets clear() reach it later.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int flags = 0;
  if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
  // Adds one bit to the flags just read, as FS_IOC_SETFLAGS replaces the whole set.
  flags |= FS_IMMUTABLE_FL;
  set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
}

ImmutableFlag::~ImmutableFlag() { clear(); }

// May be called early and again by the destructor: the second call finds set_ false and fd_ at -1
// and does nothing.
void ImmutableFlag::clear() {
  if (set_) {
    int flags = 0;
    // The flags are read afresh, so that others changed in the meantime survive.
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    set_ = false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// alarm(0) sets no timer, which is how 0 comes to mean no deadline. _exit skips exit handlers and
// stdio flushing, so output the parent had buffered at the fork is not printed twice.
int run_child(const std::function<int()>& body, unsigned seconds) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  // The alarm's signal ends the child without an exit code, so a timeout lands here along with
  // crashes.
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return 2;
  // Only the low eight bits survive: a body returning 256 would read as 0.
  return WEXITSTATUS(status);
}

int run_with_deadline(const std::function<bool()>& body, unsigned seconds) {
  return run_child([&] { return body() ? 0 : 1; }, seconds);
}

bool child_check(bool ok, const std::string& what) {
  // stderr is unbuffered, so the message gets out although the child ends by _exit.
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what.c_str());
  return ok;
}

int run_unprivileged(const std::function<bool()>& body) {
  // In the child the group is dropped before the user, because after setuid it would no longer
  // have the right to change its group. The 0 at the end means no deadline.
  const int code = run_child(
      [&] {
        // Only root needs to give up its rights; anyone else is bound by the bits already.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
        return body() ? 0 : 1;
      },
      0);
  // 3 comes only from a failed drop, as the body yields 0 or 1. A failed fork is -1 already.
  return code == 3 ? -1 : code;
}

CleanupWatch::CleanupWatch(std::string id, std::uint64_t total_items, std::uint64_t total_bytes,
                           analyzer::progress::WallClock clock) {
  // The sending end moves into the progress object and the receiving end stays here for drain().
  auto [tx, rx] = make_channel<types::progress::CleanupProgressEvent>();
  events.emplace(std::move(rx));
  progress = analyzer::progress::CleanupProgress::create(
      std::move(id), total_items, total_bytes, std::move(tx), std::move(clock));
}

std::vector<types::progress::CleanupProgressEvent> CleanupWatch::drain() {
  // Ends at the first try_recv that yields nothing; events sent later are left for the next call.
  std::vector<types::progress::CleanupProgressEvent> out;
  while (auto e = events->try_recv()) out.push_back(std::move(*e));
  return out;
}

char type_letter(mode_t m) {
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  return 'o';
}

namespace {
template <class Kind>
char letter_of(Kind kind, Kind file, Kind dir, Kind link) {
  // Two enums name their folder value differently, so each caller passes its own three values;
  // anything else becomes 'o'.
  return kind == file ? 'f' : kind == dir ? 'd' : kind == link ? 'l' : 'o';
}
}  // namespace

char type_letter(fs::walk::EntryType type) {
  using T = fs::walk::EntryType;
  return letter_of(type, T::File, T::Dir, T::Symlink);
}

char type_letter(types::scan::ScanEntryKind kind) {
  using K = types::scan::ScanEntryKind;
  return letter_of(kind, K::File, K::Directory, K::Symlink);
}

std::string home_relative(const std::string& path, const std::string& home) {
  // With home "/home/u", "/home/u/x" becomes "~/x" and the home itself "~".
  return pathx::starts_with(path, home) ? "~" + path.substr(home.size()) : path;
}

std::string describe_target(const scan::dev_cache::CacheTarget& target, const std::string& home) {
  // A target "npm" at "/home/u/.npm" reads "npm @ ~/.npm", with its key in brackets if it has one.
  std::string s = target.name + " @ " + utf8::lossy(home_relative(target.path, home));
  if (target.ai_tool_key) s += " [" + *target.ai_tool_key + "]";
  return s;
}

std::vector<std::string> describe_targets(const std::vector<scan::dev_cache::CacheTarget>& targets,
                                          const std::string& home) {
  return describe_each(targets, [&](const scan::dev_cache::CacheTarget& t) { return describe_target(t, home); });
}

// Takes a copy, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

namespace {
// Adds one entry and, for a folder, everything below it. Entries are taken by lstat, so links are
// recorded and not entered.
void snapshot_into(const std::string& path, const std::string& rel, Snapshot& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string what = fmt::format("{} {:o} ", type_letter(st.st_mode), st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) {
    // A file holding "hi" with mode 0644 gives "f 644 hi". A file that cannot be read makes the
    // whole snapshot throw.
    what += read_file(path);
  } else if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    what.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  } else if (S_ISFIFO(st.st_mode)) {
    // Named without being opened, since opening a FIFO to read would wait for a writer. Sockets
    // and devices get only their letter and mode.
    what += "fifo";
  }
  // The root is stored under "", its child as "a" and the next level as "a/b".
  out[rel] = what;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : names_in(path))
      snapshot_into(pathx::join(path, name), rel.empty() ? name : rel + "/" + name, out);
  }
}
}  // namespace

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  snapshot_into(root, "", out);
  return out;
}

}  // namespace orlo::testing
