#include "analyzer/traversal_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "analyzer/folder_walk.h"
#include "scan/classify.h"
#include "scan/path.h"

namespace orlo::analyzer::detector {

namespace {

using types::candidate::Candidate;

struct PairLess {
  bool operator()(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) const {
    if (a.first != b.first) return a.first < b.first;
    return pathx::compare(a.second, b.second) < 0;
  }
};

void append_name(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
}

// One logical rule while its plan is walked.
struct Slot {
  const CacheLogicalRule* rule = nullptr;
  // The names from the plan's root down to the rule's root.
  std::vector<std::string_view> steps;
  // The walk's text of the rule's root is the rule's own root text, so the
  // walk's paths are the rule's paths. Otherwise ("/home/u/" under a plan
  // rooted at "/home/u") the rule's texts are rebuilt from its own root.
  bool exact = true;
  bool reached = false;  // the walk met the rule's root as a real folder
  bool open = true;
  std::vector<Candidate> list;
};

// The plan's test of each folder for every logical rule active there, for
// folder_walk. Its state is the positions of the rules active at a folder,
// replaced on entry by those that stay active below it.
struct CacheStep {
  using State = std::vector<std::uint32_t>;

  std::vector<Slot>& slots;
  const scan::exclude::ScanExcludes& excludes;
  const fs::OwnFolders& own_folders;
  bool include_hidden;
  std::uint64_t& cached_total;
  std::string text;  // a rebuilt path of an inexact rule

  const std::string& rule_text(const Slot& s, const folder_walk::Position& at) {
    if (s.exact) return at.path;
    text = s.rule->root;
    if (at.depth > s.steps.size()) append_name(text, std::string_view(at.path).substr(at.name_at[s.steps.size()]));
    return text;
  }

  void close(Slot& s) {
    if (!s.open) return;
    s.open = false;
    cached_total -= std::min<std::uint64_t>(cached_total, s.list.size());
    s.list = {};
  }

  void add(Slot& s, Candidate c) {
    if (!s.open) return;
    if (s.list.size() < RecursiveTraversalCache::kMaxListCandidates &&
        cached_total < RecursiveTraversalCache::kMaxTotalCandidates) {
      s.list.push_back(std::move(c));
      ++cached_total;
    } else {
      close(s);
    }
  }

  Result<bool> enter(const folder_walk::Position& at, State& active) {
    const std::size_t d = at.depth;
    for (const std::uint32_t i : active) {
      if (slots[i].steps.size() == d) slots[i].reached = true;
    }
    // Our own folders stop every rule alike, whatever its text.
    if (own_folders.at_or_below(at.path)) return false;
    if (excludes.is_match(at.path)) {
      // An inexact rule whose own text here is not excluded would search on.
      for (const std::uint32_t i : active) {
        Slot& s = slots[i];
        if (!s.exact && d >= s.steps.size() && !excludes.is_match(rule_text(s, at))) close(s);
      }
      return false;
    }
    std::size_t kept = 0;
    for (const std::uint32_t i : active) {
      Slot& s = slots[i];
      const std::size_t k = s.steps.size();
      if (d < k) {
        active[kept++] = i;  // still on the way down to its root
        continue;
      }
      const CacheLogicalRule& l = *s.rule;
      const std::string& path = rule_text(s, at);
      if (is_excluded(path, *l.exclude)) continue;
      if (!s.exact && excludes.is_match(path)) continue;
      auto match = matched_candidate(*l.rule, path, *l.targets, l.project_markers);
      const bool matched = match.has_value();
      if (matched) add(s, std::move(*match));
      // A closed slot stores nothing: walking on for it would be wasted.
      if (!s.open || (matched && l.rule->stop_at_match) || d - k >= l.max_depth) continue;
      active[kept++] = i;
    }
    active.resize(kept);
    return !active.empty();
  }

