#pragma once

#include <string_view>

#include "platform/environment.h"
#include "scan/dev_cache/progress.h"
#include "scan/dev_cache/types.h"
#include "util/result.h"

namespace orlo::scan::dev_cache {

// Runs one development-cache scan and blocks until it ends: the catalogue
// targets, project discovery when NodeFrontend, Rust, Go, Python, JavaJvm or
// AiTools is enabled, ordering and de-duplication, sizing (on a pool of
// exactly resolved_stat_parallelism threads made for this scan, or on this
// thread when there is one target or fewer than two workers), the merge,
// then the duration, the item order (size descending, then name bytes) and
// the summaries.
//
// `system_temp_dir` is the operating system's temporary folder (the caller's
// seam; the catalogue searches it besides options.temp_dir, empty = none).
// `cancel` is the caller's stop test (its cancel source and time limit
// folded in); once it answers true the scan ends with a report whose
// `cancelled` is true and `statistics_complete` false, holding the items of
// the targets that finished before. The scan never sets `timed_out`: the
// caller, which knows why its test answered true, rewrites the report.
// `progress` and `cancel` are called from the sizing workers at the same
// time and must be safe for that; either may be empty. The report's start
// time is read from `clocks.wall`, its duration from `clocks.steady`.
//
// Fails only when the sizing pool cannot be created (the system's error,
// without context) or when `progress` or `cancel` throws ("worker task
// failed: ..."); every problem with a path is a failure inside the report.
Result<DevelopmentCacheScanReport> scan_development_caches_with_progress(const DevelopmentCacheScanOptions& options,
                                                                         std::string_view system_temp_dir,
                                                                         const ProgressCallback& progress,
                                                                         const CancelTest& cancel,
                                                                         const platform::Clocks& clocks);

}  // namespace orlo::scan::dev_cache
