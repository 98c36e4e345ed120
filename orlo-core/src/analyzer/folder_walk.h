#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/detector.h"
#include "fs/dir.h"
#include "fs/path_stack.h"
#include "util/result.h"

// The folder recursion shared by the named-folder search and its traversal
// cache (the walker's error items do not fit them: here a failure ends the
// walk with the OS error unchanged). Only folders are entered, depth first,
// each folder's entries in listing order. It keeps its own stack instead of
// recursing, so a deep tree cannot exhaust a worker's stack.
//
// The handles along the way down are kept as fs::PathStack says (the walker's
// budget): a folder swapped for a link is not followed, and at most
// PathStack::kKeptHandles + 1 descriptors are open per walk.
//
// A folder that vanished between its listing and its opening (ENOENT, or
// ENOTDIR when it was replaced by a file or a link) is passed over, and so is
// an entry that vanished before its type could be read.
namespace orlo::analyzer::detector::folder_walk {

// Where the walk stands. `path` is the start text joined with the names
// below it; `name_at[i]` is the offset in `path` of the name of the folder at
// depth i + 1 on the way down (so it has `depth` elements).
struct Position {
  const std::string& path;
  std::size_t depth;  // 0 at the start folder
  std::span<const std::size_t> name_at;
};

inline bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// Step: a class with
//   using State = ...;  (default-constructible; carried per folder)
//   Result<bool> enter(const Position& at, State& state);
//     on entry to a folder, after the cancel check: true to list it;
//   bool admit(const Position& parent, const State& parent_state, std::string_view name, State& child);
//     for each directory entry of a listed folder: true to enter it with `child`.
template <class Step>
class Walk {
 public:
  using State = typename Step::State;

  Walk(Step& step, const scan::CancelCheck& cancel_check) : step_(step), cancel_(cancel_check) {}

  // Walks the folder `start` (opened following a final link) with `state`.
  Result<void> run(const std::string& start, State state) {
    path_ = start;
    active_ = 0;
    name_at_.clear();
    scratch_ = std::move(state);
    ORLO_CHECK(enter());
    while (active_ > 0) {
      const std::size_t top = active_ - 1;
      if (frames_[top].next == frames_[top].listing.entries.size()) {
        handles_.leave(top);
        --active_;
        continue;
      }
      const fs::dir::Entry& e = frames_[top].listing.entries[frames_[top].next++];
      ORLO_CHECK(cancel_());
      if (e.type == DT_UNKNOWN) {
        // The listing had no type and its stat failed.
        if (vanished(e.stat_errno)) continue;
        return Error::os(e.stat_errno != 0 ? e.stat_errno : EIO);
      }
      if (e.type != DT_DIR) continue;
      path_.resize(frames_[top].path_len);
      name_at_.resize(top);
      const Position parent{path_, top, name_at_};
      if (!step_.admit(parent, frames_[top].state, e.name, scratch_)) continue;
      if (!path_.empty() && path_.back() != '/') path_ += '/';
      name_at_.push_back(path_.size());
      path_.append(e.name);
      // `e` is not used past this point: entering may move the frames.
      ORLO_CHECK(enter());
    }
    return ok();
  }

 private:
  struct Frame {
    State state{};
    fs::dir::Listing listing;
    std::size_t next = 0;
    std::size_t path_len = 0;
  };

  // Tests the folder at path_ (depth active_, state in scratch_) and, when
  // the step asks for it, lists it and makes it the top frame.
  Result<void> enter() {
    ORLO_CHECK(cancel_());
    const std::size_t depth = active_;
    const Position at{path_, depth, name_at_};
    ORLO_TRY(const bool list, step_.enter(at, scratch_));
    if (!list) return ok();

    Result<fs::dir::Handle> opened =
        handles_.open(depth, path_, depth == 0 ? 0 : name_at_.back(), fs::dir::Follow::Yes);
    if (!opened.ok()) {
      if (vanished(opened.error().top().os_code)) return ok();
      return std::move(opened).error();
    }
    fs::dir::Handle handle = std::move(opened).value();
    if (frames_.size() == depth) frames_.emplace_back();
    Frame& f = frames_[depth];
    if (auto r = fs::dir::read_listing(handle.fd(), f.listing, buf_, fs::dir::StatMode::UnknownOnly); !r.ok()) {
      if (vanished(r.error().top().os_code)) return ok();
      return std::move(r).error();
    }
    // Swapping keeps the old state's storage for the next child's use.
    std::swap(f.state, scratch_);
    f.next = 0;
    f.path_len = path_.size();
    handles_.keep(depth, std::move(handle), path_.size());
    ++active_;
    return ok();
  }

  Step& step_;
  const scan::CancelCheck& cancel_;
  std::string path_;
  std::vector<std::size_t> name_at_;
  // frames_[0..active_) is the way down from the start; later ones are kept
  // for their storage.
  std::vector<Frame> frames_;
  std::size_t active_ = 0;
  fs::PathStack handles_;
  State scratch_{};
  fs::dir::ReadBuffer buf_;
};

}  // namespace orlo::analyzer::detector::folder_walk
