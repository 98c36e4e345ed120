#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "types/analyzer.h"
#include "types/scan.h"
#include "util/result.h"

// The disk analysis: where the space under a set of folders goes, and which
// of the files found there could be reclaimed.
namespace orlo::analyzer::service {

// A file is a large file when its size is strictly greater (100 MiB).
inline constexpr std::uint64_t large_file_threshold = 104'857'600;

// The deepest path that every root lies under, by components: the first root
// cut back one component at a time until each further root starts with it.
// "/" for absolute roots with nothing else in common; "" for no roots. Kept
// in the first root's spelling ("/a/b/" and "/a//b/c" give "/a/b/"). Pure.
std::string common_ancestor(const std::vector<std::string>& roots);

// The cleanup candidate that one analysis entry gives, or none: the entry
// needs a category and a risk level other than `Dangerous`; AI-tool data
// also needs a known tool and a data kind kept at that risk. Reads only the
// entry's path, size and classification: the caller leaves out folders.
// Pure; cannot fail.
std::optional<types::analyzer::CleanupCandidate> cleanup_candidate_for(const types::scan::ScanEntry& entry);

// Lists every entry below the context's roots (their exclusions applied),
// checking all roots before the first listing, and folds the entries once
// into the tree over the roots' common ancestor, the category totals, the
// large files and the cleanup candidates (both largest first, equal sizes by
// path bytes). Read-only; runs on the calling thread with no progress,
// cancel or time limit. Errors: "analyze requires at least one scan root",
// "analyze root does not exist: {}" (its metadata cannot be read, links
// followed), "analyze root is not a directory: {}", and "failed to scan root
// {}" around the lister's own error. No partial result. `generated_at` is
// read from `clocks.wall` once the result is complete.
Result<types::analyzer::AnalyzerResult> analyze_with_context(types::scan::ScanContext context,
                                                             const platform::Clocks& clocks);

}  // namespace orlo::analyzer::service
