#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyzer/detector.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "util/result.h"

// The duplicate-files detector: every regular file whose content equals an
// earlier one's, narrowed by size, then the hash of the first block, then the
// files of a group read side by side and compared block by block.
namespace orlo::analyzer::detector {

// One regular file as the walk saw it. `dev` and `ino` come from the walk's
// own stat: they tell paths of one file apart from copies, and a file is read
// only while its path still leads to that file.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The files of a group are read side by side in blocks of this size, at most
// this many open at once (the walker's budget of handles) per reading task.
inline constexpr std::size_t kSideBySideBlock = 64 * 1024;
inline constexpr std::size_t kOpenFilesPerRead = 10;
// In parallel, a batch of files holding more than this many bytes is read in
// ranges of blocks by separate tasks, so that one large group does not read
// on alone after the rest; each range opens the batch's files again.
inline constexpr std::uint64_t kSideBySideRangeBytes = 32 * 1024 * 1024;
// The first blocks of a size group are hashed in tasks of this many files.
inline constexpr std::size_t kFirstBlocksPerTask = 128;

// Files by size, each list in the order added.
using FileSizeGroups = std::unordered_map<std::uint64_t, std::vector<FileEntry>>;

// One root: every regular file (walked without following links below the
// root, down to `max_depth`, pruned by the rule's `exclude` and `excludes`) of
// at least `min_size_bytes`; our own folders are not entered. A root that is
// missing or no folder gives nothing. Only the cancel check fails it.
Result<FileSizeGroups> collect_file_entries_by_size(const std::string& root, std::uint64_t min_size_bytes,
                                                    const std::vector<std::string>& exclude, std::size_t max_depth,
                                                    const scan::exclude::ScanExcludes& excludes,
                                                    const scan::CancelCheck& cancel_check,
                                                    const fs::OwnFolders& own_folders = fs::OwnFolders());

// Appends each of one root's lists to the end of the overall list of its size.
void merge_file_size_group(FileSizeGroups& all, FileSizeGroups&& root_groups);

// Keeps each file once: a path already kept (by components) and a later path
// of a file already kept (same device and inode: hard links, overlapping
// roots, bind mounts) are dropped. Then drops the groups of fewer than two.
void retain_possible_duplicate_file_size_groups(FileSizeGroups& groups);

// The whole detection over `roots` (already expanded). With `parallel` the
// walks, the first blocks of the size groups and the reading of each group
// (in batches of at most ten open files, a batch of more than `range_bytes`
// in ranges of blocks) run as tasks on the current arena.
// Every file of a group is read once beyond its first block. Candidates are
// `Detected` with "original_path" and "duplicate_size", in the same order
// whatever the mode.
// Only the cancel check fails it; a file that cannot be read, is no longer
// the walked regular file, or changes size while read is left out.
Result<std::vector<types::candidate::Candidate>> detect_duplicates(
    const types::rule::Rule& rule, const types::rule::Duplicates& kind, const std::vector<std::string>& roots,
    std::size_t max_depth, bool parallel, const scan::exclude::ScanExcludes& excludes,
    const scan::CancelCheck& cancel_check, const fs::OwnFolders& own_folders = fs::OwnFolders(),
    std::uint64_t range_bytes = kSideBySideRangeBytes);

}  // namespace orlo::analyzer::detector
