#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "fs/dir.h"
#include "util/result.h"

// The open folder handles along one walk's way down from its start, shared by
// the walker and the named-folder recursion.
//
// Folders of the first kKeptHandles levels keep their handle while their
// contents are walked, so a subfolder opens by its name relative to its
// parent, O_NOFOLLOW: a folder swapped for a link is not followed. Deeper
// folders are closed once read, and their subfolders open by the path below
// the deepest kept one (only its last component so protected). So at most
// kKeptHandles + 1 handles are open at once, whatever the depth.
//
// Belongs to the walk that uses it; the depths it is given are that walk's
// current way down (a folder is opened only below folders still kept here).
namespace orlo::fs {

class PathStack {
 public:
  static constexpr std::size_t kKeptHandles = 8;

  // Opens the folder at `depth` whose path is `path`: the start (depth 0) by
  // its path, following a final link as `follow` says; a deeper one by the
  // text of `path` from `name_at` (its name there) relative to its parent
  // while that is kept, else by the text below the deepest kept folder.
  Result<dir::Handle> open(std::size_t depth, const std::string& path, std::size_t name_at, dir::Follow follow) const;

  // The folder at `depth`, whose path is `path_len` bytes long, was read:
  // its handle is kept when the budget allows, else closed.
  void keep(std::size_t depth, dir::Handle handle, std::size_t path_len);

  // The walk is done with the folder at `depth`: its handle closes.
  void leave(std::size_t depth);

 private:
  std::array<dir::Handle, kKeptHandles> handles_;
  // The length of the path of the folder at depth kKeptHandles - 1.
  std::size_t deepest_len_ = 0;
};

}  // namespace orlo::fs
