#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "util/result.h"

// What the application reads of time and of the mounted volumes, one seam
// each, so tests script them: the background loops sleep through `sleep`
// and measure the disk through `mount_points` and `measure`.
namespace vantor {

// What a volume reports of its space, in bytes.
struct DiskSnapshot {
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const DiskSnapshot&, const DiskSnapshot&) = default;
};

using Sleep = std::function<void(std::chrono::nanoseconds)>;
// The mount points of the mounted volumes, in the system's order.
using MountPoints = std::function<orlo::Result<std::vector<std::string>>()>;
// The space of the volume mounted at a mount point.
using Measure = std::function<orlo::Result<DiskSnapshot>(const std::string& mount_point)>;

// Whole seconds of a duration, rounded down; 0 for a negative one.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d);

struct Seams {
  orlo::platform::Clocks clocks;
  Sleep sleep;
  MountPoints mount_points;
  Measure measure;

  // The system's clocks, a real sleep, /proc/self/mountinfo and statvfs.
  static Seams system();
};

}  // namespace vantor
