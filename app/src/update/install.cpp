#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fs/dir.h"
#include "fs/files.h"
#include "fs/moves.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace vantor::update {

namespace {

using orlo::Error;
using orlo::Result;
using orlo::fs::Fd;
using orlo::fs::steps::Op;
using orlo::fs::steps::Steps;
namespace moves = orlo::fs::moves;
namespace pathx = orlo::pathx;

constexpr std::string_view kTreeName = "vantor";
constexpr std::string_view kMarker = ".vantor-install";
constexpr std::string_view kNewPrefix = ".vantor-new-";
constexpr std::string_view kProgram = "bin/vantor";
// Kept of a packaged file's or folder's mode: no set-ID or sticky bit, no
// write for group or others.
constexpr mode_t kKeptModeBits = 0755;

Error failure(std::string_view reason) { return Error::message(fmt::format("failed to install update: {}", reason)); }

// An OS error (or any other) as the reason, `what` saying what was being done.
Error failure(const Error& cause, std::string_view what) {
  return cause.context(fmt::format("failed to install update: {}: {}", what, cause.full_text()));
}

Error not_installed() { return failure("not an installed copy"); }

bool lstat_is(const std::string& path, mode_t type) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Named "vantor", a folder itself (not a link to one), holding the marker as
// a regular file.
bool qualifies(const std::string& tree) {
  const auto name = pathx::file_name(tree);
  return pathx::is_absolute(tree) && name && *name == kTreeName && lstat_is(tree, S_IFDIR) &&
         lstat_is(pathx::join(tree, kMarker), S_IFREG);
}

void warn(std::string_view what, const Error& error) {
  std::fputs(fmt::format("vantor: {}: {}\n", what, error.full_text()).c_str(), stderr);
}

int system_exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks the package into an empty folder of ours, `root`, which nobody else
// may enter (0700): folders are made owner-only while they are filled and
// get their modes at the end; files are written, given their modes and
// synced one by one.
class Unpacker {
 public:
  Unpacker(const Steps& steps, std::string root, const InstallLimits& limits)
      : steps_(steps), root_(std::move(root)), limits_(limits), buf_(64 * 1024) {}

