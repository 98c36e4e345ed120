#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "types/progress.h"
#include "util/channel.h"
#include "util/poisonable.h"
#include "util/result.h"

namespace orlo::analyzer::progress {

using platform::WallClock;

// The time left in whole seconds, or none while no item is complete.
// `elapsed` is the time since the start (a negative one counts as 0); it
// counts with its fraction but as at least one millisecond. The larger of the
// item term and the byte term wins; while no byte is done yet the byte rate
// tells nothing, so the item term alone is the estimate then.
std::optional<std::uint64_t> estimate_remaining_seconds(std::uint64_t total_items, std::uint64_t completed_items,
                                                        std::uint64_t total_bytes, std::uint64_t completed_bytes,
                                                        std::chrono::nanoseconds elapsed);

// The progress and cancel state of one cleanup run. Held through a
// shared_ptr (by the cleanup and by the slot that the cancel command reaches);
// never copied. The counters never go down.
//
// Threads: one cleanup worker calls increment_item and set_current_item;
// request_cancel and is_cancelled may come from any thread at any time. Each
// value has its own lock, held only for one read or update, never two at once;
// events are sent after every lock is released.
class CleanupProgress {
 public:
  // A run of `total_items` items and `total_bytes` bytes whose events go to
  // `sender`, timed by `clock` (the environment's wall clock). The start time
  // is `clock()` now; nothing is sent yet.
  static std::shared_ptr<CleanupProgress> create(std::string progress_id, std::uint64_t total_items,
                                                 std::uint64_t total_bytes,
                                                 Sender<types::progress::CleanupProgressEvent> sender, WallClock clock);

  CleanupProgress(const CleanupProgress&) = delete;
  CleanupProgress& operator=(const CleanupProgress&) = delete;

  // One item finished with `bytes` (its share of the finding's size), then
  // one event. After a cancel: "Operation cancelled", nothing counted or sent.
  // A failed send leaves the item counted.
  Result<void> increment_item(std::uint64_t bytes);

  // The path now worked on, then one event. After a cancel: "Operation
  // cancelled" and the item is dropped.
  Result<void> set_current_item(std::string item);

  Result<std::uint64_t> completed_item_count();

  // Sets the cancel flag; from any thread, any number of times.
  void request_cancel();
  bool is_cancelled() const;

  // Sends one event with the counts so far; status Cancelled when the flag
  // is set by now, otherwise Processing. Fails with "failed to send progress
  // event: {}" once the receiver is gone, or with a lock's failure.
  Result<void> send_progress_update();

 private:
  struct Tag {};

 public:
  // For create() only: the tag is private.
  CleanupProgress(Tag, std::string progress_id, std::uint64_t total_items, std::uint64_t total_bytes,
                  Sender<types::progress::CleanupProgressEvent> sender, WallClock clock);

 private:
  friend struct CleanupProgressProbe;  // lets tests poison a lock

  Sender<types::progress::CleanupProgressEvent> sender_;
  std::string progress_id_;
  WallClock clock_;
  std::chrono::system_clock::time_point start_time_;
  std::shared_ptr<Poisonable<std::uint64_t>> completed_items_;
  std::shared_ptr<Poisonable<std::uint64_t>> completed_bytes_;
  std::shared_ptr<Poisonable<std::optional<std::string>>> current_item_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::uint64_t total_items_;
  std::uint64_t total_bytes_;
};

}  // namespace orlo::analyzer::progress
