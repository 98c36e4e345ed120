#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "types/scan.h"
#include "util/result.h"

namespace orlo::scan {

// Every entry below the analysis root `root` (absolute; a link to a folder is
// walked), the root itself left out, in walk order: depth first, each
// folder's entries in the order the file system lists them. Links are listed
// as links and never entered; folders named ".git", "target", "pnpm-store" or
// "node_modules" are listed with `skipped` set and not entered.
//
// An entry's `path` is its canonical path: the resolved folder joined with
// its name, or, for a link, the link's resolved target (the link's own path
// when that cannot be resolved). An entry gives no record when that path is
// excluded (an excluded folder is not entered either), when its status
// cannot be read, or when that path is not valid UTF-8 (the analysis records
// could not carry it); folders that cannot be listed give nothing and the
// walk goes on. So a root whose resolved path is not UTF-8 lists nothing.
//
// The only error: an exclude pattern that does not compile, before anything
// is walked ("invalid exclude pattern: {}"). No cancel test, no time limit.
// Reads the file system only; safe on any thread.
Result<std::vector<types::scan::ScanEntry>> scan_root_entries_internal(std::string_view root,
                                                                       const std::vector<std::string>& excluded_paths,
                                                                       const std::vector<std::string>& patterns);

}  // namespace orlo::scan
