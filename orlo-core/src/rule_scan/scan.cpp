/*
 * Runs the rules of a registry over the scan roots and merges what they find into one sorted,
 * validated report. A public entry picks serial mode or a TBB arena, then the scan body records
 * root coverage, builds one shared walk for the rules that can use it and runs one task per
 * enabled rule. Each rule task detects candidates, measures them through nested tasks and sends a
 * progress record. Rule tasks share read-only inputs and two atomic counters, while each result
 * stays in its own slot until all are done. Merging is then serial and in registry order, so which
 * finding wins a path does not depend on thread timing.
 */
#include "rule_scan/scan.h"

#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>
#include <variant>

#include "analyzer/analyze.h"
#include "analyzer/detector.h"
#include "analyzer/per_root.h"
#include "analyzer/traversal_cache.h"
#include "scan/classify.h"
#include "scan/path.h"
#include "util/pathx.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace orlo::scan {

namespace {

using types::finding::Finding;
using types::rule::Rule;
using types::scan::ScanFilesystemMeta;
using types::scan::ScanReport;
using types::scan::ScanRootCoverage;

// work(i, task inputs) for every i < n, the results in index order. In
// parallel mode one task per item on the current arena, and once one fails
// the others stop at their next check (run_per_root's stand-in stop, never
// the result). The first error is the result. An exception a task lets
// escape becomes that task's error.
template <class T, class Work>
Result<std::vector<T>> run_indexed(std::size_t n, const ScanInputs& inputs, Work&& work) {
  return analyzer::detector::run_per_root<T>(
      n, inputs.parallel, inputs.cancel_check, [&](std::size_t i, const CancelCheck& check) -> Result<T> {
        // Each task gets its own copy because only the stop test differs. The nested loops a rule
        // starts take their test from this copy, so a failure in one rule also stops the candidate
        // work of the others.
        ScanInputs task = inputs;
        task.cancel_check = check;
        try {
          return work(i, task);
        } catch (...) {
          return pool::task_error(std::current_exception());
        }
      });
}

// Leaves out every finding that lies at or under a reclaimable finding of
// another path: releasing that one moves it along, so offering it too would
// count its bytes twice and release it twice (a package's dist inside a
// project's node_modules). What lies inside a finding that is only shown
// stays, as the only way to release it. Order kept.
void drop_held_findings(std::vector<Finding>& findings) {
  // Sorts indices instead of the findings, so the survivors can be written back in their first
  // order. Findings without a path are left out of the sort and so can never be held.
  std::vector<std::size_t> order;
  order.reserve(findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (findings[i].path) order.push_back(i);
  }
  // By components a folder sorts right before everything under it.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pathx::compare(*findings[a].path, *findings[b].path) < 0;
  });
  // Indexed by position in findings, not by position in the sorted order.
  std::vector<bool> held(findings.size(), false);
  // The reclaimable finding whose subtree the loop is passing through. One is enough: a folder
  // sorts directly before its contents, so once a path falls outside the cover, no later path
  // falls inside it.
  std::optional<std::size_t> cover;
  for (const std::size_t i : order) {
    // With /a/node_modules reclaimable, /a/node_modules/p/dist is held and the cover stays the
    // outer folder, so deeper paths are still tested against the widest one. An equal path would
    // be held too, which is why the caller removes duplicate paths first.
    if (cover && pathx::starts_with(*findings[i].path, *findings[*cover].path)) {
      held[i] = true;
      continue;
    }
    // A finding that is only shown leaves the cover as it was, so reclaimable findings below it
    // survive and can become covers themselves.
    if (findings[i].reclaimable) cover = i;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (held[i]) continue;
    // Survivors slide down over dropped slots. The test avoids moving an element onto itself, and
    // the moved-from tail is cut off by the resize.
    if (kept != i) findings[kept] = std::move(findings[i]);
    ++kept;
  }
  findings.resize(kept);
}

// Share of finished rules scaled to 1 to 95, rounded down: 3 of 7 gives 285 / 7 = 40, and 1 of 200
// gives 0, which is raised to 1.
std::uint8_t progress_percent(std::uint64_t finished, std::size_t enabled) {
  if (enabled == 0) return 1;
  const std::uint64_t p = std::min<std::uint64_t>(95, finished * 95 / enabled);
  return static_cast<std::uint8_t>(std::max<std::uint64_t>(1, p));
}

