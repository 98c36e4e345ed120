#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fs/dir.h"
#include "fs/files.h"
#include "fs/path_stack.h"
#include "util/error.h"

// The recursive directory walker every scan shares.
//
// Order: depth first, the root first, then each folder's entries in the order
// the file system lists them (never sorted), each folder's contents right
// after the folder itself. Symbolic links below the root are yielded as links
// and never entered; a root that is a link to a folder is entered.
//
// A folder's listing is read whole (with the stats asked for) as soon as the
// folder is entered. The handles along the way down are kept as
// fs::PathStack says: the folders of the first 8 levels keep theirs, so at
// most 9 directory handles are open at once, whatever the depth. Folders are
// opened O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC (the root without O_NOFOLLOW when it
// is a link to a folder): a folder swapped for a link is not followed. (Below
// the 8th level only the last component of the relative path is so
// protected, and a relative path longer than PATH_MAX gives an ENAMETOOLONG
// error item.)
//
// Threads: a Walker belongs to the thread that uses it; any number of walkers
// may run at once on different threads.
namespace orlo::fs::walk {

enum class EntryType { File, Dir, Symlink, Other };

struct WalkOptions {
  // Entries shallower than this are not yielded but still walked. Root is 0.
  std::size_t min_depth = 0;
  // Entries deeper are neither yielded nor entered; a folder at max_depth is
  // yielded and not entered. Absent: no limit.
  std::optional<std::size_t> max_depth;
  // Stat every entry (fstatat relative to its folder, links not followed).
  // Off: only entries whose listing type is unknown are stat'ed.
  bool stat_entries = false;
  // Off: a root that is a link is yielded as the link it is and not entered,
  // as any link below a root (for a folder another walk listed, walked apart).
  bool follow_root_link = true;
  // The folders above such a root, outermost first, as (identity, path): the
  // root or a folder below it that is one of them is a loop, as it is when
  // it is one of the walk's own ancestors.
  std::vector<std::pair<Identity, std::string>> ancestors_above = {};
};

// One thing found. `path` is the root text as given, joined with the names
// below it by "/" (none added after a root ending in "/"); never normalised;
// any bytes.
struct Entry {
  std::string path;
  std::size_t depth = 0;
  EntryType type = EntryType::Other;
  // Only for the root: it was given as a link to a folder and is entered;
  // `type` (Dir) and `st` describe the link's target, not the link.
  bool followed_link = false;
  // `st` holds the entry's status (the root always has one; other entries
  // when stat_entries is on or their listing type was unknown). Reuse it:
  // never stat the entry again.
  bool has_stat = false;
  struct stat st {};
  // errno of a stat that was tried and failed (the entry is still yielded,
  // typed from its listing, Other when that was unknown), else 0.
  // io_error(path, stat_errno) gives the walker's text for it.
  int stat_errno = 0;
  std::size_t name_offset = 0;
  std::size_t name_size = 0;

  // The last component as walked: the name in its folder; for the root, its
  // last path component (empty for "/" and the like).
  std::string_view file_name() const { return std::string_view(path).substr(name_offset, name_size); }
};

// A folder that could not be entered. The walk goes on with the next item.
struct WalkError {
  std::string path;  // the folder concerned
  int os_code = 0;   // errno of the failed operation; 0 for a loop
  // For a loop: the ancestor that `path` is the same folder as.
  std::optional<std::string> loop_ancestor;
  // "IO error for operation on {path}: {os error text}" as an I/O member of
  // the kind errno gives (so scan::is_permission_denied_error and the like
  // answer on it), or "File system loop found: {path} points to an ancestor
  // {ancestor}" as a plain message. Paths in these texts are lossy UTF-8.
  Error error;
};

using Item = std::variant<Entry, WalkError>;

// The walker's error for an operation on `path` that failed with `err`.
Error io_error(std::string_view path, int err);

class Walker {
 public:
  // Touches nothing until the first next().
  Walker(std::string root, WalkOptions options = {});
  Walker(Walker&&) noexcept = default;
  Walker& operator=(Walker&&) noexcept = default;

  // The next item into `out` (its storage is reused); false at the end, and
  // on every call after. A root that cannot be stat'ed gives one WalkError
  // and nothing else. A folder that cannot be opened or read is yielded
  // first, then (on the next call) its WalkError; a folder that is one of
  // its own ancestors (a bind mount) likewise, with the loop error, and is
  // not walked again. Error items are yielded whatever min_depth says.
  bool next(Item& out);

  // Right after next() gave a folder entry: do not enter it (it is never
  // opened). Does nothing after any other item.
  void skip_current_dir() { pending_ = false; }

  // Right after next() gave an entry at depth d: for k < d, the whole
  // listing of the folder at depth k on the way to it (k = d - 1 is the
  // folder holding the entry, so its siblings are there), as read when that
  // folder was entered; lets a caller look for a name without a stat.
  // Valid until the next call of next(); nullptr for any other k.
  const dir::Listing* listing_at(std::size_t depth) const {
    return depth < active_ ? &frames_[depth].listing : nullptr;
  }

 private:
  struct Frame {
    std::string path;
    dir::Listing listing;
    std::size_t next = 0;
    Identity identity;
  };

  bool start(Item& out);
  bool enter_pending(Item& out);
  // The path of the ancestor (or folder above the root) that is `identity`.
  const std::string* loop_ancestor(Identity identity) const;

  std::string root_;
  WalkOptions opts_;
  enum class State { Start, Running, Done } state_ = State::Start;
  // The folder last yielded (or passed over below min_depth), to be entered
  // on the next call unless skipped: an entry of the top frame, or the root.
  bool pending_ = false;
  bool pending_root_ = false;
  std::size_t pending_index_ = 0;
  bool root_follow_ = false;
  struct stat root_st_ {};
  // frames_[0..active_) is the current path from the root; frames beyond
  // are kept for their storage.
  std::vector<Frame> frames_;
  std::size_t active_ = 0;
  PathStack handles_;
  dir::ReadBuffer buf_;
};

}  // namespace orlo::fs::walk
