#pragma once

// Shared pieces of the detector suites: contexts, rules, cancel checks that
// stop (or meddle) after a number of calls, and a TBB arena of a set size.

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analyzer/detector.h"
#include "scan/control.h"
#include "scan/exclude.h"
#include "support.h"
#include "types/candidate.h"
#include "types/rule.h"
#include "types/scan.h"

namespace orlo::testing {

using scan::CancelCheck;
using types::candidate::Candidate;
using types::rule::Rule;

inline types::scan::ScanContext context_for(const std::string& home, std::vector<std::string> roots = {}) {
  types::scan::ScanContext c;
  c.home = home;
  c.roots = roots.empty() ? std::vector<std::string>{home} : std::move(roots);
  c.current_dir = home;
  return c;
}

inline CancelCheck never_cancel() {
  return []() -> Result<void> { return ok(); };
}

// Counts its calls. From call `stop_at` on (1-based; 0: never) it answers
// the cancel error; `hook`, when set, runs with each call's number first.
// Safe for concurrent calls.
struct CountingCancel {
  std::size_t stop_at = 0;
  std::function<void(std::size_t)> hook;
  std::atomic<std::size_t> calls{0};

  CancelCheck check() {
    return [this]() -> Result<void> {
      const std::size_t n = ++calls;
      if (hook) hook(n);
      if (stop_at != 0 && n >= stop_at) return scan::ScanControlError(scan::ScanControlError::Cancelled{}).to_error();
      return ok();
    };
  }
};

inline bool is_cancel_error(const Error& e) {
  return e.chain().size() == 1 && e.top().type == ErrorType::ScanControl && e.top().text == "scan cancelled";
}

inline Rule rule_of(std::string id, types::rule::DetectKind detect, bool stop_at_match = false) {
  Rule r;
  r.id = std::move(id);
  r.title = r.id;
  r.detect = std::move(detect);
  r.stop_at_match = stop_at_match;
  r.enabled = true;
  return r;
}

// The rule with this id in a list of rules; throws when there is none. The id
// is a view taken by value: a string made for the call would look to newer
// compilers like a temporary the returned rule could refer to.
inline const Rule& rule_by_id(const std::vector<Rule>& rules, std::string_view id) {
  auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == id; });
  if (it == rules.end()) throw std::runtime_error("no rule " + std::string(id));
  return *it;
}

inline types::rule::NamedEntries named(std::vector<std::string> targets, std::vector<std::string> roots = {},
                                       std::optional<std::size_t> max_depth = {},
                                       std::vector<std::string> exclude = {}) {
  return types::rule::NamedEntries{max_depth, std::move(targets), std::move(roots), std::move(exclude)};
}

inline types::rule::ProjectDirectories project(std::vector<std::string> targets, std::vector<std::string> markers,
                                               std::vector<std::string> roots = {},
                                               std::optional<std::size_t> max_depth = {},
                                               std::vector<std::string> exclude = {}) {
  return types::rule::ProjectDirectories{
      max_depth, std::move(targets), std::move(roots), std::move(exclude), std::move(markers)};
}

inline scan::exclude::ScanExcludes excludes_of(std::vector<std::string> paths, std::vector<std::string> patterns = {}) {
  auto r = scan::exclude::ScanExcludes::from_parts(std::move(paths), patterns);
  if (!r.ok()) throw std::runtime_error("bad excludes: " + r.error().full_text());
  return std::move(r).value();
}

inline std::vector<std::string> paths_of(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.path.value_or("<none>"));
  return out;
}

// Runs `f` inside an arena of `workers` threads, with TBB's global limit
// raised so the arena really gets them on a small machine.
template <class F>
auto in_arena(int workers, F&& f) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
  tbb::task_arena arena(workers);
  return arena.execute(std::forward<F>(f));
}

}  // namespace orlo::testing