// Coverage is taken once, before any rule runs, and keeps the order and duplicates of the
// configured roots so that validation can report them.
ScanFilesystemMeta root_coverage(const std::vector<std::string>& roots, std::uint64_t scanned_at) {
  std::vector<ScanRootCoverage> out;
  out.reserve(roots.size());
  for (const std::string& root : roots) {
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder. Any failure, not just a
    // missing path, is recorded as not existing.
    const bool exists = ::stat(root.c_str(), &st) == 0;
    // The status is read only after a successful stat; the order of the two conditions guarantees
    // that.
    out.push_back(ScanRootCoverage{utf8::lossy(root), exists, exists && S_ISDIR(st.st_mode)});
  }
  return ScanFilesystemMeta::from_roots(scanned_at, std::move(out));
}

// Selects the rules handed to the shared traversal cache, by the kind of their detection and not
// by name. The scan builds no cache when this holds for no active rule.
bool is_recursive(const Rule& rule) {
  return std::holds_alternative<types::rule::NamedEntries>(rule.detect) ||
         std::holds_alternative<types::rule::ProjectDirectories>(rule.detect);
}

// Collects every failure instead of stopping at the first, and never ends the scan. A missing root
// is not a failure in itself: with one existing folder and one missing path the report still
// passes, and the missing one shows up in the follow-up hints.
types::scan::ScanValidation validate(const ScanReport& report) {
  types::scan::ScanValidation v;
  const ScanFilesystemMeta& fs = report.filesystem;
  if (fs.directory_root_count == 0) v.failures.emplace_back("at least one scan root directory must exist");
  std::unordered_set<std::string> roots;
  for (const ScanRootCoverage& r : fs.roots) {
    if (!roots.insert(r.path).second) v.failures.push_back(fmt::format("duplicate scan root: {}", r.path));
    if (!pathx::is_absolute(r.path)) v.failures.push_back(fmt::format("scan root must be absolute: {}", r.path));
    if (r.exists && !r.is_dir) v.failures.push_back(fmt::format("scan root exists but is not a directory: {}", r.path));
  }
  std::unordered_set<std::string> ids;
  for (const Finding& f : report.findings) {
    if (!ids.insert(f.id).second) v.failures.push_back(fmt::format("duplicate finding id: {}", f.id));
    if (f.path && !pathx::is_absolute(*f.path)) {
      v.failures.push_back(fmt::format("finding path must be absolute: {}", *f.path));
    }
  }
  v.passed = v.failures.empty();
  return v;
}

// Reads the validation result, the findings and the coverage, so all three must be final before
// this is called.
std::vector<std::string> follow_up(const ScanReport& report) {
  std::vector<std::string> out;
  const ScanFilesystemMeta& fs = report.filesystem;
  if (!report.validation.passed) out.emplace_back("resolve scan validation failures before reclaim");
  if (report.findings.empty()) out.emplace_back("add at least one existing project root and rerun scan");
  if (fs.missing_root_count > 0) {
    out.push_back(
        fmt::format("{} scan roots are missing; remove missing paths to speed up future scans", fs.missing_root_count));
  }
  if (fs.directory_coverage_percent < 100) {
    out.push_back(fmt::format("directory root coverage is {}%; keep only existing directories in scan roots",
                              static_cast<unsigned>(fs.directory_coverage_percent)));
  }
  // Dangerous findings only: a display-only finding is not cleanable either,
  // but needs no manual review.
  const bool dangerous = std::any_of(report.findings.begin(), report.findings.end(), [](const Finding& f) {
    return f.risk == types::risk::RiskLevel::Dangerous;
  });
  if (dangerous) out.emplace_back("review dangerous findings manually before cleanup");
  // The go-ahead hint appears only when no other hint applies.
  if (out.empty()) out.emplace_back("run reclaim --preview and confirm selected findings");
  return out;
}

}  // namespace

