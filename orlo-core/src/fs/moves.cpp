#include "fs/moves.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/magic.h>
#include <stdio.h>  // renameat2
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "fs/dir.h"
#include "fs/files.h"
#include "fs/mounts.h"
#include "fs/roots.h"
#include "fs/steps.h"
#include "fs/walk.h"
#include "util/pathx.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace orlo::fs::moves {

namespace {

using fs::steps::Op;
using fs::steps::Steps;

// The folder holding `path` (opened) and the name in it; none for a path
// without a file name.
struct Place {
  fs::dir::Handle dir;
  std::string name;
};

// O_PATH: the *at calls need no read permission on the folder itself.
constexpr int kDirPath = O_PATH | O_DIRECTORY | O_CLOEXEC;

Error unsafe(std::string_view path) {
  return Error::os(ELOOP).context(fmt::format("path leaves its root: {}", utf8::lossy(path)));
}

// The longest of `roots` that holds `dir` by text; none when no root does.
const steps::Root* root_of(const std::vector<steps::Root>& roots, std::string_view dir) {
  const steps::Root* best = nullptr;
  std::size_t depth = 0;
  for (const steps::Root& root : roots) {
    if (!pathx::is_absolute(root.text) || pathx::equal(root.text, "/") || !pathx::starts_with(dir, root.text)) continue;
    const std::size_t d = pathx::components(root.text).size();
    if (!best || d > depth) {
      best = &root;
      depth = d;
    }
  }
  return best;
}

// The folder `dir` opened from its root one component at a time without
// following a link, as the roots rule in moves.h says; the root itself is
// reached as it was found when the roots were fixed (fs/roots.h).
Result<Fd> open_below_root(const Steps& steps, std::string_view dir) {
  const steps::Root* root = root_of(steps.roots, dir);
  if (!root) return unsafe(dir);
  auto opened = fs::roots::open(*root);
  if (!opened.ok()) return fs::moves::leaves_roots(opened.error()) ? unsafe(dir) : std::move(opened).error();
  Fd at = std::move(*opened);
  const auto all = pathx::components(dir);
  for (std::size_t i = pathx::components(root->text).size(); i < all.size(); ++i) {
    const std::string name(all[i]);
    if (pathx::is_dot_component(name)) return unsafe(dir);
    Fd next(::openat(at.fd(), name.c_str(), kDirPath | O_NOFOLLOW));
    if (!next.is_open()) {
      const int err = errno;
      struct stat st;
      // Linux answers ENOTDIR for a link here, as for a file.
      if (err == ENOTDIR && ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return unsafe(dir);
      }
      return Error::os(err);
    }
    at = std::move(next);
  }
  return at;
}

// The folder holding `path` and the name in it, opened as steps.roots say.
Result<Place> place_of(const Steps& steps, const std::string& path) {
  const auto name = pathx::file_name(path);
  if (!name) return Error::os(EINVAL);
  const std::string dir = pathx::parent_or_dot(path);
  if (!steps.roots.empty()) {
    ORLO_TRY(Fd opened, open_below_root(steps, dir));
    return Place{std::move(opened), std::string(*name)};
  }
  const int fd = ::open(dir.c_str(), kDirPath);
  if (fd < 0) return Error::os(errno);
  return Place{fs::dir::Handle(fd), std::string(*name)};
}

// For reading only: the folder as the system resolves it.
Result<Place> place_of(const std::string& path) { return place_of(Steps{}, path); }

Result<struct stat> lstat_at(const Place& p) {
  struct stat st;
  if (::fstatat(p.dir.fd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::os(errno);
  return st;
}

Result<std::string> link_target(int dirfd, const char* name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
  if (n < 0) return Error::os(errno);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// chmod of the folder `p` names, never through a link put there meanwhile:
// the folder is opened first and changed through its descriptor.
Result<void> chmod_dir_at(const Place& p, mode_t mode) {
  Fd d(::openat(p.dir.fd(), p.name.c_str(), kDirPath | O_NOFOLLOW));
  if (!d.is_open()) return Error::os(errno);
  // fchmod refuses an O_PATH descriptor; its /proc name reaches the folder itself.
  if (::chmod(fmt::format("/proc/self/fd/{}", d.fd()).c_str(), mode) != 0) return Error::os(errno);
  return ok();
}

bool same_identity(const struct stat& a, const struct stat& b) { return Identity::of(a) == Identity::of(b); }

// The folder open as `dir` is a mount point: it lies on another mount than
// its parent `parent`, also one that binds part of the same file system
// (whose device numbers agree). Unknown mounts tell nothing.
bool mounted_on(int parent, int dir) {
  const auto a = fs::mounts::mount_id(parent);
  const auto b = fs::mounts::mount_id(dir);
  return a && b && *a != *b;
}

std::string child_path(const std::string& dir, std::string_view name) { return pathx::join(dir, name); }

// ---- Copy.

class Copier {
 public:
  Copier(const Steps& steps, dev_t dev) : steps_(steps), dev_(dev) {}

  // Copies the entry `name` of `sfd` (whose lstat is `st`) to `dname` in `dfd`.
  Result<void> entry(int sfd, const char* name, const struct stat& st, int dfd, const char* dname,
                     const std::string& from, const std::string& to) {
    if (st.st_dev != dev_) {
      return Error::message(fmt::format("cannot copy a tree that holds a mount point: {}", utf8::lossy(from)));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      // Names of one file inside the tree stay one file: only the first is copied.
      const Identity key = Identity::of(st);
      if (st.st_nlink > 1) {
        if (const auto it = copies_.find(key); it != copies_.end()) {
          return hard_link(it->second, sfd, name, st, dfd, dname, from, to);
        }
      }
      ORLO_TRY(const struct stat copy, file(sfd, name, st, dfd, dname, from, to));
      if (st.st_nlink > 1) copies_.emplace(key, Copy{to, Identity::of(copy)});
      return ok();
    }
    if (S_ISLNK(st.st_mode)) {
      ORLO_TRY(const std::string target, link_target(sfd, name));
      steps_.announce(Op::MakeLink, from, to);
      if (::symlinkat(target.c_str(), dfd, dname) != 0) return Error::os(errno);
      ::utimensat(dfd, dname, times, AT_SYMLINK_NOFOLLOW);  // times are a courtesy
      return ok();
    }
    if (S_ISFIFO(st.st_mode)) {
      steps_.announce(Op::MakeFifo, from, to);
      if (::mkfifoat(dfd, dname, 0600) != 0) return Error::os(errno);
      // mkfifo is subject to the umask; the mode is set afterwards (a FIFO is
      // never a link, so fchmodat does not follow one).
      if (::fchmodat(dfd, dname, mode, 0) != 0) return Error::os(errno);
      ::utimensat(dfd, dname, times, AT_SYMLINK_NOFOLLOW);
      return ok();
    }
    if (S_ISDIR(st.st_mode)) return folder(sfd, name, st, dfd, dname, from, to);
    return Error::message(fmt::format("cannot copy a socket or device node: {}", utf8::lossy(from)));
  }

 private:
  // The first copy of a source file with several names.
  struct Copy {
    std::string path;
    Identity identity;
  };

  static Error changed(const std::string& from) {
    return Error::message(fmt::format("file changed while it was being copied: {}", utf8::lossy(from)));
  }

  // Copies one file and answers the fstat of the copy.
  Result<struct stat> file(int sfd, const char* name, const struct stat& st, int dfd, const char* dname,
                           const std::string& from, const std::string& to) {
    // O_NONBLOCK and the identity check: a file swapped for a FIFO or a link
    // since the listing never hangs or redirects the copy.
    Fd in(::openat(sfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.is_open()) return Error::os(errno);
    struct stat now;
    if (::fstat(in.fd(), &now) != 0) return Error::os(errno);
    if (!S_ISREG(now.st_mode) || !same_identity(now, st)) return changed(from);
    steps_.announce(Op::CreateFile, from, to);
    Fd out(::openat(dfd, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.is_open()) return Error::os(errno);
    ORLO_TRY(const bool kept_holes, copy_data(in.fd(), out.fd()));
    if (!kept_holes) ORLO_CHECK(copy_stream(in.fd(), out.fd()));
    if (::fchmod(out.fd(), now.st_mode & 07777) != 0) return Error::os(errno);
    const struct timespec times[2] = {now.st_atim, now.st_mtim};
    ::futimens(out.fd(), times);
    if (steps_.sync_fd(out.fd()) != 0) return Error::os(errno);
    struct stat copy;
    if (::fstat(out.fd(), &copy) != 0) return Error::os(errno);
    if (::close(out.release()) != 0) return Error::os(errno);
    return copy;
  }

  // Writes only the ranges of `in` that hold data, then gives `out` the
  // length of `in`, so holes (a trailing one too) take no space in the copy.
  // False, with nothing written, where the file system cannot tell holes.
  Result<bool> copy_data(int in, int out) {
    for (off_t pos = 0;;) {
      const off_t data = ::lseek(in, pos, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // no data from pos on: the rest is a hole
        if (errno == EINVAL && pos == 0) return false;
        return Error::os(errno);
      }
      const off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) {
        if (errno == ENXIO) break;  // cut short since the last call
        return Error::os(errno);
      }
      ORLO_TRY(pos, copy_range(in, out, data, hole));
    }
    struct stat st;
    if (::fstat(in, &st) != 0) return Error::os(errno);
    if (::ftruncate(out, st.st_size) != 0) return Error::os(errno);
    return true;
  }

  // Copies [at, end) of `in` to the same place in `out`; answers where it
  // stopped (earlier when the file was cut short meanwhile).
  Result<off_t> copy_range(int in, int out, off_t at, off_t end) {
    while (at < end) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, sizeof buf_));
      const ssize_t n = ::pread(in, buf_, want, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::os(errno);
      }
      if (n == 0) break;
      ORLO_CHECK(write_all(out, std::string_view(buf_, static_cast<std::size_t>(n)), at));
      at += n;
    }
    return at;
  }

  Result<void> copy_stream(int in, int out) {
    for (;;) {
      const ssize_t n = ::read(in, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::os(errno);
      }
      if (n == 0) return ok();
      ORLO_CHECK(write_all(out, std::string_view(buf_, static_cast<std::size_t>(n))));
    }
  }

  // Makes `dname` another name of `first`, the copy of the same source file.
  // The new name shares the copy's content, mode and times; the folder is
  // synced when it is full, and a link needs no file sync.
  Result<void> hard_link(const Copy& first, int sfd, const char* name, const struct stat& st, int dfd,
                         const char* dname, const std::string& from, const std::string& to) {
    struct stat now;
    if (::fstatat(sfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return Error::os(errno);
    if (!S_ISREG(now.st_mode) || !same_identity(now, st)) return changed(from);
    steps_.announce(Op::MakeHardLink, first.path, to);
    if (::linkat(AT_FDCWD, first.path.c_str(), dfd, dname, 0) != 0) return Error::os(errno);
    // The copy is found by its path: it must still be the file written then.
    if (::fstatat(dfd, dname, &now, AT_SYMLINK_NOFOLLOW) != 0) return Error::os(errno);
    if (Identity::of(now) != first.identity) {
      return Error::message(fmt::format("copy changed while it was being made: {}", utf8::lossy(first.path)));
    }
    return ok();
  }

  Result<void> folder(int sfd, const char* name, const struct stat& st, int dfd, const char* dname,
                      const std::string& from, const std::string& to) {
    ORLO_TRY(fs::dir::Handle src, fs::dir::open_at(sfd, name));
    struct stat now;
    if (::fstat(src.fd(), &now) != 0) return Error::os(errno);
    if (!same_identity(now, st)) {
      return Error::message(fmt::format("folder changed while it was being copied: {}", utf8::lossy(from)));
    }
    if (mounted_on(sfd, src.fd())) {
      return Error::message(fmt::format("cannot copy a tree that holds a mount point: {}", utf8::lossy(from)));
    }
    fs::dir::Listing listing;
    ORLO_CHECK(fs::dir::read_listing(src.fd(), listing, listing_buf_, fs::dir::StatMode::All));

    // Owner-only while it is filled; its own mode comes last.
    steps_.announce(Op::MakeDir, to);
    if (::mkdirat(dfd, dname, 0700) != 0) return Error::os(errno);
    ORLO_TRY(fs::dir::Handle dst, fs::dir::open_at(dfd, dname));
    for (const auto& e : listing.entries) {
      if (!e.has_stat) return Error::os(e.stat_errno ? e.stat_errno : EIO);
      ORLO_CHECK(entry(
          src.fd(), e.name.data(), e.st, dst.fd(), e.name.data(), child_path(from, e.name), child_path(to, e.name)));
    }
    steps_.announce(Op::SetMode, to);
    if (::fchmod(dst.fd(), now.st_mode & 07777) != 0) return Error::os(errno);
    const struct timespec times[2] = {now.st_atim, now.st_mtim};
    ::futimens(dst.fd(), times);
    steps_.announce(Op::SyncDir, to);
    if (steps_.sync_fd(dst.fd()) != 0) return Error::os(errno);
    return ok();
  }

  const Steps& steps_;
  dev_t dev_;
  std::map<Identity, Copy> copies_;
  char buf_[128 * 1024];
  fs::dir::ReadBuffer listing_buf_{16 * 1024};
};

// ---- Removal.

// Gives a folder the owner bits it needs to be listed and emptied (`unlock`),
// or, when it stays, its own mode back.
Result<void> owner_bits(const Steps& steps, int parent_fd, const char* name, const struct stat& st,
                        const std::string& path, bool unlock) {
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return ok();
  steps.announce(Op::SetMode, path);
  const mode_t mode = (st.st_mode & 07777) | (unlock ? S_IRWXU : 0);
  if (::fchmodat(parent_fd, name, mode, 0) != 0) return Error::os(errno);
  return ok();
}

// Whether `copy_name` in `copy_dir` is a copy of `name` in `dir` (whose lstat
// is `st`): the same type, a regular file of the same size, a link with the
// same target. For a folder, `copy` gets its copy opened. Whatever cannot be
// told counts as no copy: it stays.
bool is_copy(int dir, const char* name, const struct stat& st, int copy_dir, const char* copy_name,
             fs::dir::Handle& copy) {
  struct stat c;
  if (::fstatat(copy_dir, copy_name, &c, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((c.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) return false;
  if (S_ISREG(c.st_mode)) return c.st_size == st.st_size;
  if (S_ISLNK(c.st_mode)) {
    const auto a = link_target(dir, name);
    const auto b = link_target(copy_dir, copy_name);
    return a.ok() && b.ok() && *a == *b;
  }
  if (!S_ISDIR(c.st_mode)) return true;
  auto opened = fs::dir::open_at(copy_dir, copy_name);
  if (!opened.ok()) return false;
  copy = std::move(*opened);
  return true;
}

Result<bool> remove_entry(const Steps& steps, int dir, const char* name, const struct stat& st, dev_t dev,
                          const std::string& path, fs::dir::ReadBuffer& buf, int copy_dir, const char* copy_name);

// Empties a folder; with `copy` open (else -1), of only what that folder holds
// copies of. Answers whether it was emptied.
Result<bool> empty_dir(const Steps& steps, int parent_fd, const char* name, const struct stat& st, dev_t dev,
                       const std::string& path, fs::dir::ReadBuffer& buf, int copy) {
  if (st.st_dev != dev) {
    return Error::os(EXDEV).context(fmt::format("refusing to remove across file systems: {}", utf8::lossy(path)));
  }
  // Before its mode is touched: a mount point's folder is what the mount shows.
  if (const Fd probe(::openat(parent_fd, name, kDirPath | O_NOFOLLOW));
      probe.is_open() && mounted_on(parent_fd, probe.fd())) {
    return Error::os(EXDEV).context(fmt::format("refusing to remove across a mount point: {}", utf8::lossy(path)));
  }
  ORLO_CHECK(owner_bits(steps, parent_fd, name, st, path, true));
  ORLO_TRY(fs::dir::Handle d, fs::dir::open_at(parent_fd, name));
  struct stat now;
  if (::fstat(d.fd(), &now) != 0) return Error::os(errno);
  if (!same_identity(now, st))
    return Error::os(EXDEV).context(fmt::format("folder changed while it was being removed: {}", utf8::lossy(path)));

  fs::dir::Listing listing;
  ORLO_CHECK(fs::dir::read_listing(d.fd(), listing, buf, fs::dir::StatMode::None));
  bool emptied = true;
  for (auto& e : listing.entries) {
    // Told from a copy by its size too; otherwise only a folder needs its stat.
    if (copy >= 0 || e.type == DT_UNKNOWN || e.type == DT_DIR) {
      fs::dir::stat_entry(d.fd(), e);
      if (!e.has_stat) {
        if (e.stat_errno == ENOENT) continue;
        return Error::os(e.stat_errno);
      }
    }
    ORLO_TRY(const bool gone,
             remove_entry(steps, d.fd(), e.name.data(), e.st, dev, child_path(path, e.name), buf, copy, e.name.data()));
    emptied = emptied && gone;
  }
  return emptied;
}

// Removes `name` of `dir` (whose lstat is `st`, or none for a known non-folder);
// with `copy_dir` (else -1) only if `copy_name` there is a copy of it, and of
// a folder only what its copy holds. Answers whether it went.
Result<bool> remove_entry(const Steps& steps, int dir, const char* name, const struct stat& st, dev_t dev,
                          const std::string& path, fs::dir::ReadBuffer& buf, int copy_dir, const char* copy_name) {
  fs::dir::Handle copy;
  if (copy_dir >= 0 && !is_copy(dir, name, st, copy_dir, copy_name, copy)) return false;
  if (!S_ISDIR(st.st_mode)) {
    steps.announce(Op::Unlink, path);
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return Error::os(errno);
    return true;
  }
  ORLO_TRY(const bool emptied, empty_dir(steps, dir, name, st, dev, path, buf, copy_dir >= 0 ? copy.fd() : -1));
  if (emptied) {
    steps.announce(Op::RemoveDir, path);
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    // Written into after its listing: only a removal of copies keeps that.
    if (copy_dir < 0 || (errno != ENOTEMPTY && errno != EEXIST)) return Error::os(errno);
  }
  ORLO_CHECK(owner_bits(steps, dir, name, st, path, false));
  return false;
}

// remove_tree, or remove_copied given `copy`.
Result<bool> remove_root(const Steps& steps, const std::string& path, const std::string* copy) {
  auto opened = place_of(steps, path);
  if (!opened.ok() && opened.error().top().os_code == ENOENT) return true;
  ORLO_TRY(Place place, std::move(opened));
  auto found = lstat_at(place);
  if (!found.ok() && found.error().top().os_code == ENOENT) return true;
  ORLO_TRY(const struct stat st, std::move(found));
  std::optional<Place> copy_place;
  if (copy) {
    ORLO_TRY(Place c, place_of(steps, *copy));
    copy_place.emplace(std::move(c));
  }
  fs::dir::ReadBuffer buf(16 * 1024);
  return remove_entry(steps,
                      place.dir.fd(),
                      place.name.c_str(),
                      st,
                      st.st_dev,
                      path,
                      buf,
                      copy_place ? copy_place->dir.fd() : -1,
                      copy_place ? copy_place->name.c_str() : nullptr);
}

// One lstat walk for both the size and the movability of a tree.
Result<void> walk_tree(const std::string& root, TreeSize* size, bool check) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Error::os(errno);
  const auto refuse_special = [](const struct stat& s, const std::string& path) -> Result<void> {
    if (S_ISSOCK(s.st_mode) || S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) {
      return Error::message(fmt::format("cannot move a socket or device node: {}", utf8::lossy(path)));
    }
    return ok();
  };
  if (check) {
    ORLO_CHECK(refuse_special(st, root));
    // The table tells a bind mount of the same file system, which the
    // devices below do not; a table that cannot be read leaves that to
    // the copy and the removal, which never cross a mount either.
    if (auto mounted = fs::mounts::mount_point_within(root); mounted.ok() && *mounted) {
      return Error::message(fmt::format("cannot move a tree that holds a mount point: {}", utf8::lossy(**mounted)));
    }
  }
  if (S_ISREG(st.st_mode) && size) {
    size->size_bytes = static_cast<std::uint64_t>(st.st_size);
    size->file_count = 1;
  }
  if (!S_ISDIR(st.st_mode)) return ok();

  fs::walk::WalkOptions options;
  options.min_depth = 1;
  options.stat_entries = true;
  fs::walk::Walker walker(root, options);
  fs::walk::Item item;
  while (walker.next(item)) {
    if (const auto* err = std::get_if<fs::walk::WalkError>(&item)) return err->error;
    const auto& e = std::get<fs::walk::Entry>(item);
    if (!e.has_stat) return fs::walk::io_error(e.path, e.stat_errno ? e.stat_errno : EIO);
    if (check) {
      if (e.st.st_dev != st.st_dev) {
        return Error::message(fmt::format("cannot move a tree that holds a mount point: {}", utf8::lossy(e.path)));
      }
      ORLO_CHECK(refuse_special(e.st, e.path));
    }
    if (size && S_ISREG(e.st.st_mode)) {
      const auto n = static_cast<std::uint64_t>(e.st.st_size);
      size->size_bytes = saturating_add(size->size_bytes, n);
      size->file_count = saturating_add(size->file_count, 1);
    }
  }
  return ok();
}

// ---- Comparing.

bool same_time(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return false;
  // A file system that keeps whole seconds shows no nanoseconds.
  return a.tv_nsec == b.tv_nsec || a.tv_nsec == 0 || b.tv_nsec == 0;
}

class Comparer {
 public:
  Result<bool> entry(int afd, const char* aname, const struct stat& ast, int bfd, const char* bname,
                     const struct stat& bst) {
    if ((ast.st_mode & S_IFMT) != (bst.st_mode & S_IFMT)) return false;
    if (!S_ISLNK(ast.st_mode) && (ast.st_mode & 07777) != (bst.st_mode & 07777)) return false;
    if (S_ISREG(ast.st_mode)) return ast.st_size == bst.st_size && same_time(ast.st_mtim, bst.st_mtim);
    if (S_ISLNK(ast.st_mode)) {
      ORLO_TRY(const std::string a, link_target(afd, aname));
      ORLO_TRY(const std::string b, link_target(bfd, bname));
      return a == b;
    }
    if (!S_ISDIR(ast.st_mode)) return true;
    if (!same_time(ast.st_mtim, bst.st_mtim)) return false;
    ORLO_TRY(fs::dir::Handle ad, fs::dir::open_at(afd, aname));
    ORLO_TRY(fs::dir::Handle bd, fs::dir::open_at(bfd, bname));
    fs::dir::Listing al, bl;
    ORLO_CHECK(fs::dir::read_listing(ad.fd(), al, buf_, fs::dir::StatMode::All));
    ORLO_CHECK(fs::dir::read_listing(bd.fd(), bl, buf_, fs::dir::StatMode::All));
    if (al.entries.size() != bl.entries.size()) return false;
    const auto by_name = [](const fs::dir::Entry& x, const fs::dir::Entry& y) { return x.name < y.name; };
    std::sort(al.entries.begin(), al.entries.end(), by_name);
    std::sort(bl.entries.begin(), bl.entries.end(), by_name);
    for (std::size_t i = 0; i < al.entries.size(); ++i) {
      const auto& x = al.entries[i];
      const auto& y = bl.entries[i];
      if (x.name != y.name) return false;
      if (!x.has_stat || !y.has_stat) return Error::os(!x.has_stat ? x.stat_errno : y.stat_errno);
      ORLO_TRY(const bool same, entry(ad.fd(), x.name.data(), x.st, bd.fd(), y.name.data(), y.st));
      if (!same) return false;
    }
    return true;
  }

 private:
  fs::dir::ReadBuffer buf_{16 * 1024};
};

// ---- Putting back.

// Fills a folder with what its copy holds and it lacks (copy_missing).
class Filler {
 public:
  Filler(const Steps& steps, dev_t dev) : steps_(steps), copier_(steps, dev) {}

  // `cfd`: the copy's folder, whose lstat is `cst`; `pfd`: the folder filled.
  Result<void> folder(int cfd, const struct stat& cst, int pfd, const std::string& from, const std::string& to) {
    fs::dir::Listing listing;
    ORLO_CHECK(fs::dir::read_listing(cfd, listing, buf_, fs::dir::StatMode::All));
    bool added = false;
    for (const auto& e : listing.entries) {
      if (!e.has_stat) return Error::os(e.stat_errno ? e.stat_errno : EIO);
      const std::string f = child_path(from, e.name), t = child_path(to, e.name);
      struct stat here;
      if (::fstatat(pfd, e.name.data(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return Error::os(errno);
        ORLO_CHECK(copier_.entry(cfd, e.name.data(), e.st, pfd, e.name.data(), f, t));
        added = true;
        continue;
      }
      // What is there stays as it is: the original, or what was written since.
      if (!S_ISDIR(here.st_mode) || !S_ISDIR(e.st.st_mode)) continue;
      ORLO_TRY(fs::dir::Handle c, fs::dir::open_at(cfd, e.name.data()));
      ORLO_TRY(fs::dir::Handle p, fs::dir::open_at(pfd, e.name.data()));
      ORLO_CHECK(same_folder(p.fd(), here, to));
      ORLO_CHECK(folder(c.fd(), e.st, p.fd(), f, t));
    }
    // A removal cut short may have left the folder unlocked; what was put
    // back changed its time.
    struct stat now;
    if (::fstat(pfd, &now) != 0) return Error::os(errno);
    if ((now.st_mode & 07777) != (cst.st_mode & 07777)) {
      steps_.announce(Op::SetMode, to);
      if (::fchmod(pfd, cst.st_mode & 07777) != 0) return Error::os(errno);
    }
    if (added) {
      const struct timespec times[2] = {cst.st_atim, cst.st_mtim};
      ::futimens(pfd, times);  // times are a courtesy
    }
    steps_.announce(Op::SyncDir, to);
    if (steps_.sync_fd(pfd) != 0) return Error::os(errno);
    return ok();
  }

  static Result<void> same_folder(int fd, const struct stat& st, const std::string& path) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return Error::os(errno);
    if (!same_identity(now, st)) {
      return Error::message(fmt::format("folder changed while it was being put back: {}", utf8::lossy(path)));
    }
    return ok();
  }

 private:
  const Steps& steps_;
  Copier copier_;
  fs::dir::ReadBuffer buf_{16 * 1024};
};

}  // namespace

Result<bool> same_tree(const std::string& a, const std::string& b) {
  struct stat ast, bst;
  if (::lstat(a.c_str(), &ast) != 0) return Error::os(errno);
  if (::lstat(b.c_str(), &bst) != 0) return Error::os(errno);
  ORLO_TRY(Place ap, place_of(a));
  ORLO_TRY(Place bp, place_of(b));
  Comparer comparer;
  return comparer.entry(ap.dir.fd(), ap.name.c_str(), ast, bp.dir.fd(), bp.name.c_str(), bst);
}

bool leaves_roots(const Error& e) {
  const auto& chain = e.chain();
  return std::any_of(chain.begin(), chain.end(), [](const Error::Member& m) { return m.os_code == ELOOP; });
}

Result<void> rename_noreplace(const Steps& steps, const std::string& from, const std::string& to) {
  ORLO_TRY(const Place a, place_of(steps, from));
  ORLO_TRY(const Place b, place_of(steps, to));
  steps.announce(Op::Rename, from, to);
  if (::renameat2(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str(), RENAME_NOREPLACE) == 0) {
    steps.announce(Op::Renamed, from, to);
    return ok();
  }
  if (errno != EINVAL) return Error::os(errno);
  // The file system cannot promise not to replace (or the rename itself is
  // invalid, which the plain rename reports again).
  struct stat st;
  if (::fstatat(b.dir.fd(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Error::os(EEXIST);
  if (errno != ENOENT) return Error::os(errno);
  if (::renameat(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str()) != 0) return Error::os(errno);
  steps.announce(Op::Renamed, from, to);
  return ok();
}

Result<void> sync_dir(const Steps& steps, const std::string& path) {
  steps.announce(Op::SyncDir, path);
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.is_open()) {
    if (errno == EACCES || errno == EPERM) return ok();
    return Error::os(errno);
  }
  if (steps.sync_fd(d.fd()) != 0) return Error::os(errno);
  return ok();
}

namespace {

// The descriptor to fsync `path` through, or the errno of a failed open; a
// path passed over (gone, or a folder we may not read) gives neither.
// O_DIRECTORY refuses anything but a folder before it is opened, so a device
// put in a folder's place is never opened; O_NONBLOCK keeps a FIFO put in a
// file's place from holding us.
std::variant<std::monostate, Fd, int> open_to_sync(const std::string& path, bool folder) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  Fd d(::open(path.c_str(), flags));
  if (!d.is_open()) {
    if (errno == ENOENT || errno == EACCES || errno == EPERM) return std::monostate{};
    return errno;
  }
  if (!folder) {
    struct stat st;
    if (::fstat(d.fd(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
  }
  return d;
}

// Kernel AIO: one io_submit hands every fsync of a barrier to the kernel's
// workers at once, with no threads of ours. One ring for the process, made
// at the first barrier and kept: taking one down waits for a grace period
// of the kernel's, tens of milliseconds on a loaded machine. Barriers of
// two batches at once take turns.
class SyncRing {
 public:
  static constexpr std::size_t kSlots = 256;

  // The process's ring, or null where the kernel has no AIO (or no room for
  // another ring).
  static SyncRing* shared() {
    static SyncRing* ring = [] {
      auto* r = new SyncRing;  // never taken down; the process's end frees it
      if (r->ctx_ != 0) return r;
      delete r;
      return static_cast<SyncRing*>(nullptr);
    }();
    return ring;
  }

  // fsync of each descriptor; out[i] the errno of fds[i]'s, or 0.
  void sync(const std::vector<int>& fds, std::vector<int>& out) {
    const std::lock_guard<std::mutex> turn(mutex_);
    std::vector<iocb> blocks(fds.size());
    std::vector<iocb*> queue(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      blocks[i] = iocb{};
      blocks[i].aio_lio_opcode = IOCB_CMD_FSYNC;
      blocks[i].aio_fildes = static_cast<std::uint32_t>(fds[i]);
      blocks[i].aio_data = i;
      queue[i] = &blocks[i];
    }
    std::size_t sent = 0, pending = 0;
    while (sent < fds.size()) {
      const std::size_t room = kSlots - pending;
      if (room == 0) {
        reap(pending, out);
        pending = 0;
        continue;
      }
      const auto want = static_cast<long>(std::min(fds.size() - sent, room));
      const long n = ::syscall(SYS_io_submit, ctx_, want, queue.data() + sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        pending += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && pending > 0) {
        reap(pending, out);
        pending = 0;
        continue;
      }
      // This file system cannot take the request (EINVAL): synced here.
      out[sent] = ::fsync(fds[sent]) == 0 ? 0 : errno;
      ++sent;
    }
    reap(pending, out);
  }

 private:
  SyncRing() {
    if (::syscall(SYS_io_setup, static_cast<unsigned>(kSlots), &ctx_) != 0) ctx_ = 0;
  }

  void reap(std::size_t pending, std::vector<int>& out) {
    std::vector<io_event> events(pending);
    while (pending > 0) {
      const long n = ::syscall(
          SYS_io_getevents, ctx_, static_cast<long>(pending), static_cast<long>(pending), events.data(), nullptr);
      if (n < 0) {
        // The requests hold our descriptors: returning while the kernel
        // still works on them is no option, and only a fault of ours
        // (EFAULT, EINVAL) gets here.
        if (errno == EINTR) continue;
        std::abort();
      }
      for (long k = 0; k < n; ++k) {
        const io_event& e = events[static_cast<std::size_t>(k)];
        out[static_cast<std::size_t>(e.data)] = e.res < 0 ? static_cast<int>(-e.res) : 0;
      }
      pending -= static_cast<std::size_t>(n);
    }
  }

  std::mutex mutex_;
  aio_context_t ctx_ = 0;
};

}  // namespace

std::vector<SyncFailure> sync_each_apart(const Steps& steps, std::string_view anchor,
                                         const std::vector<std::string>& folders,
                                         const std::vector<std::string>& files) {
  if (steps.hook) {
    std::string listed;
    for (const auto* list : {&folders, &files}) {
      for (const std::string& p : *list) listed.append(p).push_back('\n');
    }
    steps.announce(Op::SyncEach, anchor, listed);
  }
  std::vector<SyncFailure> out;
  const auto fail = [&out](const std::string& p, int err) {
    out.push_back(SyncFailure{p, Error::os(err).context(fmt::format("sync of {}", p))});
  };
  std::vector<Fd> open;
  std::vector<const std::string*> names;
  for (const auto* list : {&folders, &files}) {
    const bool folder = list == &folders;
    for (const std::string& p : *list) {
      if (const int err = steps.sync_fault ? steps.sync_fault(p) : 0; err != 0) {
        fail(p, err);
        continue;
      }
      if (!steps.syncs) continue;
      auto d = open_to_sync(p, folder);
      if (const int* err = std::get_if<int>(&d)) {
        fail(p, *err);
      } else if (Fd* fd = std::get_if<Fd>(&d)) {
        open.push_back(std::move(*fd));
        names.push_back(&p);
      }
    }
  }
  if (open.empty()) return out;
  std::vector<int> fds;
  for (const Fd& d : open) fds.push_back(d.fd());
  std::vector<int> failed(fds.size(), 0);
  // Always through the ring where there is one, also for a single folder:
  // a barrier of up to kSlots syncs is then one io_submit, where a test can
  // stop it.
  if (SyncRing* ring = SyncRing::shared()) {
    ring->sync(fds, failed);
  } else {
    for (std::size_t i = 0; i < fds.size(); ++i) failed[i] = ::fsync(fds[i]) == 0 ? 0 : errno;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (failed[i] != 0) fail(*names[i], failed[i]);
  }
  return out;
}

Result<void> sync_each(const Steps& steps, std::string_view anchor, const std::vector<std::string>& folders,
                       const std::vector<std::string>& files) {
  std::vector<SyncFailure> failed = sync_each_apart(steps, anchor, folders, files);
  if (failed.empty()) return ok();
  return std::move(failed.front().error);
}

bool syncs_are_barriers(const Steps& steps, const std::string& path) {
  if (steps.fs_barrier) return *steps.fs_barrier;
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) return false;
  // ZFS and bcachefs have no constant in linux/magic.h.
  constexpr std::array<unsigned long, 9> kind = {EXT4_SUPER_MAGIC,
                                                 XFS_SUPER_MAGIC,
                                                 BTRFS_SUPER_MAGIC,
                                                 F2FS_SUPER_MAGIC,
                                                 0x2fc12fc1UL,
                                                 0xca451a4eUL,
                                                 OVERLAYFS_SUPER_MAGIC,
                                                 TMPFS_MAGIC,
                                                 RAMFS_MAGIC};
  const auto type = static_cast<unsigned long>(sfs.f_type);
  return std::find(kind.begin(), kind.end(), type) != kind.end();
}

Result<void> sync_parent(const Steps& steps, const std::string& path) {
  return sync_dir(steps, pathx::parent_or_dot(path));
}

Result<void> make_dir_unsynced(const Steps& steps, const std::string& path, mode_t mode) {
  ORLO_TRY(const Place p, place_of(steps, path));
  steps.announce(Op::MakeDir, path);
  if (::mkdirat(p.dir.fd(), p.name.c_str(), mode) != 0) return Error::os(errno);
  // mkdir applies the umask; the folder gets exactly `mode`.
  return chmod_dir_at(p, mode);
}

Result<void> make_dir(const Steps& steps, const std::string& path, mode_t mode) {
  ORLO_CHECK(make_dir_unsynced(steps, path, mode));
  return sync_parent(steps, path);
}

// What is at `path`, a folder (or, without roots, a link to one) or not.
// Below roots a folder on the way is never a link, so there it must be the
// folder itself.
Result<struct stat> folder_at(const Steps& steps, const std::string& path) {
  struct stat st;
  if (steps.roots.empty()) {
    if (::stat(path.c_str(), &st) != 0) return Error::os(errno);
    return st;
  }
  ORLO_TRY(const Fd d, open_below_root(steps, path));
  if (::fstat(d.fd(), &st) != 0) return Error::os(errno);
  return st;
}

Result<void> make_dirs(const Steps& steps, const std::string& path, mode_t mode) {
  auto found = folder_at(steps, path);
  if (found.ok()) return S_ISDIR(found->st_mode) ? ok() : Result<void>(Error::os(ENOTDIR));
  if (found.error().top().os_code != ENOENT) return std::move(found).error();
  if (const auto parent = pathx::parent(path); parent && !parent->empty()) {
    ORLO_CHECK(make_dirs(steps, std::string(*parent), mode));
  }
  ORLO_TRY(const Place p, place_of(steps, path));
  steps.announce(Op::MakeDir, path);
  if (::mkdirat(p.dir.fd(), p.name.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      if (auto again = folder_at(steps, path); again.ok() && S_ISDIR(again->st_mode)) return ok();
    }
    return Error::os(err);
  }
  return sync_parent(steps, path);
}

Result<void> set_mode(const Steps& steps, const std::string& path, mode_t mode) {
  ORLO_TRY(const Place p, place_of(steps, path));
  ORLO_TRY(const struct stat st, lstat_at(p));
  if (!S_ISDIR(st.st_mode)) return Error::os(ENOTDIR);
  steps.announce(Op::SetMode, path);
  return chmod_dir_at(p, mode);
}

Result<TreeSize> check_movable(const std::string& root) {
  TreeSize size;
  ORLO_CHECK(walk_tree(root, &size, true));
  return size;
}

Result<void> copy_tree(const Steps& steps, const std::string& from, const std::string& to) {
  ORLO_TRY(Place src, place_of(steps, from));
  ORLO_TRY(const struct stat st, lstat_at(src));
  ORLO_TRY(Place dst, place_of(steps, to));
  auto copier = std::make_unique<Copier>(steps, st.st_dev);
  ORLO_CHECK(copier->entry(src.dir.fd(), src.name.c_str(), st, dst.dir.fd(), dst.name.c_str(), from, to));
  return sync_parent(steps, to);
}

Result<void> copy_missing(const Steps& steps, const std::string& copy, const std::string& path) {
  ORLO_TRY(Place src, place_of(steps, copy));
  ORLO_TRY(const struct stat cst, lstat_at(src));
  ORLO_TRY(Place dst, place_of(steps, path));
  auto found = lstat_at(dst);
  if (!found.ok() && found.error().top().os_code == ENOENT) return copy_tree(steps, copy, path);
  ORLO_TRY(const struct stat st, std::move(found));
  if (!S_ISDIR(st.st_mode) || !S_ISDIR(cst.st_mode)) return ok();
  ORLO_TRY(fs::dir::Handle c, fs::dir::open_at(src.dir.fd(), src.name.c_str()));
  ORLO_TRY(fs::dir::Handle p, fs::dir::open_at(dst.dir.fd(), dst.name.c_str()));
  ORLO_CHECK(Filler::same_folder(p.fd(), st, path));
  auto filler = std::make_unique<Filler>(steps, cst.st_dev);
  return filler->folder(c.fd(), cst, p.fd(), copy, path);
}

Result<void> remove_tree(const Steps& steps, const std::string& path) {
  ORLO_CHECK(remove_root(steps, path, nullptr));
  return ok();
}

Result<bool> remove_copied(const Steps& steps, const std::string& path, const std::string& copy) {
  return remove_root(steps, path, &copy);
}

}  // namespace orlo::fs::moves