  bool admit(const folder_walk::Position& parent, const State& active, std::string_view name, State& child) const {
    child.clear();
    const std::size_t d = parent.depth;
    for (const std::uint32_t i : active) {
      const Slot& s = slots[i];
      const bool enters = d < s.steps.size() ? name == s.steps[d]
                                             : include_hidden || !scan::path::is_hidden(name) ||
                                                   matches_target_name(name, *s.rule->targets);
      if (enters) child.push_back(i);
    }
    return !child.empty();
  }
};

bool is_dir_following_links(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<PhysicalRootPlan> plan_physical_roots(const std::vector<const types::rule::Rule*>& rules,
                                                  const types::scan::ScanContext& context) {
  std::vector<CacheLogicalRule> logical;
  std::set<std::pair<std::string, std::string>, PairLess> recorded;
  for (const types::rule::Rule* rule : rules) {
    std::visit(
        [&](const auto& kind) {
          using K = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<K, types::rule::NamedEntries> ||
                        std::is_same_v<K, types::rule::ProjectDirectories>) {
            const std::vector<std::string>* markers = nullptr;
            if constexpr (std::is_same_v<K, types::rule::ProjectDirectories>) markers = &kind.project_markers;
            std::vector<std::string> roots;
            if (kind.roots.empty()) {
              roots = context.roots;
            } else {
              for (const auto& r : kind.roots) roots.push_back(scan::path::expand_tilde(r, context.home));
            }
            for (auto& root : roots) {
              if (!recorded.insert({rule->id, root}).second) continue;
              logical.push_back(CacheLogicalRule{std::move(root),
                                                 rule,
                                                 &kind.targets,
                                                 &kind.exclude,
                                                 markers,
                                                 kind.max_depth.value_or(context.max_depth)});
            }
          }
        },
        rule->detect);
  }

  std::vector<std::size_t> depth(logical.size());
  for (std::size_t i = 0; i < logical.size(); ++i) depth[i] = pathx::components(logical[i].root).size();
  std::vector<std::size_t> order(logical.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (depth[a] != depth[b]) return depth[a] < depth[b];
    if (const int c = pathx::compare(logical[a].root, logical[b].root); c != 0) return c < 0;
    return logical[a].rule->id < logical[b].rule->id;
  });

  std::vector<PhysicalRootPlan> plans;
  for (const std::size_t i : order) {
    CacheLogicalRule& l = logical[i];
    auto plan = std::find_if(
        plans.begin(), plans.end(), [&](const PhysicalRootPlan& p) { return pathx::starts_with(l.root, p.root); });
    if (plan == plans.end()) {
      plans.push_back(PhysicalRootPlan{l.root, {}});
      plan = plans.end() - 1;
    }
    plan->logical_rules.push_back(std::move(l));
  }
  return plans;
}

RecursiveTraversalCache::RecursiveTraversalCache(RecursiveTraversalCache&& other) noexcept
    : candidates_(std::move(other.candidates_)) {}

RecursiveTraversalCache& RecursiveTraversalCache::operator=(RecursiveTraversalCache&& other) noexcept {
  if (this != &other) candidates_ = std::move(other.candidates_);
  return *this;
}

Result<RecursiveTraversalCache> RecursiveTraversalCache::build(const std::vector<const types::rule::Rule*>& rules,
                                                               const types::scan::ScanContext& context,
                                                               const scan::exclude::ScanExcludes& excludes,
                                                               const scan::CancelCheck& cancel_check) {
  RecursiveTraversalCache cache;
  const fs::OwnFolders own_folders(context.home);
  std::uint64_t cached_total = 0;
  for (const PhysicalRootPlan& plan : plan_physical_roots(rules, context)) {
    ORLO_CHECK(cancel_check());
    if (!is_dir_following_links(plan.root)) continue;

    const std::size_t plan_depth = pathx::components(plan.root).size();
    std::vector<Slot> slots(plan.logical_rules.size());
    CacheStep::State active;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      s.rule = &plan.logical_rules[i];
      const auto comps = pathx::components(s.rule->root);
      s.steps.assign(comps.begin() + static_cast<std::ptrdiff_t>(plan_depth), comps.end());
      std::string walked = plan.root;
      for (const auto step : s.steps) append_name(walked, step);
      s.exact = walked == s.rule->root;
      // Left out, such a rule walks its root itself and finds nothing there.
      if (root_has_excluded_ancestor(s.rule->root, excludes)) continue;
      active.push_back(static_cast<std::uint32_t>(i));
    }
    if (active.empty()) continue;

    CacheStep step{slots, excludes, own_folders, context.include_hidden, cached_total, {}};
    folder_walk::Walk<CacheStep> walk(step, cancel_check);
    if (auto r = walk.run(plan.root, std::move(active)); !r.ok()) {
      if (scan::is_scan_control_error(r.error())) return std::move(r).error();
      // The plan's rules walk their own roots and meet the fault there.
      for (Slot& s : slots) step.close(s);
      continue;
    }
    for (Slot& s : slots) {
      if (!s.reached || !s.open) continue;
      cache.candidates_[s.rule->rule->id][s.rule->root] = std::move(s.list);
    }
  }
  return cache;
}

std::optional<std::vector<Candidate>> RecursiveTraversalCache::take(std::string_view rule_id, std::string_view root) {
  const std::string key(root);  // allocated before locking: nothing under the lock throws
  std::lock_guard lock(mutex_);
  const auto entry = candidates_.find(rule_id);
  if (entry == candidates_.end()) return std::nullopt;
  const auto list = entry->second.find(key);
  if (list == entry->second.end()) return std::nullopt;
  std::vector<Candidate> out = std::move(list->second);
  entry->second.erase(list);
  if (entry->second.empty()) candidates_.erase(entry);
  return out;
}

}  // namespace orlo::analyzer::detector
