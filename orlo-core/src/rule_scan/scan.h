#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rule_scan/finding_builder.h"
#include "rules/registry.h"
#include "types/finding.h"
#include "types/rule.h"
#include "types/scan.h"
#include "util/result.h"

// The rule scan: every enabled rule of a registry over the scan roots of a
// context, merged into one report with its coverage figures, warnings,
// validation results and follow-up hints.
//
// Only a stop (cancel or time limit), an exclude pattern that does not
// compile or a failure to set up the scan's threads ends a scan with an
// error, and then no report exists; every other failure is a warning.
namespace orlo::scan {

// Sent once after each finished rule.
struct ScanProgress {
  std::string current_path;           // the title of the rule that just finished
  std::uint64_t scanned_bytes = 0;    // running total of the sizes kept by the rules so far
  std::uint8_t progress_percent = 0;  // 1 to 95; the scan never says 100 itself

  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// Called from the scan's workers, possibly several at once: must be
// thread-safe. Records of different rules may arrive in any order.
using ProgressCallback = std::function<void(const ScanProgress&)>;

// The result of one rule.
struct RuleScanOutcome {
  std::vector<types::finding::Finding> findings;  // in candidate order, each path once
  std::vector<std::string> warnings;
  std::size_t index = 0;  // position in the registry's full list, disabled rules counted

  friend bool operator==(const RuleScanOutcome&, const RuleScanOutcome&) = default;
};

// The counters all rules of one scan add to, and where the records go.
struct ProgressState {
  std::atomic<std::uint64_t>& finished_rules;
  std::atomic<std::uint64_t>& scanned_bytes;
  const ProgressCallback& progress;
  std::size_t enabled_rules = 0;
};

// The scan. With `parallel` set and a context parallelism above 1, it runs on
// a TBB arena of exactly `parallelism` threads made for this scan (the calling
// thread is one of them; rules, each rule's candidates and the detectors'
// roots all share it); otherwise everything runs in order on the calling
// thread. `progress` and `cancel` may be called from several threads at once.
// `clocks` time the scan: its time limit, its scan time, the age of projects.
// Errors: a stop ("scan cancelled", "scan timed out after {}"), "invalid
// exclude pattern: {}", or the failure of a scan thread ("worker task
// failed: {}").
Result<types::scan::ScanReport> scan_report_with_progress_and_cancel_and_mode(
    const rules::RuleRegistry& registry, const types::scan::ScanContext& context, bool parallel,
    const ProgressCallback& progress, const CancelCallback& cancel, const platform::Clocks& clocks);

// The same with parallel mode requested, no progress and no cancel.
Result<types::scan::ScanReport> scan_report(const rules::RuleRegistry& registry,
                                            const types::scan::ScanContext& context, const platform::Clocks& clocks);

// The scan body on the current thread (and, with `parallel`, the current TBB
// arena).
Result<types::scan::ScanReport> scan_report_impl(const rules::RuleRegistry& registry,
                                                 const types::scan::ScanContext& context, bool parallel,
                                                 const ProgressCallback& progress, const CancelCallback& cancel,
                                                 const platform::Clocks& clocks);

// One rule: its candidates, each built into a finding (a path kept once per
// rule), its warnings, and one progress record when done (also after its
// detection failed). Errors: a stop only.
Result<RuleScanOutcome> scan_rule_with_progress(std::size_t index, const types::rule::Rule& rule,
                                                const ScanInputs& inputs, const ProgressState& state);

}  // namespace orlo::scan
