#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app.h"
#include "seams.h"

// What the two endless background tasks share: their pause after a poisoned
// lock, how a settings interval becomes a sleep, and the thread that runs
// their passes.
namespace vantor::background {

// The pause after a pass found a lock poisoned.
inline constexpr std::chrono::nanoseconds kRetryPause = std::chrono::seconds(5);
// Intervals above this (only a hand-edited settings file holds them) sleep
// this long: it keeps every clock sum far from overflowing and is "never" in
// practice.
inline constexpr std::chrono::seconds kMaxInterval = std::chrono::hours(24 * 365 * 10);

// The settings' interval as a sleep: at least one second, so a hand-edited 0
// never makes a loop spin, and at most kMaxInterval.
std::chrono::nanoseconds interval(std::uint64_t seconds);

// What is left of `period` once `elapsed` has passed; zero when nothing is.
std::chrono::nanoseconds remaining(std::chrono::nanoseconds period, std::chrono::nanoseconds elapsed);

// One pass of a loop; gives how long to sleep before the next.
using Pass = std::function<std::chrono::nanoseconds()>;

// Runs passes for ever, sleeping through `sleep` what each gives. A pass that
// throws is tried again after kRetryPause; an exception from `sleep` ends the
// loop (how a test stops it).
void run(const Pass& pass, const Sleep& sleep);

// run() on a thread of its own that is never joined; returns at once.
void spawn(Pass pass, Sleep sleep);

// spawn() of the passes of one Loop built from `app` (the loop lives with
// the thread), sleeping through the app's seams.
template <class Loop>
void spawn_loop(App app) {
  auto loop = std::make_shared<Loop>(app);
  spawn([loop] { return loop->pass(); }, app.seams.sleep);
}

}  // namespace vantor::background
