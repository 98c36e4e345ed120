#include "background/background.h"

#include <thread>
#include <utility>

namespace vantor::background {

std::chrono::nanoseconds interval(std::uint64_t seconds) {
  const auto max = static_cast<std::uint64_t>(kMaxInterval.count());
  const std::uint64_t clamped = seconds == 0 ? 1 : (seconds > max ? max : seconds);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(clamped));
}

std::chrono::nanoseconds remaining(std::chrono::nanoseconds period, std::chrono::nanoseconds elapsed) {
  return elapsed >= period ? std::chrono::nanoseconds(0) : period - elapsed;
}

void run(const Pass& pass, const Sleep& sleep) {
  for (;;) {
    std::chrono::nanoseconds next = kRetryPause;
    try {
      next = pass();
    } catch (...) {
      // A holder that threw has poisoned its lock; the next passes see the
      // mark and keep retrying, as after any poisoned lock.
    }
    sleep(next);
  }
}

void spawn(Pass pass, Sleep sleep) {
  std::thread([pass = std::move(pass), sleep = std::move(sleep)] {
    try {
      run(pass, sleep);
    } catch (...) {
      // Only a sleep that throws gets here; the task ends with it.
    }
  }).detach();
}

}  // namespace vantor::background
