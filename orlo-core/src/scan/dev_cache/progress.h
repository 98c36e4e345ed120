#pragma once

#include <functional>

#include "scan/dev_cache/types.h"

namespace orlo::scan::dev_cache {

// Receives the scan's progress records. The sizing workers call it from
// several threads at once, so it must be safe for concurrent calls; the scan
// relies on nothing it does.
using ProgressCallback = std::function<void(DevelopmentCacheScanProgress)>;

// Answers true once the scan must stop (a cancel, or the time limit, see
// scan::is_cancelled_or_timed_out) and keeps answering true afterwards.
// Called from several threads at once.
using CancelTest = std::function<bool()>;

}  // namespace orlo::scan::dev_cache