Result<RuleScanOutcome> scan_rule_with_progress(std::size_t index, const Rule& rule, const ScanInputs& inputs,
                                                const ProgressState& state) {
  ORLO_CHECK(inputs.check());
  RuleScanOutcome out;
  out.index = index;
  // Stays 0 when detection fails, so such a rule still counts as finished but adds no bytes.
  std::uint64_t kept_bytes = 0;

  auto detected = analyzer::detector::detect_with_mode_and_cache(
      rule, inputs.context, inputs.parallel, inputs.excludes, inputs.cancel_check, inputs.clocks, inputs.cache);
  if (!detected.ok()) {
    const Error& e = detected.error();
    // The stop test comes first: a stop must end the whole scan and must not be turned into a
    // warning for this rule.
    if (is_scan_control_error(e)) return e;
    if (is_permission_denied_error(e)) {
      out.warnings.push_back(fmt::format("permission denied while evaluating rule {}: {}", rule.id, e.message()));
    } else if (!is_ignorable_scan_error(e)) {
      // An ignorable error leaves neither a warning nor a finding.
      out.warnings.push_back(fmt::format("rule {} failed during scan: {}", rule.id, e.message()));
    }
  } else {
    ORLO_CHECK(inputs.check());
    const std::vector<types::candidate::Candidate>& candidates = detected.value();
    // The tasks borrow the candidates from the detection result, which therefore has to stay alive
    // until they have all returned.
    ORLO_TRY(auto outcomes,
             run_indexed<std::optional<CandidateFindingOutcome>>(
                 candidates.size(), inputs, [&](std::size_t i, const ScanInputs& task) {
                   return build_candidate_finding_outcome(i, candidates[i], rule, task);
                 }));
    // Two candidates of one rule can share a path text (names that differ
    // only in bytes that are not UTF-8): the first keeps it.
    std::unordered_set<std::string> seen;
    for (std::optional<CandidateFindingOutcome>& o : outcomes) {
      if (!o) continue;
      ORLO_CHECK(inputs.check());
      // Taken before the path test, so a warning is kept even when its path text was already seen.
      if (o->warning) out.warnings.push_back(std::move(*o->warning));
      // The insert runs first, so an outcome with only a warning also claims its path text.
      if (!seen.insert(o->path_text).second || !o->finding) continue;
      kept_bytes += o->finding->size_bytes;
      out.findings.push_back(std::move(*o->finding));
    }
  }

  // fetch_add returns the old value, so the rule's own share is added again: 100 before and 40
  // kept gives 140. This total is taken before paths shared between rules and held findings are
  // dropped, so it can exceed the sum of the sizes in the report.
  const std::uint64_t bytes = state.scanned_bytes.fetch_add(kept_bytes) + kept_bytes;
  const std::uint64_t finished = state.finished_rules.fetch_add(1) + 1;
  if (state.progress) state.progress(ScanProgress{rule.title, bytes, progress_percent(finished, state.enabled_rules)});
  return out;
}