  Result<void> unpack(std::span<const std::uint8_t> package) {
    auto root = orlo::fs::dir::open(root_);
    if (!root.ok()) return failure(root.error(), "cannot open the new tree");
    root_fd_ = std::move(*root);
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return failure("cannot read the package: out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) return unreadable(a.get());
    std::uint64_t entries = 0;
    for (;;) {
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return unreadable(a.get());
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return failure("package is not a gzip'ed tar");
      if (++entries > limits_.max_entries) {
        return failure(fmt::format("package holds more than {} entries", limits_.max_entries));
      }
      ORLO_CHECK(entry(a.get(), e));
    }
    return orlo::ok();
  }

  // The checks of a whole package, then the folders' modes and syncs,
  // deepest first.
  Result<void> finish() {
    struct stat st;
    if (::fstatat(root_fd_.fd(), kProgram.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failure(fmt::format("package holds no {}", kProgram));
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
      return failure(fmt::format("{} in the package is not an executable file", kProgram));
    }
    if (::fstatat(root_fd_.fd(), kMarker.data(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return failure(fmt::format("package holds no {} marker", kMarker));
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const std::string path = pathx::join(root_, *it);
      auto d = orlo::fs::dir::open_at(root_fd_.fd(), it->c_str());
      if (!d.ok()) return failure(d.error(), fmt::format("cannot open {}", shown(*it)));
      steps_.announce(Op::SetMode, path);
      if (::fchmod(d->fd(), nodes_.at(*it).mode) != 0) return os_failure(errno, "cannot set the mode of", *it);
      steps_.announce(Op::SyncDir, path);
      if (steps_.sync_fd(d->fd()) != 0) return os_failure(errno, "cannot sync", *it);
    }
    return orlo::ok();
  }

 private:
  struct Node {
    bool folder = false;
    bool declared = false;  // a folder named by an entry of its own, not only as a parent
    mode_t mode = kKeptModeBits;
  };

  static std::string shown(std::string_view name) { return orlo::utf8::lossy(name); }

  static Error unreadable(archive* a) {
    const char* text = archive_error_string(a);
    return failure(fmt::format("cannot read the package: {}", text ? text : "unknown error"));
  }
  static Error os_failure(int err, std::string_view what, std::string_view name) {
    return failure(Error::os(err), fmt::format("{} {}", what, shown(name)));
  }

  Result<void> entry(archive* a, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr || *raw == '\0') return failure("package holds an entry without a name");
    const std::string_view name(raw);
    if (name.front() == '/') return failure(fmt::format("package holds an absolute name: {}", shown(name)));
    // The name's components, "" and "." dropped; ".." would leave the tree.
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at <= name.size();) {
      const std::size_t end = std::min(name.find('/', at), name.size());
      const std::string_view component = name.substr(at, end - at);
      if (component == "..") return failure(fmt::format("package holds a name leaving its folder: {}", shown(name)));
      if (!component.empty() && component != ".") parts.push_back(component);
      at = end + 1;
    }
    if (archive_entry_hardlink(e) != nullptr) return failure(fmt::format("package holds a hard link: {}", shown(name)));
    const auto type = archive_entry_filetype(e);
    if (type == AE_IFLNK || archive_entry_symlink(e) != nullptr) {
      return failure(fmt::format("package holds a link: {}", shown(name)));
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      return failure(fmt::format("package holds a special file: {}", shown(name)));
    }
    if (parts.empty()) {
      // The root's own entry: the new tree keeps the old one's mode instead.
      if (type == AE_IFDIR) return orlo::ok();
      return failure(fmt::format("package holds a file in place of its root: {}", shown(name)));
    }

    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (i > 0) rel += '/';
      rel += parts[i];
      ORLO_CHECK(folder(rel, std::nullopt));
    }
    const std::string parent = rel.empty() ? "." : rel;
    if (!rel.empty()) rel += '/';
    rel += parts.back();
    const auto mode = static_cast<mode_t>(archive_entry_perm(e)) & kKeptModeBits;
    if (type == AE_IFDIR) return folder(rel, mode);
    return file(a, e, parent, parts.back(), rel, mode);
  }

  // Makes the folder `rel` unless an earlier entry did; `mode` is set for a
  // folder entry, none for a folder only named as a parent.
  Result<void> folder(const std::string& rel, std::optional<mode_t> mode) {
    if (const auto it = nodes_.find(rel); it != nodes_.end()) {
      if (!it->second.folder || (mode && it->second.declared)) {
        return failure(fmt::format("package holds a repeated name: {}", shown(rel)));
      }
      if (mode) it->second = Node{true, true, *mode};
      return orlo::ok();
    }
    steps_.announce(Op::MakeDir, pathx::join(root_, rel));
    if (::mkdirat(root_fd_.fd(), rel.c_str(), 0700) != 0) return os_failure(errno, "cannot make", rel);
    nodes_.emplace(rel, Node{true, mode.has_value(), mode.value_or(kKeptModeBits)});
    folders_.push_back(rel);
    return orlo::ok();
  }

  Result<void> file(archive* a, archive_entry* e, const std::string& parent, std::string_view leaf,
                    const std::string& rel, mode_t mode) {
    if (nodes_.contains(rel)) return failure(fmt::format("package holds a repeated name: {}", shown(rel)));
    nodes_.emplace(rel, Node{false, true, mode});
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
      ORLO_CHECK(count_bytes(static_cast<std::uint64_t>(archive_entry_size(e))));
    }
    auto dir = orlo::fs::dir::open_at(root_fd_.fd(), parent.c_str());
    if (!dir.ok()) return failure(dir.error(), fmt::format("cannot open {}", shown(parent)));
    steps_.announce(Op::CreateFile, pathx::join(root_, rel));
    const std::string leaf_name(leaf);
    Fd out(::openat(dir->fd(), leaf_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.is_open()) return os_failure(errno, "cannot write", rel);
    // The header's size was counted; a reader that yields more counts on.
    std::uint64_t written = 0;
    const std::uint64_t announced = archive_entry_size_is_set(e) && archive_entry_size(e) > 0
                                        ? static_cast<std::uint64_t>(archive_entry_size(e))
                                        : 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf_.data(), buf_.size());
      if (n < 0) return unreadable(a);
      if (n == 0) break;
      const auto len = static_cast<std::uint64_t>(n);
      if (written + len > announced) ORLO_CHECK(count_bytes(written + len - std::max(written, announced)));
      written += len;
      auto w = orlo::fs::write_all(out.fd(), std::string_view(buf_.data(), static_cast<std::size_t>(n)));
      if (!w.ok()) return failure(w.error(), fmt::format("cannot write {}", shown(rel)));
    }
    if (::fchmod(out.fd(), mode) != 0) return os_failure(errno, "cannot set the mode of", rel);
    if (steps_.sync_fd(out.fd()) != 0) return os_failure(errno, "cannot sync", rel);
    if (::close(out.release()) != 0) return os_failure(errno, "cannot write", rel);
    return orlo::ok();
  }

  Result<void> count_bytes(std::uint64_t n) {
    if (n > limits_.max_bytes - bytes_) {
      return failure(fmt::format("package unpacks to more than {} bytes", limits_.max_bytes));
    }
    bytes_ += n;
    return orlo::ok();
  }

  const Steps& steps_;
  std::string root_;
  const InstallLimits& limits_;
  Fd root_fd_;
  std::vector<char> buf_;
  std::uint64_t bytes_ = 0;
  std::map<std::string, Node> nodes_;  // every name made so far, by its path below the root
  std::vector<std::string> folders_;   // the folders in the order they were made
};

