/*
 * Turns one rule into the list of paths it proposes. detect_with_mode_and_cache picks the search
 * by the rule's kind: configured paths are tested one by one, name and project rules walk their
 * roots, and the other kinds go to detectors of their own. A walk runs per root through
 * scan_recursive_root and RecursiveWalker, and detect_recursive merges the lists, keeping first
 * occurrences. A failed cancel check ends the search through the Result, without a partial list.
 */
#include "analyzer/detector.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "analyzer/detector_duplicates.h"
#include "analyzer/detector_residue.h"
#include "analyzer/detector_stale.h"
#include "analyzer/detector_trash.h"
#include "analyzer/folder_walk.h"
#include "analyzer/per_root.h"
#include "analyzer/traversal_cache.h"
#include "platform/places.h"
#include "scan/path.h"

namespace orlo::analyzer::detector {

namespace {

using types::candidate::Candidate;

// Any stat error, such as a link whose target is gone, counts as absent.
bool exists_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> expanded(const std::vector<std::string>& raw, const std::string& home) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(scan::path::expand_tilde(r, home));
  return out;
}

// The search's test of each folder, for folder_walk.
struct WalkerStep {
  struct State {};
  RecursiveWalker& w;
  std::size_t base_depth;

  // Returns whether to go down into the folder. The exclusions come first, so an excluded folder
  // is neither a candidate nor entered.
  Result<bool> enter(const folder_walk::Position& at, State&) {
    if (w.own_folders.at_or_below(at.path)) return false;
    if (is_excluded(at.path, w.exclude)) return false;
    if (w.scan_excludes.is_match(at.path)) return false;
    auto match = matched_candidate(w.rule, at.path, w.targets, w.project_markers);
    const bool matched = match.has_value();
    // The seen set belongs to the walker and outlasts this step, so a path met again is not
    // recorded twice, though it still counts as matched below.
    if (matched && w.seen.insert(at.path).second) w.candidates.push_back(std::move(*match));
    // Tested after the match, so a folder at the limit can still be a candidate: with base_depth 0
    // and max_depth 3, one at depth 3 is tested but not entered.
    if (base_depth + at.depth >= w.max_depth) return false;
    if (matched && w.rule.stop_at_match) return false;
    return true;
  }

  bool admit(const folder_walk::Position&, const State&, std::string_view name, State&) const {
    // A hidden target has to pass even when hidden names are left out; otherwise a target named
    // .cache would not reach enter.
    return w.include_hidden || !scan::path::is_hidden(name) || matches_target_name(name, w.targets);
  }
};

}  // namespace

// Compares the whole last name exactly: the target build matches /a/build but not /a/build2.
bool matches_target_name(std::string_view path, const std::vector<std::string>& targets) {
  const auto name = pathx::text_file_name(path);
  if (!name) return false;
  return std::find(targets.begin(), targets.end(), *name) != targets.end();
}

// An absolute entry is tested against the start of the path, any other against single components:
// node excludes /a/node/b but not /a/node_modules, where the text occurs but no component equals
// it.
bool is_excluded(std::string_view path, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (pathx::is_absolute(entry)) {
      if (pathx::starts_with(path, entry)) return true;
      continue;
    }
    // Cheap first: a component can only equal the entry if its text occurs.
    if (entry.empty() || path.find(entry) == std::string_view::npos) continue;
    for (const std::string_view c : pathx::components(path)) {
      if (c == entry) return true;
    }
  }
  return false;
}

// Null markers mean the name alone is enough. With a list, the folder holding the match must also
// contain one of the markers, so an empty list matches nothing.
std::optional<Candidate> matched_candidate(const types::rule::Rule& rule, const std::string& path,
                                           const std::vector<std::string>& targets,
                                           const std::vector<std::string>* markers) {
  if (!matches_target_name(path, targets)) return std::nullopt;
  if (markers == nullptr) return Candidate{types::candidate::Detected{}, rule.id, path, {}};
  const auto parent = pathx::parent(path);
  if (!parent || markers->empty()) return std::nullopt;
  for (const std::string& marker : *markers) {
    if (!exists_following_links(pathx::join(*parent, marker))) continue;
    // The first marker in list order that exists is the one recorded, even if several do.
    return Candidate{types::candidate::ProjectMarker{marker, std::string(*parent)}, rule.id, path, {}};
  }
  return std::nullopt;
}

