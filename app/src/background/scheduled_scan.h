#pragma once

#include <chrono>
#include <string_view>

#include "app.h"

// The background task that runs the rule scan once per interval while
// scheduled scans are on, records each outcome in the scan history, tells
// the page and, when asked, the user. It shares the running flag with the
// manual scans, so it never runs beside one.
namespace vantor::scheduled_scan {

inline constexpr std::string_view kTrigger = "ScheduledScan";
inline constexpr std::string_view kCompletedTitle = "Vantor Scheduled Scan Completed";
inline constexpr std::string_view kFailedTitle = "Vantor Scheduled Scan Failed";

// The task's passes; it keeps nothing between them. Tests drive pass() one
// at a time; spawn() runs them for ever.
class Loop {
 public:
  explicit Loop(App app) : app_(app) {}

  // One pass: reads the settings; when on, takes the running flag, scans a
  // copy of the service (nothing cancels it), notifies, records the entry and
  // sends the history event, and gives the flag back. Gives the sleep before
  // the next pass: background::kRetryPause when off or after a poisoned
  // lock, else what is left of the interval since the pass began (also when
  // a manual scan held the flag and the pass was skipped).
  std::chrono::nanoseconds pass();

 private:
  App app_;
};

// Starts the endless loop on a thread of its own and returns at once; an
// enabled task scans right away.
void spawn(App app);

}  // namespace vantor::scheduled_scan
