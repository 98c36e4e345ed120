#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/files.h"
#include "util/result.h"

// Low-level folder reading: open a folder, read its whole listing with
// getdents64, stat entries relative to the open folder, close. The walker is
// built on this, and so is any recursion of its own (the named-folder
// search). Failures are plain OS errors ("<strerror> (os error N)") without
// context; callers add theirs. Nothing here keeps global state: use one set of
// objects per thread.
namespace orlo::fs::dir {

// Whether opening a folder follows a final symbolic link.
enum class Follow { No, Yes };

// An open folder descriptor, closed when destroyed (a folder opened
// read-only has nothing to flush: a failing close loses nothing). Move-only.
using Handle = Fd;

// Opens a folder for listing (O_RDONLY|O_DIRECTORY|O_CLOEXEC, and O_NOFOLLOW
// unless `follow` is Yes). A path that is not a folder fails with ENOTDIR, and
// so does a final link with Follow::No (Linux answers ENOTDIR before ELOOP).
Result<Handle> open(const std::string& path, Follow follow = Follow::No);
// The same relative to an open folder; `rel` may hold several components, but
// only the last one is protected from being a link.
Result<Handle> open_at(int dirfd, const char* rel, Follow follow = Follow::No);

// Which entries of a listing get an fstatat(AT_SYMLINK_NOFOLLOW).
enum class StatMode {
  None,         // none: types come from d_type alone (DT_UNKNOWN stays)
  UnknownOnly,  // only entries whose d_type is DT_UNKNOWN
  All,          // every entry
};

// One name of a listing ("." and ".." are never listed).
struct Entry {
  std::string_view name;   // points into the owning Listing; name.data() is NUL-terminated
  unsigned char type = 0;  // DT_* from the listing; after a successful stat, from st_mode
  ino_t ino = 0;           // d_ino (for a mount point, not the mounted root's inode)
  bool has_stat = false;   // st holds the entry's own status
  int stat_errno = 0;      // errno of a stat that was tried and failed, else 0
  struct stat st {};
};

// The getdents64 buffer; reuse one across reads to avoid reallocating.
struct ReadBuffer {
  static constexpr std::size_t kDefaultSize = 128 * 1024;
  explicit ReadBuffer(std::size_t size = kDefaultSize);
  std::unique_ptr<char[]> data;
  std::size_t size;
};

class Listing;

// Replaces `out` with the whole listing of the open folder `fd`, reading from
// its current offset to the end, then stats entries as `mode` says. A failed
// read leaves `out` empty and returns the error; a failed stat of one entry
// is kept on that entry (stat_errno) and is no error of the read.
Result<void> read_listing(int fd, Listing& out, ReadBuffer& buf, StatMode mode = StatMode::UnknownOnly);

// A folder's whole listing in the order the file system returned it (never
// sorted). Move-only: the entries' names point into storage it owns, which
// stays in place when the listing is moved.
class Listing {
 public:
  Listing() = default;
  Listing(Listing&&) noexcept = default;
  Listing& operator=(Listing&&) noexcept = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Mutable so that a caller (or a test) may stat entries itself.
  std::vector<Entry> entries;

 private:
  friend Result<void> read_listing(int, Listing&, ReadBuffer&, StatMode);
  std::vector<char> names_;
};

// fstatat(dirfd, e.name, AT_SYMLINK_NOFOLLOW) into `e`: on success has_stat,
// st and the type from st_mode; on failure stat_errno (type unchanged).
void stat_entry(int dirfd, Entry& e);

// Opens `path`, reads its listing with its own buffer and closes it.
Result<Listing> list(const std::string& path, StatMode mode = StatMode::UnknownOnly, Follow follow = Follow::Yes);

}  // namespace orlo::fs::dir
