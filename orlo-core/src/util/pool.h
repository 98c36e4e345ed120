#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

// A pool of a fixed number of plain threads, for work that must run on
// exactly that many workers (a task arena only caps concurrency). Tasks are
// independent: a task never waits for another task of the same pool.
namespace orlo::pool {

// Most workers a requested parallelism ever gives, however many cores.
inline constexpr std::size_t kMaxWorkers = 256;

// The workers that `requested` gives on a machine of `hardware_threads`
// (0: unknown, taken as 1): 0 counts as 1, as it always has; beyond that at
// most twice the hardware threads and never more than kMaxWorkers. The
// settings keep whatever was written; this is the bound where threads are made.
std::size_t effective_parallelism_for(std::uint64_t requested, std::size_t hardware_threads);
// effective_parallelism_for on this machine (std::thread::hardware_concurrency).
// Every pool, arena and batch that turns a parallelism into threads asks it.
std::size_t effective_parallelism(std::uint64_t requested);

class FixedPool {
 public:
  // Starts exactly `threads` workers, which wait for work. When one cannot be
  // started, those already running are stopped and joined and the result is
  // the system's error ("Resource temporarily unavailable (os error 11)"),
  // without context. 0 threads is refused with an error.
  static Result<std::unique_ptr<FixedPool>> create(std::size_t threads);

  // Stops and joins the workers. Never call it from a task.
  ~FixedPool();
  FixedPool(const FixedPool&) = delete;
  FixedPool& operator=(const FixedPool&) = delete;

  std::size_t size() const { return threads_.size(); }

  // Calls task(i) once for every i in [0, count), spread over the workers,
  // and blocks until every worker is done; the calling thread runs none of
  // them. When a task throws, no further task is started and the result is
  // task_error of the first exception. One caller at a time; never from a task.
  Result<void> run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  FixedPool() = default;
  void worker_loop();
  void stop_and_join();

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  // Bumped once per run(); each worker takes part in every generation once.
  std::uint64_t generation_ = 0;
  std::size_t busy_ = 0;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr first_error_;
};

// "worker task failed: {what}" for an exception a task let escape (non-null).
Error task_error(const std::exception_ptr& error);

// f(i) for every i in [0, count) on the pool, the results in index order
// whatever order they were computed in.
template <class T, class F>
Result<std::vector<T>> map_indexed(FixedPool& pool, std::size_t count, F&& f) {
  std::vector<std::optional<T>> slots(count);
  const std::function<void(std::size_t)> task = [&](std::size_t i) { slots[i].emplace(f(i)); };
  ORLO_CHECK(pool.run(count, task));
  std::vector<T> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace orlo::pool
