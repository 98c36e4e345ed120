#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/own_folders.h"
#include "platform/environment.h"
#include "scan/control.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "types/scan.h"
#include "util/pathx.h"
#include "util/result.h"

// The detectors: what turns one rule into the paths it proposes. Nothing
// here sizes, reads or changes a candidate; the rule scan does the rest.
//
// No detection walk tests or enters our own folders (fs::OwnFolders, at or
// below): what they hold is never reclaimable again. A fixed path is no walk.
//
// Paths are used as given: never resolved or made canonical. A `Paths` entry
// is a literal path after "~" expansion, except that a "*" in its last
// component makes it a name pattern (platform::places::expand); a "*" in any
// other component is an ordinary character. A target is compared with one
// folder name as a whole, so a target holding "/" never matches.
namespace orlo::analyzer::detector {

class RecursiveTraversalCache;

// Runs one rule by its kind and returns its candidates in the kind's fixed
// order (duplicates: in no particular order). `parallel` lets the roots of
// one rule run as tasks on the current TBB arena (the caller's); the results
// do not depend on it. `cache`, when given, serves the named-folder kinds
// (each root's list is taken out of it) and is shared by concurrent callers.
// Errors: the cancel check's, unchanged; for the named-folder kinds also the
// operating system's error of a folder that could not be listed (unchanged,
// at the top of the chain). The stale-file kind measures ages from
// `clocks.wall`, read once per call. May be called from several threads at once.
Result<std::vector<types::candidate::Candidate>> detect_with_mode_and_cache(
    const types::rule::Rule& rule, const types::scan::ScanContext& context, bool parallel,
    const scan::exclude::ScanExcludes& excludes, const scan::CancelCheck& cancel_check, const platform::Clocks& clocks,
    RecursiveTraversalCache* cache = nullptr);

// The fixed-path detector: each entry after "~" expansion, in order (a
// pattern entry gives the entries it stands for, less what `claimed`
// covers, in listing order), when it exists (links followed), is not
// excluded by `excludes` and was not already proposed; `ConfiguredPath`
// candidates. Only the cancel check fails it.
Result<std::vector<types::candidate::Candidate>> detect_paths(const types::rule::Rule& rule,
                                                              const std::vector<std::string>& paths,
                                                              const std::vector<std::string>& claimed,
                                                              const types::scan::ScanContext& context,
                                                              const scan::exclude::ScanExcludes& excludes,
                                                              const scan::CancelCheck& cancel_check);

// Everything one named-folder search needs besides its roots. Borrows all of
// it; the referents outlive the search.
struct RecursiveSearch {
  const types::rule::Rule& rule;
  const std::vector<std::string>& targets;
  const std::vector<std::string>& exclude;
  // Absent for `NamedEntries`; present (possibly empty) for `ProjectDirectories`.
  const std::vector<std::string>* project_markers;
  std::size_t max_depth;
  bool include_hidden;
  const scan::exclude::ScanExcludes& scan_excludes;
  const scan::CancelCheck& cancel_check;
  const fs::OwnFolders& own_folders;
};

// The named-folder search over the rule's roots ("~" expanded; the context's
// roots when the rule has none): per-root lists in root order, each path kept
// the first time it occurs (by components). The first error of any root is
// the result and the other roots' lists are dropped.
Result<std::vector<types::candidate::Candidate>> detect_recursive(const RecursiveSearch& search,
                                                                  const types::scan::ScanContext& context,
                                                                  const std::vector<std::string>& roots, bool parallel,
                                                                  RecursiveTraversalCache* cache);

struct RootCandidates {
  std::size_t position = 0;
  std::vector<types::candidate::Candidate> candidates;
};

// One root: the cache's list for (rule id, root) when it has one (then the
// cancel check runs once and nothing is walked), else a walk of the root. A
// root that cannot be queried or is no folder, that lies inside a folder
// `scan_excludes` matches, or inside one of our own folders, yields an empty
// list.
Result<RootCandidates> scan_recursive_root(std::size_t position, const std::string& root, const RecursiveSearch& search,
                                           RecursiveTraversalCache* cache);

// True when a folder strictly above `root` (its text cut after each
// component) is matched by `excludes`: no walk reaches such a root, so it
// yields nothing whether it is walked on its own or from the cache.
bool root_has_excluded_ancestor(std::string_view root, const scan::exclude::ScanExcludes& excludes);

// The state of one walk of one root for one rule. Belongs to one thread.
struct RecursiveWalker {
  const types::rule::Rule& rule;
  const std::vector<std::string>& targets;
  const std::vector<std::string>& exclude;
  const scan::exclude::ScanExcludes& scan_excludes;
  std::set<std::string, pathx::Less> seen;
  std::vector<types::candidate::Candidate> candidates;
  const scan::CancelCheck& cancel_check;
  const std::vector<std::string>* project_markers;
  std::size_t max_depth;
  bool include_hidden;
  const fs::OwnFolders& own_folders;

  // Walks the folder `path`, which is at `depth` below the walk's root:
  // tests it and the folders below it, depth first, in listing order, and
  // appends the matches to `candidates`. Only real folders are entered, never
  // links (the folder `path` itself is opened following a link). A folder or
  // entry that vanished while walked is passed over. Errors: the cancel
  // check's; the OS error of a folder that cannot be listed or an entry whose
  // type cannot be read, unchanged.
  Result<void> walk_dir(const std::string& path, std::size_t depth);
};

// The match test of a folder: its last component (valid UTF-8) equals one of
// `targets` byte for byte. Without markers (nullptr) a `Detected` candidate;
// with markers, a `ProjectMarker` candidate naming the first marker, in
// order, that exists in the parent folder (links followed; a folder counts).
// None when the name matches no target, or no marker is found.
std::optional<types::candidate::Candidate> matched_candidate(const types::rule::Rule& rule, const std::string& path,
                                                             const std::vector<std::string>& targets,
                                                             const std::vector<std::string>* markers);

// The path's last component exists, is valid UTF-8 and equals one of `targets`.
bool matches_target_name(std::string_view path, const std::vector<std::string>& targets);

// A rule's own exclusion: an absolute entry excludes the paths at or under it
// (by components); any other entry excludes every path one of whose
// components it equals.
bool is_excluded(std::string_view path, const std::vector<std::string>& entries);

}  // namespace orlo::analyzer::detector
