/*
 * Walks a tree depth first with a stack of frames instead of recursion, handing out one item per
 * call of `next`. Entering a folder is put off: the call that yields it only marks it pending, and
 * the following call opens and lists it, so the caller can skip it in between. Each frame holds a
 * whole listing and a cursor into it, while the path stack keeps the handles by the same depth. A
 * folder that cannot be entered becomes an error item, and the walk goes on with its siblings.
 */
#include "fs/walk.h"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::fs::walk {

namespace {

// DT_UNKNOWN falls to Other like FIFOs and sockets, and `next` enters only what comes out as Dir.
EntryType type_from_dirent(unsigned char t) {
  switch (t) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Dir;
    case DT_LNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

EntryType type_from_mode(mode_t m) {
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISDIR(m)) return EntryType::Dir;
  if (S_ISLNK(m)) return EntryType::Symlink;
  return EntryType::Other;
}

void append_name(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
}

// Keeps an Entry already in `out`, so its path's storage serves again. Old values stay in it too,
// so both callers must set each field.
Entry& entry_slot(Item& out) {
  if (auto* e = std::get_if<Entry>(&out)) return *e;
  return out.emplace<Entry>();
}

// Answers true so that callers can return it directly as "an item is ready".
bool emit_io(Item& out, const std::string& path, int err) {
  out.emplace<WalkError>(WalkError{path, err, std::nullopt, io_error(path, err)});
  return true;
}

bool emit_loop(Item& out, const std::string& path, const std::string& ancestor) {
  Error e = Error::message(
      fmt::format("File system loop found: {} points to an ancestor {}", utf8::lossy(path), utf8::lossy(ancestor)));
  out.emplace<WalkError>(WalkError{path, 0, ancestor, std::move(e)});
  return true;
}

}  // namespace

Error io_error(std::string_view path, int err) {
  Error::Member m;
  m.type = ErrorType::Io;
  m.text = fmt::format("IO error for operation on {}: {}", utf8::lossy(path), os_error_text(err));
  m.io_kind = io_kind_from_errno(err);
  m.os_code = err;
  return Error::from_member(std::move(m));
}

Walker::Walker(std::string root, WalkOptions options) : root_(std::move(root)), opts_(options), buf_() {}

bool Walker::next(Item& out) {
  for (;;) {
    if (state_ == State::Done) return false;
    if (state_ == State::Start) {
      if (start(out)) return true;
      continue;
    }
    // Comes before the top frame's next entry, so that a folder's contents follow right after it.
    if (pending_) {
      if (enter_pending(out)) return true;
      continue;
    }
    if (active_ == 0) {
      state_ = State::Done;
      return false;
    }
    Frame& f = frames_[active_ - 1];
    if (f.next == f.listing.entries.size()) {
      handles_.leave(active_ - 1);
      --active_;
      continue;
    }
    const std::size_t index = f.next++;
    const dir::Entry& de = f.listing.entries[index];
    // frames_[0] lists the root's entries, so an entry of the top frame lies at depth active_: 1
    // for those directly in the root.
    const std::size_t depth = active_;
    const EntryType type = type_from_dirent(de.type);
    // With max_depth 2, a folder at depth 1 is marked for entering and one at depth 2 is only
    // yielded.
    if (type == EntryType::Dir && (!opts_.max_depth || depth < *opts_.max_depth)) {
      pending_ = true;
      pending_index_ = index;
    }
    // Must stay after the marking: with min_depth 2, a folder at depth 1 is passed over here, yet
    // entered on the next turn of the loop.
    if (depth < opts_.min_depth) continue;

    Entry& e = entry_slot(out);
    e.path.assign(f.path);
    append_name(e.path, de.name);
    e.name_size = de.name.size();
    e.name_offset = e.path.size() - e.name_size;
    e.depth = depth;
    e.type = type;
    e.followed_link = false;
    e.has_stat = de.has_stat;
    if (de.has_stat) {
      e.st = de.st;
    } else {
      e.st = {};
    }
    e.stat_errno = de.stat_errno;
    return true;
  }
}