// Makes the fresh sibling of `tree` the package is unpacked into: 0700, a
// name nobody has.
Result<std::string> make_sibling(const Steps& steps, const std::string& tree) {
  const std::string parent = pathx::parent_or_dot(tree);
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t nonce = (std::uint64_t{rd()} << 32) | rd();
    const std::string path = pathx::join(parent, fmt::format("{}{:016x}", kNewPrefix, nonce));
    auto made = moves::make_dir(steps, path, 0700);
    if (made.ok()) return path;
    if (made.error().top().os_code != EEXIST) return failure(made.error(), "cannot make the new tree");
  }
  return failure(Error::os(EEXIST), "cannot make the new tree");
}

// Unpacks into `fresh` and readies it for the exchange: whole, synced, with
// the old tree's mode.
Result<void> prepare(const Steps& steps, const std::string& fresh, mode_t mode, std::span<const std::uint8_t> package,
                     const InstallLimits& limits) {
  {
    Unpacker unpacker(steps, fresh, limits);
    ORLO_CHECK(unpacker.unpack(package));
    ORLO_CHECK(unpacker.finish());
  }
  auto set = moves::set_mode(steps, fresh, mode);
  if (!set.ok()) return failure(set.error(), "cannot set the mode of the new tree");
  auto synced = moves::sync_dir(steps, fresh);
  if (!synced.ok()) return failure(synced.error(), "cannot sync the new tree");
  return orlo::ok();
}

}  // namespace

Result<std::string> installed_tree(const std::string& real_executable) {
  const auto bin = pathx::parent(real_executable);
  if (!bin || pathx::file_name(*bin) != std::optional<std::string_view>("bin")) return not_installed();
  const auto tree = pathx::parent(*bin);
  if (!tree) return not_installed();
  std::string path = pathx::normal(*tree);
  if (!qualifies(path)) return not_installed();
  return path;
}

void remove_install_leftovers(const std::string& tree) {
  if (!qualifies(tree)) return;
  const std::string parent = pathx::parent_or_dot(tree);
  auto listing = orlo::fs::dir::list(parent, orlo::fs::dir::StatMode::None, orlo::fs::dir::Follow::No);
  if (!listing.ok()) {
    warn(fmt::format("cannot look for leftovers of an update in {}", orlo::utf8::lossy(parent)), listing.error());
    return;
  }
  const Steps steps;
  for (const auto& e : listing->entries) {
    if (e.name.size() <= kNewPrefix.size() || !e.name.starts_with(kNewPrefix)) continue;
    const std::string path = pathx::join(parent, e.name);
    if (auto removed = moves::remove_tree(steps, path); !removed.ok()) {
      warn(fmt::format("cannot remove the leftover of an update {}", orlo::utf8::lossy(path)), removed.error());
    }
  }
}

Result<void> install_package(const std::string& tree, std::span<const std::uint8_t> package,
                             const InstallLimits& limits) {
  return install_package(InstallSeams{}, tree, package, limits);
}

Result<void> install_package(const InstallSeams& seams, const std::string& tree, std::span<const std::uint8_t> package,
                             const InstallLimits& limits) {
  // Two installs at once would each exchange with the other's tree.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const Steps& steps = seams.steps;
  if (!qualifies(tree)) return not_installed();
  struct stat st;
  if (::lstat(tree.c_str(), &st) != 0) return failure(Error::os(errno), "cannot read the installed tree");
  ORLO_TRY(const std::string fresh, make_sibling(steps, tree));

  const auto discard = [&] {
    if (auto removed = moves::remove_tree(steps, fresh); !removed.ok()) {
      warn(fmt::format("cannot remove the unfinished update {}", orlo::utf8::lossy(fresh)), removed.error());
    }
  };
  if (auto ready = prepare(steps, fresh, st.st_mode & 07777, package, limits); !ready.ok()) {
    discard();
    return ready;
  }

  steps.announce(Op::Rename, fresh, tree);
  if ((seams.exchange ? seams.exchange(fresh, tree) : system_exchange(fresh, tree)) != 0) {
    const int err = errno;
    discard();
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      return failure(Error::os(err), "this file system cannot exchange folders");
    }
    return failure(Error::os(err), "cannot exchange the new tree with the installed one");
  }
  steps.announce(Op::Renamed, fresh, tree);

  // The new tree is in place; what follows only tidies up, and what it
  // leaves the next start-up removes.
  if (auto synced = moves::sync_parent(steps, tree); !synced.ok()) {
    warn("cannot sync the folder of the updated tree", synced.error());
  }
  if (auto removed = moves::remove_tree(steps, fresh); !removed.ok()) {
    warn(fmt::format("cannot remove the replaced tree {}", orlo::utf8::lossy(fresh)), removed.error());
    return orlo::ok();
  }
  if (auto synced = moves::sync_parent(steps, tree); !synced.ok()) {
    warn("cannot sync the folder of the updated tree", synced.error());
  }
  return orlo::ok();
}

}  // namespace vantor::update
