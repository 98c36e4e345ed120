#pragma once

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/detector.h"
#include "scan/control.h"
#include "types/candidate.h"
#include "util/pathx.h"
#include "util/result.h"

namespace orlo::analyzer::detector {

// Runs `work(i, check)` for every root position i < n and gives the results
// in position order. Sequential: in order on the calling thread; the first
// error stops the run. Parallel: one task per root in a task_group of the
// current arena (a wait inside a task of the caller's arena works on other
// tasks instead of blocking); the first error recorded is the result, and
// `check` (the cancel check the work must use) then answers an error in
// every other task so they stop at their next check. That stand-in error is
// never the result: the real one is recorded before it can be seen. An
// exception the work throws leaves the call in both modes (in parallel, the
// first one, once the other tasks have stopped), so that it fails the
// caller's task as it does in order instead of reading as the roots' error.
template <class T, class Work>
Result<std::vector<T>> run_per_root(std::size_t n, bool parallel, const scan::CancelCheck& cancel_check, Work&& work) {
  std::vector<T> out;
  out.reserve(n);
  if (!parallel || n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      Result<T> r = work(i, cancel_check);
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }

  std::vector<std::optional<T>> slots(n);
  std::mutex mutex;
  std::optional<Error> first;
  std::exception_ptr thrown;
  std::atomic<bool> stop{false};
  const scan::CancelCheck check = [&]() -> Result<void> {
    if (stop.load(std::memory_order_acquire)) {
      return scan::ScanControlError(scan::ScanControlError::Cancelled{}).to_error();
    }
    return cancel_check();
  };
  const auto fail = [&](std::optional<Error> e, std::exception_ptr x) {
    std::lock_guard lock(mutex);
    if (!first && !thrown) {
      first = std::move(e);
      thrown = std::move(x);
    }
    stop.store(true, std::memory_order_release);
  };
  tbb::task_group group;
  for (std::size_t i = 0; i < n; ++i) {
    group.run([&, i] {
      if (stop.load(std::memory_order_acquire)) return;
      try {
        Result<T> r = work(i, check);
        if (r.ok()) {
          slots[i] = std::move(r).value();
        } else {
          fail(std::move(r).error(), nullptr);
        }
      } catch (...) {
        fail(std::nullopt, std::current_exception());
      }
    });
  }
  group.wait();
  if (thrown) std::rethrow_exception(thrown);
  if (first) return std::move(*first);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The per-root lists joined in root order, each path (by components) kept
// the first time it occurs.
inline std::vector<types::candidate::Candidate> first_occurrences(
    std::vector<std::vector<types::candidate::Candidate>>&& per_root) {
  std::vector<types::candidate::Candidate> out;
  std::set<std::string, pathx::Less> kept;
  for (auto& list : per_root) {
    for (auto& c : list) {
      if (!c.path || !kept.insert(*c.path).second) continue;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace orlo::analyzer::detector
