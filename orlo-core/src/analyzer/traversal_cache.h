#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/detector.h"
#include "scan/exclude.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "types/scan.h"
#include "util/pathx.h"
#include "util/result.h"

// One walk of each tree for all the named-folder rules of a rule scan. Each
// (rule, root) pair gets the list its own walk would find; a pair without a
// list walks its root itself, so the results never depend on the cache.
namespace orlo::analyzer::detector {

// One pair of a named-folder rule and one of its roots.
struct CacheLogicalRule {
  std::string root;  // after "~" expansion
  const types::rule::Rule* rule = nullptr;
  const std::vector<std::string>* targets = nullptr;
  const std::vector<std::string>* exclude = nullptr;
  const std::vector<std::string>* project_markers = nullptr;  // null for `NamedEntries`
  std::size_t max_depth = 0;                                  // the effective limit, counted from `root`
};

// One folder walked once for the logical rules at or under it.
struct PhysicalRootPlan {
  std::string root;
  std::vector<CacheLogicalRule> logical_rules;
};

// The logical rules of `rules` (named-folder kinds only; a repeated pair of
// rule id and root once), sorted by root depth, then root components, then
// rule id, and grouped into plans whose roots never nest. Borrows from
// `rules`.
std::vector<PhysicalRootPlan> plan_physical_roots(const std::vector<const types::rule::Rule*>& rules,
                                                  const types::scan::ScanContext& context);

class RecursiveTraversalCache {
 public:
  // Most candidates in one list, and in all lists together while building.
  static constexpr std::size_t kMaxListCandidates = 4096;
  static constexpr std::size_t kMaxTotalCandidates = 4096;

  RecursiveTraversalCache() = default;
  RecursiveTraversalCache(RecursiveTraversalCache&& other) noexcept;
  RecursiveTraversalCache& operator=(RecursiveTraversalCache&& other) noexcept;

  // Walks every plan once, on the calling thread. A plan whose root is
  // missing or no folder, or whose walk fails with an error other than a
  // stop, stores nothing (its rules walk their roots themselves). So does a
  // pair whose root the walk did not reach as a real folder (through a link,
  // for instance), or whose list went beyond a bound. Fails only with the
  // cancel check's error (a chain holding a ScanControlError), unchanged.
  static Result<RecursiveTraversalCache> build(const std::vector<const types::rule::Rule*>& rules,
                                               const types::scan::ScanContext& context,
                                               const scan::exclude::ScanExcludes& excludes,
                                               const scan::CancelCheck& cancel_check);

  // Removes and returns the list of (rule id, root), roots compared by
  // components; none when there is none (a second take finds none). Safe to
  // call from any number of threads at once.
  std::optional<std::vector<types::candidate::Candidate>> take(std::string_view rule_id, std::string_view root);

 private:
  using RootLists = std::map<std::string, std::vector<types::candidate::Candidate>, pathx::Less>;
  // Only a lookup and an erase run under the lock; neither can throw, so no
  // thread can fail while holding it and there is no poisoned state to track.
  std::mutex mutex_;
  std::map<std::string, RootLists, std::less<>> candidates_;
};

}  // namespace orlo::analyzer::detector
