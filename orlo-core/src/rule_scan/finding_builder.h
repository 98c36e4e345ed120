#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/detector.h"
#include "platform/environment.h"
#include "scan/control.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/finding.h"
#include "types/rule.h"
#include "types/scan.h"
#include "util/result.h"

// Turns one detector candidate of one rule into a finding: measures the path
// (one walk for the totals, the newest time and the per-child breakdown),
// gives it its stable id and copies the rule's texts.
namespace orlo::scan {

// What every rule and candidate of one rule scan shares. Borrows the context,
// the excludes and the clocks; the scan owns them and outlives every use. Only read
// while the scan runs, so any number of workers may use one at once; a
// parallel task works on a copy whose check also stops once another task
// has failed.
struct ScanInputs {
  std::chrono::steady_clock::time_point started;
  const types::scan::ScanContext& context;
  const exclude::ScanExcludes& excludes;
  // The scan's stop test (control_check), as the detectors take it.
  CancelCheck cancel_check;
  // The shared walk of the named-folder rules; null when none was built.
  analyzer::detector::RecursiveTraversalCache* cache = nullptr;
  bool parallel = false;
  // Timestamps (the scan time, the age of a project) and the stop test's clock.
  const platform::Clocks& clocks;

  Result<void> check() const { return cancel_check(); }
};

// The measurement of one path.
struct PathInspection {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> modified_at;            // the newest time seen; seconds since the epoch
  std::vector<types::finding::FindingChild> children;  // in the order they were opened
  std::vector<once::LinkedFile> linked_files;          // files with several links, each counted once

  friend bool operator==(const PathInspection&, const PathInspection&) = default;
};

// The result for one candidate: a finding, or a warning without one.
struct CandidateFindingOutcome {
  std::optional<types::finding::Finding> finding;
  std::string path_text;  // the candidate path, lossy UTF-8
  std::optional<std::string> warning;
  std::size_t index = 0;  // the candidate's position in its rule's list

  friend bool operator==(const CandidateFindingOutcome&, const CandidateFindingOutcome&) = default;
};

// Measures `path`, following a final link. Missing (or a dangling link):
// all zero. A file: the space it takes (once::file_bytes), one file, its
// time. A folder: every regular file below it by the space it takes, a file
// with several links once (links not followed, excluded entries and our own
// folders left out, unreadable folders passed over), its newest time and up to
// max(1, max_children) direct children. Errors: a stop; the OS error of a
// failing metadata read (of `path`, or of a listed entry: the walker's
// text); "directory size limit exceeded for {path}" once a folder's total
// passes the context's limit.
Result<PathInspection> inspect_path(const std::string& path, const ScanInputs& inputs);

// The outcome of candidate `index` of `rule`. None: the candidate has no
// path, is excluded, lies in one of our own folders, or vanished (any
// ignorable error). A permission error or any other failure gives an outcome
// with its warning and no finding. Only a stop is an error. Safe to call from
// several threads at once.
Result<std::optional<CandidateFindingOutcome>> build_candidate_finding_outcome(
    std::size_t index, const types::candidate::Candidate& candidate, const types::rule::Rule& rule,
    const ScanInputs& inputs);

}  // namespace orlo::scan
