#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analyzer/detector.h"
#include "fs/walk.h"
#include "scan/exclude.h"
#include "util/result.h"

namespace orlo::analyzer::detector {

// The walk of one root shared by the stale-file and duplicate detectors:
// calls `fn(entry)` for each regular file down to `max_depth` that neither
// the rule's `exclude` nor `excludes` rules out and whose own status the walk
// read (entry.st, reused: never stat a file again). Excluded folders and our
// own folders, the root included, are pruned; links below the root are never entered; the
// walker's error items are passed over. A root that is missing or no folder
// gives nothing. Only the cancel check, called for each entry, fails it.
//
// `options` gives the walk's depth limit and how its root is taken (its
// entries are always stat'ed). A folder directly in the root for which
// `hand_over(entry)` answers true is not entered: the caller walks it.
template <class Fn, class HandOver>
Result<void> for_each_walked_file_with(const std::string& root, fs::walk::WalkOptions options,
                                       const std::vector<std::string>& exclude,
                                       const scan::exclude::ScanExcludes& excludes,
                                       const scan::CancelCheck& cancel_check, const fs::OwnFolders& own_folders,
                                       Fn&& fn, HandOver&& hand_over) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ok();
  options.stat_entries = true;
  fs::walk::Walker walker(root, std::move(options));
  fs::walk::Item item;
  while (walker.next(item)) {
    const auto* e = std::get_if<fs::walk::Entry>(&item);
    if (e == nullptr) continue;
    if (e->type == fs::walk::EntryType::Dir &&
        (own_folders.at_or_below(e->path) || is_excluded(e->path, exclude) || excludes.is_match(e->path))) {
      walker.skip_current_dir();
      continue;
    }
    ORLO_CHECK(cancel_check());
    if (e->type == fs::walk::EntryType::Dir && e->depth == 1 && hand_over(*e)) {
      walker.skip_current_dir();
      continue;
    }
    if (e->type != fs::walk::EntryType::File || !e->has_stat) continue;
    if (is_excluded(e->path, exclude) || excludes.is_match(e->path)) continue;
    fn(*e);
  }
  return ok();
}

// With the walker's own way of taking the root, down to `max_depth`.
template <class Fn>
Result<void> for_each_walked_file(const std::string& root, const std::vector<std::string>& exclude,
                                  std::size_t max_depth, const scan::exclude::ScanExcludes& excludes,
                                  const scan::CancelCheck& cancel_check, const fs::OwnFolders& own_folders, Fn&& fn) {
  fs::walk::WalkOptions options;
  options.max_depth = max_depth;
  return for_each_walked_file_with(root,
                                   std::move(options),
                                   exclude,
                                   excludes,
                                   cancel_check,
                                   own_folders,
                                   std::forward<Fn>(fn),
                                   [](const fs::walk::Entry&) { return false; });
}

}  // namespace orlo::analyzer::detector