// False means only that min_depth hides the root; `next` then goes on and enters it if it is
// pending.
bool Walker::start(Item& out) {
  state_ = State::Running;
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0) {
    state_ = State::Done;
    return emit_io(out, root_, errno);
  }
  if (S_ISLNK(st.st_mode) && opts_.follow_root_link) {
    // Only a root may be followed, and only into a folder; any other link
    // root is yielded as the link it is.
    struct stat target;
    if (::stat(root_.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      st = target;
      root_follow_ = true;
    }
  }
  root_st_ = st;
  const EntryType type = type_from_mode(st.st_mode);
  if (type == EntryType::Dir && (!opts_.max_depth || *opts_.max_depth > 0)) {
    pending_ = true;
    pending_root_ = true;
  }
  if (opts_.min_depth > 0) return false;

  Entry& e = entry_slot(out);
  e.path.assign(root_);
  const auto name = pathx::file_name(e.path);
  // The name is a view into e.path, so the pointer difference is its offset.
  e.name_offset = name ? static_cast<std::size_t>(name->data() - e.path.data()) : e.path.size();
  e.name_size = name ? name->size() : 0;
  e.depth = 0;
  e.type = type;
  e.followed_link = root_follow_;
  e.has_stat = true;
  e.st = st;
  e.stat_errno = 0;
  return true;
}

// Searches from the outermost folder inwards. The folder being entered cannot match itself, as
// active_ grows only after its listing is read.
const std::string* Walker::loop_ancestor(Identity identity) const {
  for (const auto& [above, path] : opts_.ancestors_above) {
    if (above == identity) return &path;
  }
  for (std::size_t i = 0; i < active_; ++i) {
    if (frames_[i].identity == identity) return &frames_[i].path;
  }
  return nullptr;
}

// Opens and reads the pending folder and makes it the top frame. Returns
// true with an error item in `out` when it cannot be entered.
bool Walker::enter_pending(Item& out) {
  // Both marks are cleared before anything can fail, so a folder that cannot be entered is not
  // tried again.
  pending_ = false;
  const bool is_root = pending_root_;
  pending_root_ = false;

  if (frames_.size() == active_) frames_.emplace_back();
  Frame& f = frames_[active_];
  // Only references taken after the emplace above are safe.
  const Frame* parent = is_root ? nullptr : &frames_[active_ - 1];
  const dir::Entry* de = is_root ? nullptr : &parent->listing.entries[pending_index_];

  bool known = true;
  Identity identity = Identity::of(root_st_);
  if (is_root) {
    f.path.assign(root_);
  } else {
    f.path.assign(parent->path);
    append_name(f.path, de->name);
    // Without a stat, the identity taken from de->st means nothing; it is replaced from the open
    // handle below.
    known = de->has_stat;
    identity = Identity::of(de->st);
  }
  if (known) {
    if (const std::string* a = loop_ancestor(identity)) return emit_loop(out, f.path, *a);
  }

  const std::size_t name_at = is_root ? 0 : f.path.size() - de->name.size();
  // Stays Yes for deeper folders once the root was followed, but PathStack::open looks at it at
  // depth 0 only.
  const dir::Follow follow = root_follow_ ? dir::Follow::Yes : dir::Follow::No;
  Result<dir::Handle> opened = handles_.open(active_, f.path, name_at, follow);
  if (!opened.ok()) return emit_io(out, f.path, opened.error().top().os_code);
  dir::Handle h = std::move(opened).value();

  if (!known) {
    // d_ino of a mount point is not the mounted root's inode: ask the folder itself.
    struct stat st;
    if (::fstat(h.fd(), &st) != 0) return emit_io(out, f.path, errno);
    identity = Identity::of(st);
    if (const std::string* a = loop_ancestor(identity)) return emit_loop(out, f.path, *a);
  }

  const auto mode = opts_.stat_entries ? dir::StatMode::All : dir::StatMode::UnknownOnly;
  // On failure active_ has not grown, so this frame is not part of the way down and the next
  // folder entered here reuses it.
  if (auto r = dir::read_listing(h.fd(), f.listing, buf_, mode); !r.ok()) {
    return emit_io(out, f.path, r.error().top().os_code);
  }
  f.next = 0;
  f.identity = identity;
  // Needs active_ before it grows: the root's handle goes to slot 0, beside frames_[0].
  handles_.keep(active_, std::move(h), f.path.size());
  ++active_;
  return false;
}

}  // namespace orlo::fs::walk
