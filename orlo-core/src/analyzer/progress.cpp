/*
 * Counts the finished items and bytes of a cleanup, estimates the time left and reports each
 * update as an event. Both updating calls take the same path: refuse once cancelled, change a
 * value under its lock, release it, then build an event from fresh reads of all three values. The
 * cancel flag is an atomic outside those locks, so a request never waits for an update and is met
 * by the next one. Lock and send failures are returned to the caller.
 */
#include "analyzer/progress.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

namespace orlo::analyzer::progress {
namespace {

using types::progress::CleanupProgressEvent;
using types::progress::CleanupProgressStatus;

Error cancelled_error() { return Error::message("Operation cancelled"); }

// `what` names the value whose lock failed, so the message tells the three locks apart.
Error lock_error(const char* what, const Error& poisoned) {
  return Error::message(fmt::format("failed to lock {}: {}", what, poisoned.message()));
}

// Rounded up, as whole seconds; saturates at the largest value.
std::uint64_t whole_seconds(double seconds) {
  // Rounding up keeps unfinished work from showing as 0: 0.2 seconds gives 1.
  const double up = std::ceil(seconds);
  // 2^64 is exact as a double; anything at or above it (or not a number) saturates.
  if (!(up < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  // The cast is defined only for values that fit, which the test above ensures at the top and this
  // one at the bottom.
  return up <= 0 ? 0 : static_cast<std::uint64_t>(up);
}

// Unsigned subtraction would wrap to a huge number if more was done than planned; that case counts
// as nothing left.
std::uint64_t remaining(std::uint64_t total, std::uint64_t done) { return total > done ? total - done : 0; }

}  // namespace

// For example, 4 of 10 items and 100 of 1000 bytes in 8 seconds: 0.5 items per second leaves 12
// seconds for 6 items, 12.5 bytes per second leaves 72 for 900 bytes, and the result is 72.
std::optional<std::uint64_t> estimate_remaining_seconds(std::uint64_t total_items, std::uint64_t completed_items,
                                                        std::uint64_t total_bytes, std::uint64_t completed_bytes,
                                                        std::chrono::nanoseconds elapsed) {
  // Without this the item rate would be 0 and the division below meaningless.
  if (completed_items == 0) return std::nullopt;
  // A wall clock can be set back during a run, which makes the difference negative.
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  // The floor of one millisecond keeps both rates finite when no time has passed.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);

  const double item_rate = static_cast<double>(completed_items) / seconds;
  const std::uint64_t item_term =
      whole_seconds(static_cast<double>(remaining(total_items, completed_items)) / item_rate);

  std::uint64_t byte_term = 0;
  const std::uint64_t bytes_left = remaining(total_bytes, completed_bytes);
  // With no byte done yet the byte rate is 0 and its term would be endless:
  // the item term alone speaks then.
  if (bytes_left > 0 && completed_bytes > 0) {
    const double byte_rate = static_cast<double>(completed_bytes) / seconds;
    byte_term = whole_seconds(static_cast<double>(bytes_left) / byte_rate);
  }
  return std::max(item_term, byte_term);
}

std::shared_ptr<CleanupProgress> CleanupProgress::create(std::string progress_id, std::uint64_t total_items,
                                                         std::uint64_t total_bytes, Sender<CleanupProgressEvent> sender,
                                                         WallClock clock) {
  return std::make_shared<CleanupProgress>(
      Tag{}, std::move(progress_id), total_items, total_bytes, std::move(sender), std::move(clock));
}

// The start time is read through the member `clock_`, as the parameter has been moved from by
// then. Members are initialised in declaration order, so `clock_` must stay declared before
// `start_time_`.
CleanupProgress::CleanupProgress(Tag, std::string progress_id, std::uint64_t total_items, std::uint64_t total_bytes,
                                 Sender<CleanupProgressEvent> sender, WallClock clock)
    : sender_(std::move(sender)),
      progress_id_(std::move(progress_id)),
      clock_(std::move(clock)),
      start_time_(clock_()),
      completed_items_(std::make_shared<Poisonable<std::uint64_t>>(0)),
      completed_bytes_(std::make_shared<Poisonable<std::uint64_t>>(0)),
      current_item_(std::make_shared<Poisonable<std::optional<std::string>>>()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      total_items_(total_items),
      total_bytes_(total_bytes) {}

// The cancel check comes first so that a refused call changes no counter. A cancel arriving after
// it does not undo the count; the event then carries the Cancelled status.
Result<void> CleanupProgress::increment_item(std::uint64_t bytes) {
  if (is_cancelled()) return cancelled_error();
  {
    auto guard = completed_items_->lock();
    if (!guard.ok()) return lock_error("completed_items", guard.error());
    **guard += 1;
  }
  {
    // If this lock fails, the item above stays counted without its bytes and no event goes out.
    auto guard = completed_bytes_->lock();
    if (!guard.ok()) return lock_error("completed_bytes", guard.error());
    **guard += bytes;
  }
  return send_progress_update();
}

Result<void> CleanupProgress::set_current_item(std::string item) {
  if (is_cancelled()) return cancelled_error();
  {
    auto guard = current_item_->lock();
    if (!guard.ok()) return lock_error("current_item", guard.error());
    **guard = std::move(item);
  }
  return send_progress_update();
}

// Has no cancel check, so the cleanup can still compare counts after a cancel.
Result<std::uint64_t> CleanupProgress::completed_item_count() {
  auto guard = completed_items_->lock();
  if (!guard.ok()) return lock_error("completed_items", guard.error());
  return **guard;
}

// The release store pairs with the acquire load in is_cancelled().
void CleanupProgress::request_cancel() { cancelled_->store(true, std::memory_order_release); }

bool CleanupProgress::is_cancelled() const { return cancelled_->load(std::memory_order_acquire); }

// Does not refuse after a cancel, unlike the updating calls, so a last event with the Cancelled
// status can still be sent.
Result<void> CleanupProgress::send_progress_update() {
  CleanupProgressEvent event;
  event.progress_id = progress_id_;
  event.total_items = total_items_;
  event.total_bytes = total_bytes_;
  // One lock at a time: the three values need not be one snapshot.
  {
    auto guard = completed_items_->lock();
    if (!guard.ok()) return lock_error("completed_items", guard.error());
    event.completed_items = **guard;
  }
  {
    auto guard = completed_bytes_->lock();
    if (!guard.ok()) return lock_error("completed_bytes", guard.error());
    event.completed_bytes = **guard;
  }
  {
    auto guard = current_item_->lock();
    if (!guard.ok()) return lock_error("current_item", guard.error());
    event.current_item = **guard;
  }
  event.estimated_remaining_seconds =
      estimate_remaining_seconds(event.total_items,
                                 event.completed_items,
                                 event.total_bytes,
                                 event.completed_bytes,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start_time_));
  // The flag is read after the counts, so a cancel made while they were gathered still shows in
  // this event.
  event.status.kind = is_cancelled() ? CleanupProgressStatus::Kind::Cancelled : CleanupProgressStatus::Kind::Processing;

  if (auto sent = sender_.send(std::move(event)); !sent.ok()) {
    return Error::message(fmt::format("failed to send progress event: {}", sent.error().message()));
  }
  return ok();
}

}  // namespace orlo::analyzer::progress
