#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "seams.h"
#include "util/result.h"

// The background task that warns once when the volume of the home folder
// runs low on free space, and again only after the space has recovered (or
// the monitor was off) and fallen again.
namespace vantor::disk_monitor {

inline constexpr std::string_view kAlertTitle = "Vantor Disk Space Alert";

// The mount point holding `path`: among those that are a prefix of it by
// whole components ("/" holds every absolute path, "/Vol" does not hold
// "/Volumes/x"), the longest in bytes; of equally long ones the last listed.
// "no disk found for path {}" when none holds it.
orlo::Result<std::string> select_volume(std::string_view path, const std::vector<std::string>& mount_points);

// The space of the volume holding `path`, the path taken as it is (no links
// resolved): the volumes are listed afresh and only the chosen one is measured.
orlo::Result<DiskSnapshot> read_disk_snapshot(const std::string& path, const Seams& seams);

// available × 100 ÷ total, rounded down; 0 for a total of 0 or a product
// beyond 64 bits; never above 100.
std::uint8_t free_percent(const DiskSnapshot& snapshot);

// The monitor's passes with the alert latch they share. Tests drive pass()
// one at a time; spawn() runs them for ever.
class Loop {
 public:
  explicit Loop(App app) : app_(app) {}

  // Reads the monitor settings and the home folder under the service lock,
  // then (when enabled) measures and notifies on the fall to or below the
  // threshold. Gives the sleep before the next pass: the interval, or
  // background::kRetryPause when the lock was poisoned.
  std::chrono::nanoseconds pass();

  // True once the alert of the current low-space period was sent.
  bool alerted() const { return alerted_; }

 private:
  App app_;
  bool alerted_ = false;
};

// Starts the endless loop on a thread of its own and returns at once; the
// first pass runs right away.
void spawn(App app);

}  // namespace vantor::disk_monitor
