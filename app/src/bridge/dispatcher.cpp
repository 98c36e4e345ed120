#include "bridge/dispatcher.h"

#include <system_error>
#include <utility>

namespace vantor::bridge {

DispatcherPool::DispatcherPool() : DispatcherPool(Options{}) {}

DispatcherPool::DispatcherPool(Options options) : options_(options) {}

DispatcherPool::~DispatcherPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the handles here means a worker that leaves later finds itself
    // gone from `running_` and just returns.
    for (auto& [id, thread] : running_) all.push_back(std::move(thread));
    running_.clear();
    for (auto& thread : retired_) all.push_back(std::move(thread));
    retired_.clear();
  }
  work_cv_.notify_all();
  reap(std::move(all));
}

orlo::Result<void> DispatcherPool::submit(std::function<void()> job) {
  std::vector<std::thread> finished;
  orlo::Result<void> out;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return orlo::Error::message("the dispatcher pool is shutting down");
    finished.swap(retired_);
    jobs_.push_back(std::move(job));
    // Idle threads that were already woken still count as idle until they
    // take a job, so this starts a thread exactly when none is free for it.
    if (idle_ >= jobs_.size()) {
      work_cv_.notify_one();
    } else if (running_.size() < options_.max_threads) {
      try {
        // Started under the lock: the worker's first step takes it, so its
        // handle is in `running_` before it can retire.
        std::thread thread(&DispatcherPool::worker, this);
        const std::thread::id id = thread.get_id();
        running_.emplace(id, std::move(thread));
      } catch (const std::system_error& e) {
        // With threads running the job just waits for one of them.
        if (running_.empty()) {
          jobs_.pop_back();
          out = orlo::Error::os(e.code().value());
        }
      }
    }
  }
  reap(std::move(finished));
  return out;
}

std::size_t DispatcherPool::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

std::size_t DispatcherPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_;
}

void DispatcherPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A failed job must not take its thread down; whatever it was to
        // answer is answered when its reply is destroyed.
      }
      // Destroyed before the lock is taken again: a job's captures may
      // answer a page or submit more work.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(lock, options_.idle_retire, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  const auto self = running_.find(std::this_thread::get_id());
  if (self != running_.end()) {
    retired_.push_back(std::move(self->second));
    running_.erase(self);
  }
}

void DispatcherPool::reap(std::vector<std::thread> finished) {
  for (std::thread& thread : finished) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace vantor::bridge