Result<ScanReport> scan_report_impl(const rules::RuleRegistry& registry, const types::scan::ScanContext& context,
                                    bool parallel, const ProgressCallback& progress, const CancelCallback& cancel,
                                    const platform::Clocks& clocks) {
  const auto started = clocks.steady();
  const CancelCheck check = control_check(cancel, started, context.timeout, clocks.steady);
  // A scan that is already cancelled ends here, before any root is touched.
  ORLO_CHECK(check());
  ORLO_TRY(const exclude::ScanExcludes excludes,
           exclude::ScanExcludes::from_parts(context.exclude_paths, context.exclude_patterns));

  ScanReport report;
  report.filesystem = root_coverage(context.roots, path::unix_seconds(clocks.wall()));

  const std::vector<Rule>& rules = registry.rules();
  std::vector<std::size_t> enabled;
  std::vector<const Rule*> recursive;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Rules skipped here do not count towards the progress total either.
    if (!rules[i].enabled || !rules[i].placed) continue;
    enabled.push_back(i);
    if (is_recursive(rules[i])) recursive.push_back(&rules[i]);
  }

  // Declared ahead of the inputs, which keep a pointer into it, so it must neither move nor be
  // reset while rules run.
  std::optional<analyzer::detector::RecursiveTraversalCache> cache;
  if (!recursive.empty()) {
    ORLO_TRY(auto built, analyzer::detector::RecursiveTraversalCache::build(recursive, context, excludes, check));
    cache.emplace(std::move(built));
  }

  const ScanInputs inputs{started, context, excludes, check, cache ? &*cache : nullptr, parallel, clocks};
  std::atomic<std::uint64_t> finished_rules{0};
  std::atomic<std::uint64_t> scanned_bytes{0};
  const ProgressState state{finished_rules, scanned_bytes, progress, enabled.size()};
  // Results come back in position order, which is ascending rule index.
  ORLO_TRY(auto outcomes,
           run_indexed<RuleScanOutcome>(enabled.size(), inputs, [&](std::size_t i, const ScanInputs& task) {
             // Here i counts active rules only. If rules 0, 2 and 5 are active, i = 1 runs rule 2
             // and its outcome carries index 2.
             return scan_rule_with_progress(enabled[i], rules[enabled[i]], task, state);
           }));

  std::unordered_set<std::string> taken;
  for (RuleScanOutcome& outcome : outcomes) {
    for (std::string& w : outcome.warnings) report.warnings.push_back(std::move(w));
    for (Finding& f : outcome.findings) {
      ORLO_CHECK(check());
      // When two rules report the same path, the one earlier in the registry keeps it.
      if (!taken.insert(f.path.value_or(std::string())).second) continue;
      report.findings.push_back(std::move(f));
    }
  }
  // Runs after the duplicates are gone and before the summary, so the totals count no held
  // finding.
  drop_held_findings(report.findings);
  // Largest first. Equal sizes fall back to the id, which keeps the order the same from run to
  // run.
  std::stable_sort(report.findings.begin(), report.findings.end(), [](const Finding& a, const Finding& b) {
    if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
    return a.id < b.id;
  });
  report.summary = analyzer::analyze::summarize(report.findings);

  if (report.findings.empty()) report.warnings.emplace_back("no findings matched the current scan roots");
  if (report.filesystem.existing_root_count == 0)
    report.warnings.emplace_back("none of the configured scan roots exist");
  // Validation needs the final findings, and the hints below need its result, so this order
  // matters.
  report.validation = validate(report);
  if (!report.validation.passed) report.warnings.emplace_back("scan validation failed");
  report.follow_up = follow_up(report);
  return report;
}

Result<ScanReport> scan_report_with_progress_and_cancel_and_mode(const rules::RuleRegistry& registry,
                                                                 const types::scan::ScanContext& context, bool parallel,
                                                                 const ProgressCallback& progress,
                                                                 const CancelCallback& cancel,
                                                                 const platform::Clocks& clocks) {
  const std::size_t workers = pool::effective_parallelism(context.parallelism);
  // With a single worker an arena gains nothing, so the body runs serially even when parallel mode
  // was requested.
  if (!parallel || workers <= 1) {
    return scan_report_impl(registry, context, false, progress, cancel, clocks);
  }
  const int threads = static_cast<int>(workers);
  try {
    // An arena only caps concurrency: its workers come from TBB's global
    // pool, which is sized from this limit (the machine's cores by default).
    // Raised, never lowered, for as long as this scan runs.
    const std::size_t limit = std::max<std::size_t>(static_cast<std::size_t>(threads),
                                                    static_cast<std::size_t>(tbb::info::default_concurrency()));
    // With 16 workers on 8 cores the limit becomes 16; with 4 workers it stays 8 and the arena
    // alone caps the scan. Declared before the arena, so it is released after it.
    tbb::global_control raise_limit(tbb::global_control::max_allowed_parallelism, limit);
    tbb::task_arena arena(threads);
    // Filled inside the arena. execute returns only once the body is done, so the value is set
    // unless something was thrown, and then a handler below makes the error.
    std::optional<Result<ScanReport>> result;
    arena.execute([&] { result.emplace(scan_report_impl(registry, context, true, progress, cancel, clocks)); });
    return std::move(*result);
  } catch (const std::exception& e) {
    return Error::message(e.what());
  } catch (...) {
    return pool::task_error(std::current_exception());
  }
}

Result<ScanReport> scan_report(const rules::RuleRegistry& registry, const types::scan::ScanContext& context,
                               const platform::Clocks& clocks) {
  // Both callbacks are locals that the scan borrows, which works because the call returns only
  // when the scan is over. With a cancel that always says no, only the time limit can stop it.
  const ProgressCallback progress = [](const ScanProgress&) {};
  const CancelCallback cancel = [] { return false; };
  return scan_report_with_progress_and_cancel_and_mode(registry, context, true, progress, cancel, clocks);
}

}  // namespace orlo::scan
