/*
 * Runs indexed tasks on a fixed set of threads and bounds how many threads a request gives. run()
 * publishes the task under mu_ and bumps generation_; each worker then claims indices from next_
 * until they run out or a task fails, and the last to finish wakes the caller.
 */
#include "util/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace orlo::pool {

std::size_t effective_parallelism_for(std::uint64_t requested, std::size_t hardware_threads) {
  const std::uint64_t cores = std::max<std::uint64_t>(hardware_threads, 1);
  // Halving the cap before doubling cannot overflow: 4 cores give 8, 200 cores give min(200, 128)
  // * 2 = 256.
  const std::uint64_t bound = std::min<std::uint64_t>(cores, kMaxWorkers / 2) * 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(requested, 1, bound));
}

std::size_t effective_parallelism(std::uint64_t requested) {
  return effective_parallelism_for(requested, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<FixedPool>> FixedPool::create(std::size_t threads) {
  if (threads == 0) return Error::message("a worker pool needs at least one thread");
  std::unique_ptr<FixedPool> pool(new FixedPool());
  try {
    pool->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) pool->threads_.emplace_back([p = pool.get()] { p->worker_loop(); });
  } catch (const std::system_error& e) {
    pool->stop_and_join();
    const auto& cat = e.code().category();
    if (cat == std::generic_category() || cat == std::system_category()) return Error::os(e.code().value());
    return Error::message(e.what());
  } catch (const std::exception& e) {
    pool->stop_and_join();
    return Error::message(e.what());
  }
  return pool;
}

FixedPool::~FixedPool() { stop_and_join(); }

void FixedPool::stop_and_join() {
  {
    // Setting the flag under the mutex keeps a worker from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void FixedPool::worker_loop() {
  // Matches the initial generation_, so a thread that starts only after the first run() has begun
  // still joins it.
  std::uint64_t seen = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* task = task_;
    const std::size_t count = count_;
    lk.unlock();
    while (!failed_.load()) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count) break;
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard guard(mu_);
        if (!first_error_) first_error_ = std::current_exception();
        failed_.store(true);
      }
    }
    lk.lock();
    if (--busy_ == 0) done_cv_.notify_all();
  }
}

Result<void> FixedPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return ok();
  std::unique_lock lk(mu_);
  task_ = &task;
  count_ = count;
  next_.store(0);
  failed_.store(false);
  first_error_ = nullptr;
  // Idle workers count too, even when there are fewer tasks than threads: each must be finished
  // with the task pointer before run() returns and the caller's function may be destroyed.
  busy_ = threads_.size();
  ++generation_;
  work_cv_.notify_all();
  done_cv_.wait(lk, [&] { return busy_ == 0; });
  task_ = nullptr;
  if (first_error_) return task_error(first_error_);
  return ok();
}

Error task_error(const std::exception_ptr& error) {
  return Error::message(fmt::format("worker task failed: {}", exception_text(error)));
}

}  // namespace orlo::pool
