#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace orlo {

// What lock() of a poisoned Poisonable answers.
inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

// A value behind a mutex that remembers when a holder ended abnormally: an
// exception leaving a Guard marks the value poisoned, and every later lock()
// fails with kPoisonedLockMessage instead of handing out a value that may be
// half updated. C++ mutexes do not do this on their own. Safe on any thread.
template <class T>
class Poisonable {
 public:
  // Holds the lock and gives access to the value until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // More exceptions in flight than when the lock was taken: this holder is
      // being unwound.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& owner) : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}

    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the lock is free. A poisoned value gives the error and the
  // lock is released again at once.
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return Error::message(std::string(kPoisonedLockMessage));
    return Result<Guard>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace orlo
