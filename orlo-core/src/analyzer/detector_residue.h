#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "scan/control.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "types/scan.h"
#include "util/result.h"

namespace orlo::analyzer::detector {

// The leftover detector of an `AppResidue` rule. Collects the installed
// names (bundles "X.app" under the rule's `app_dirs`, nested ones included,
// down to `max_depth`, the effective limit), then proposes each folder under
// its `library_dirs`, down to the same limit, whose name looks like an
// application identifier or auxiliary bundle ("com.x.y", "Sync.helper") and
// holds no installed name, ignoring case. Folders that `excludes` matches
// are pruned in the library walk only. Links below a library folder are
// never proposed or entered; a library folder given as a link is walked.
// Candidates are `Detected`, each path once, in walk order, library folders
// in their given order.
//
// When not one application folder could be listed (an empty one counts; with
// a depth limit of 0 none is ever listed) nothing is proposed: there is then
// no telling a leftover from a folder of an installed application.
//
// File system problems are never errors; the only error is the cancel
// check's, returned unchanged. A rule of another kind gives no candidates.
// Runs on the calling thread.
Result<std::vector<types::candidate::Candidate>> detect_app_residue(const types::rule::Rule& rule,
                                                                    const types::scan::ScanContext& context,
                                                                    std::size_t max_depth,
                                                                    const scan::exclude::ScanExcludes& excludes,
                                                                    const scan::CancelCheck& cancel_check);

}  // namespace orlo::analyzer::detector
