#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/steps.h"
#include "util/result.h"

// Moving, copying and removing trees of user data. Nothing here follows a
// symbolic link below the path it is given; every change is announced
// through the given steps first and every fsync goes through them. Failures
// of the operating system are I/O errors carrying the errno at the top of
// the chain.
//
// Roots. With steps.roots set, a path is acted on through its folder, opened
// from the longest root that holds it by text (the root itself as the system
// resolves it), then one component at a time, never through a link. A path
// below none of the roots, or whose folder is reached through a link or a
// ".." (also one that becomes a link while it runs), fails with ELOOP
// (leaves_roots) and nothing changes; another program that swaps a folder
// on the way for a link cannot redirect a rename, copy or removal out of
// the roots.
namespace orlo::fs::moves {

// True for the failure of a path that leaves steps.roots.
bool leaves_roots(const Error& e);

// Renames `from` to `to` only if nothing exists at `to` (EEXIST otherwise);
// EXDEV when they lie on different file systems. Where the file system cannot
// refuse to replace (EINVAL from renameat2), an lstat of `to` decides before a
// plain rename; that fallback is exclusive only against this process.
Result<void> rename_noreplace(const steps::Steps& steps, const std::string& from, const std::string& to);

// fsync of a folder. A folder this user may not open for reading cannot be
// synced and is passed over; a failing fsync is an error.
Result<void> sync_dir(const steps::Steps& steps, const std::string& path);
// sync_dir of the folder holding `path`.
Result<void> sync_parent(const steps::Steps& steps, const std::string& path);
// fsync of each of `folders` and `files` (regular files of our own), many in
// flight at once: a journaling file system folds the syncs in flight into a
// commit or two, and none of them waits for what other programs left dirty,
// as a sync of the whole file system would. Announced as one step, Op::SyncEach
// (a: `anchor`, b: the paths, one a line). A path that is gone, or a folder
// this user may not open for reading, is passed over, as by sync_dir; the
// first failing fsync is the error.
Result<void> sync_each(const steps::Steps& steps, std::string_view anchor, const std::vector<std::string>& folders,
                       const std::vector<std::string>& files);
// A path whose sync failed, and how ("sync of {path}" over the OS error).
struct SyncFailure {
  std::string path;
  Error error;
};
// sync_each that syncs every other path when one fails, and answers each
// path that failed (none: all durable), so that a batch can tell whose
// change it was.
std::vector<SyncFailure> sync_each_apart(const steps::Steps& steps, std::string_view anchor,
                                         const std::vector<std::string>& folders,
                                         const std::vector<std::string>& files);
// Whether the file system holding `path` is one whose fsyncs make a batch's
// changes durable (or what steps.fs_barrier says): true for the local file
// systems known to; false for the others, a failed statfs included. On FUSE
// an fsync may reach no server, ecryptfs and network file systems keep their
// own order of writes; the single operation, syncing as it goes, is taken there.
bool syncs_are_barriers(const steps::Steps& steps, const std::string& path);

// Creates one folder (EEXIST if anything is there) with exactly `mode`, then
// syncs its parent.
Result<void> make_dir(const steps::Steps& steps, const std::string& path, mode_t mode);
// The same without the sync: for a caller whose next barrier covers it.
Result<void> make_dir_unsynced(const steps::Steps& steps, const std::string& path, mode_t mode);
// Creates the missing folders of `path` with `mode` less the umask, syncing
// the parent of each one created. An existing folder (or a link to one) is fine.
Result<void> make_dirs(const steps::Steps& steps, const std::string& path, mode_t mode = 0777);

// chmod of a folder that is not a link (a link at `path` fails with ENOTDIR).
Result<void> set_mode(const steps::Steps& steps, const std::string& path, mode_t mode);

// Apparent size of a tree as an lstat walk sees it: the lengths and the number
// of its regular files (links, FIFOs and the like count as nothing).
struct TreeSize {
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  friend bool operator==(const TreeSize&, const TreeSize&) = default;
};

// Refuses a tree that cannot be moved whole: one holding a mount point (an
// entry on another device than the root, or a mount point of the process's
// mount table at or below it: a bind mount of the same file system), a
// socket or a device node. A folder
// that cannot be read fails too (what it holds is unknown). Links are not
// followed. The same walk measures the tree, which it answers.
Result<TreeSize> check_movable(const std::string& root);

// Copies `from` to `to` (which must not exist) without following links: links
// are recreated as links, FIFOs with mkfifo (never opened), regular files with
// their content, mode and times, folders filled first and then given their
// mode and times. A regular file is written where it holds data only, so its
// holes stay holes (a file system that cannot tell them gets a full copy);
// names of one file inside the tree become names of one copy (a name shared
// with a file outside the tree gets a copy of its own). Every file and folder
// written is fsynced, and so is the folder holding `to`. A socket, device
// node, entry on another device or folder on another mount (a bind mount)
// fails the copy; what was copied so far stays for the caller to remove.
Result<void> copy_tree(const steps::Steps& steps, const std::string& from, const std::string& to);

// Puts back into the tree at `path` what the tree at `copy` holds and `path`
// lacks, by name, for a tree that lost part of itself to a removal cut short
// and whose whole copy is at `copy`: each missing entry is copied as
// copy_tree copies, and each folder of both gets the copy's mode (and, where
// something was put back into it, its times) once it is filled. What `path`
// holds stays as it is. Nothing at `path`: the whole copy is made there.
Result<void> copy_missing(const steps::Steps& steps, const std::string& copy, const std::string& path);

// True when the trees at `a` and `b` hold the same: the same names, each of
// the same type and mode, regular files of the same size and modification
// time, links with the same target, folders with the same modification time
// (a file made and removed again meanwhile still shows there). Access times,
// owners and identities are not compared; a modification time kept only to
// the second on one side matches on the second. Links are not followed.
Result<bool> same_tree(const std::string& a, const std::string& b);

// Removes `path` and everything below it without following links and without
// crossing into another file system or another mount, a bind mount of the
// same file system too (EXDEV; `path` itself a mount point included); folders the owner may not write,
// read or enter get those bits first. A missing `path` is no error.
Result<void> remove_tree(const steps::Steps& steps, const std::string& path);

// remove_tree of only what the tree at `copy` holds a copy of: the same name
// of the same type, a regular file of the same size, a link with the same
// target. Anything else below `path` was written after the copy was made and
// stays, with the folders holding it (in their own modes). True when nothing
// is left at `path`.
Result<bool> remove_copied(const steps::Steps& steps, const std::string& path, const std::string& copy);

}  // namespace orlo::fs::moves
