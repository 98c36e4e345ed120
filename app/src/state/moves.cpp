/*
 * Counts running moves under a mutex and calls the stored end at most once, outside that mutex.
 */
#include "state/moves.h"

#include <utility>

namespace vantor::moves {

std::optional<Gate::Hold> Gate::enter() {
  std::lock_guard lock(mu_);
  if (ending_) return std::nullopt;
  ++running_;
  return Hold(this);
}

void Gate::end_when_idle(std::function<void()> end) {
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    ending_ = true;
    if (running_ > 0) {
      end_ = std::move(end);
      return;
    }
  }
  // Outside the lock: the end may ask the gate again.
  if (end) end();
}

bool Gate::ending() const {
  std::lock_guard lock(mu_);
  return ending_;
}

std::size_t Gate::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Gate::leave() {
  std::function<void()> end;
  {
    std::lock_guard lock(mu_);
    // With two moves running, the first leave makes the count 1 and keeps `end_`; the second makes
    // it 0 and takes it.
    if (--running_ == 0) end = std::exchange(end_, nullptr);
  }
  if (end) end();
}

}  // namespace vantor::moves