bool root_has_excluded_ancestor(std::string_view root, const scan::exclude::ScanExcludes& excludes) {
  const auto comps = pathx::components(root);
  // Stops before the last component: the root itself is left to the walk, whose enter tests it.
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    // The components must be views into root for this offset to hold: in /home/u/src, u starts at
    // 6 with length 1, so end is 7 and the prefix is /home/u.
    const std::size_t end = static_cast<std::size_t>(comps[i].data() - root.data()) + comps[i].size();
    if (excludes.is_match(root.substr(0, end))) return true;
  }
  return false;
}

// depth is the level of path within the whole search, so a walk begun lower down has less of
// max_depth left. Matches gather in the walker, not in the return value.
Result<void> RecursiveWalker::walk_dir(const std::string& path, std::size_t depth) {
  WalkerStep step{*this, depth};
  folder_walk::Walk<WalkerStep> walk(step, cancel_check);
  return walk.run(path, {});
}

Result<RootCandidates> scan_recursive_root(std::size_t position, const std::string& root, const RecursiveSearch& search,
                                           RecursiveTraversalCache* cache) {
  if (cache != nullptr) {
    // A stored list replaces the walk and the tests of the root below. Cancellation is still
    // checked here, since no walk will do it.
    if (auto list = cache->take(search.rule.id, root)) {
      ORLO_CHECK(search.cancel_check());
      return RootCandidates{position, std::move(*list)};
    }
  }
  // A root that is missing or not a folder gives an empty list, not an error.
  if (!is_dir_following_links(root)) return RootCandidates{position, {}};
  // No walk reaches a root inside an excluded folder, the cache's included.
  if (root_has_excluded_ancestor(root, search.scan_excludes)) return RootCandidates{position, {}};
  // Filled by position, so the order must follow the struct's fields; the two empty braces start
  // it with no candidates and no seen paths.
  RecursiveWalker walker{search.rule,
                         search.targets,
                         search.exclude,
                         search.scan_excludes,
                         {},
                         {},
                         search.cancel_check,
                         search.project_markers,
                         search.max_depth,
                         search.include_hidden,
                         search.own_folders};
  ORLO_CHECK(walker.walk_dir(root, 0));
  return RootCandidates{position, std::move(walker.candidates)};
}

Result<std::vector<Candidate>> detect_recursive(const RecursiveSearch& search, const types::scan::ScanContext& context,
                                                const std::vector<std::string>& roots, bool parallel,
                                                RecursiveTraversalCache* cache) {
  // Only the rule's own roots get their tilde expanded; the context's roots are used as they
  // stand.
  const std::vector<std::string> searched = roots.empty() ? context.roots : expanded(roots, context.home);
  ORLO_TRY(auto per_root,
           run_per_root<std::vector<Candidate>>(
               searched.size(),
               parallel,
               search.cancel_check,
               [&](std::size_t i, const scan::CancelCheck& check) -> Result<std::vector<Candidate>> {
                 // The same search with this task's check (in parallel mode it
                 // also stops the task once another root failed).
                 const RecursiveSearch task{search.rule,
                                            search.targets,
                                            search.exclude,
                                            search.project_markers,
                                            search.max_depth,
                                            search.include_hidden,
                                            search.scan_excludes,
                                            check,
                                            search.own_folders};
                 ORLO_TRY(auto found, scan_recursive_root(i, searched[i], task, cache));
                 return std::move(found.candidates);
               }));
  // Roots may overlap, as /a and /a/b do, and a walker's seen set covers one root only, so repeats
  // across roots are removed here.
  return first_occurrences(std::move(per_root));
}

