#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/result.h"

// The pool the command handlers run their work on: plain threads, started
// as work arrives and retired when idle, so a burst of slow commands does not
// queue behind one another and a quiet application holds no threads.
namespace vantor::bridge {

class DispatcherPool {
 public:
  struct Options {
    // Threads at most; past them jobs wait and start in arrival order.
    std::size_t max_threads = 64;
    // How long a thread waits for a job before it ends.
    std::chrono::milliseconds idle_retire{10'000};
  };

  DispatcherPool();
  explicit DispatcherPool(Options options);
  // Runs every job already submitted, then joins the threads. Never from a job.
  ~DispatcherPool();
  DispatcherPool(const DispatcherPool&) = delete;
  DispatcherPool& operator=(const DispatcherPool&) = delete;

  // Queues `job` and returns at once, from any thread (a job may submit
  // more). A new thread starts when every thread is busy and the cap allows.
  // Fails only when the pool is shutting down, or when no thread runs and
  // none could be started (the system's error); the job is then dropped.
  // An exception a job lets escape is swallowed: the thread goes on.
  orlo::Result<void> submit(std::function<void()> job);

  // Threads alive now, and of them those waiting for a job.
  std::size_t threads() const;
  std::size_t idle_threads() const;

 private:
  void worker();
  // Joins threads that have retired; called with the lock not held.
  void reap(std::vector<std::thread> finished);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> running_;
  // Retired threads' handles, joined by the next submit or the destructor.
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  // Threads that began but have not yet put their handle in `running_`.
  std::size_t starting_ = 0;
  bool stopping_ = false;
};

}  // namespace vantor::bridge