Result<std::vector<Candidate>> detect_paths(const types::rule::Rule& rule, const std::vector<std::string>& paths,
                                            const std::vector<std::string>& claimed,
                                            const types::scan::ScanContext& context,
                                            const scan::exclude::ScanExcludes& excludes,
                                            const scan::CancelCheck& cancel_check) {
  std::vector<Candidate> out;
  // Shared by all entries, so a path given both literally and by a pattern yields one candidate,
  // at its first place.
  std::set<std::string, pathx::Less> proposed;
  for (const std::string& raw : paths) {
    ORLO_CHECK(cancel_check());
    std::string path = scan::path::expand_tilde(raw, context.home);
    std::vector<std::string> found;
    if (platform::places::is_pattern(path)) {
      found = platform::places::expand(path, context.home, claimed);
    } else {
      found.push_back(std::move(path));
    }
    for (std::string& p : found) {
      if (excludes.is_match(p)) continue;
      // A rule may name paths this machine lacks; they are dropped without an error.
      if (!exists_following_links(p)) continue;
      // insert copies p, so it has to come before the move below.
      if (!proposed.insert(p).second) continue;
      out.push_back(Candidate{types::candidate::ConfiguredPath{}, rule.id, std::move(p), {}});
    }
  }
  return out;
}

Result<std::vector<Candidate>> detect_with_mode_and_cache(const types::rule::Rule& rule,
                                                          const types::scan::ScanContext& context, bool parallel,
                                                          const scan::exclude::ScanExcludes& excludes,
                                                          const scan::CancelCheck& cancel_check,
                                                          const platform::Clocks& clocks,
                                                          RecursiveTraversalCache* cache) {
  ORLO_CHECK(cancel_check());
  // Comes before the dispatch, so such a rule goes to the trash detector whatever its detect kind.
  if (reads_desktop_trash(rule, context)) return detect_desktop_trash(rule, context, excludes, cancel_check);
  // The rule's own depth wins whenever it is set, even at 0; the context's is only the fallback.
  const auto depth_of = [&](const std::optional<std::size_t>& own) { return own.value_or(context.max_depth); };
  const fs::OwnFolders own_folders(context.home);
  return std::visit(
      [&](const auto& kind) -> Result<std::vector<Candidate>> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, types::rule::Paths>) {
          return detect_paths(rule, kind.paths, kind.claimed, context, excludes, cancel_check);
        } else if constexpr (std::is_same_v<K, types::rule::NamedEntries> ||
                             std::is_same_v<K, types::rule::ProjectDirectories>) {
          // Stays null for NamedEntries, which tells matched_candidate that the name is enough.
          const std::vector<std::string>* markers = nullptr;
          if constexpr (std::is_same_v<K, types::rule::ProjectDirectories>) markers = &kind.project_markers;
          const RecursiveSearch search{rule,
                                       kind.targets,
                                       kind.exclude,
                                       markers,
                                       depth_of(kind.max_depth),
                                       context.include_hidden,
                                       excludes,
                                       cancel_check,
                                       own_folders};
          return detect_recursive(search, context, kind.roots, parallel, cache);
        } else if constexpr (std::is_same_v<K, types::rule::StaleFiles>) {
          return detect_stale_files(rule,
                                    kind,
                                    expanded(kind.roots, context.home),
                                    depth_of(kind.max_depth),
                                    parallel,
                                    excludes,
                                    cancel_check,
                                    clocks.wall(),
                                    own_folders);
        } else if constexpr (std::is_same_v<K, types::rule::Duplicates>) {
          return detect_duplicates(rule,
                                   kind,
                                   expanded(kind.roots, context.home),
                                   depth_of(kind.max_depth),
                                   parallel,
                                   excludes,
                                   cancel_check,
                                   own_folders);
        } else {
          // A new rule kind without a branch above fails to compile here instead of being treated
          // as app residue.
          static_assert(std::is_same_v<K, types::rule::AppResidue>);
          return detect_app_residue(rule, context, depth_of(kind.max_depth), excludes, cancel_check);
        }
      },
      rule.detect);
}

}  // namespace orlo::analyzer::detector
