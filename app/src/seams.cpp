/*
 * Binds the seams to the real clocks, thread sleep and mount table, and turns durations into whole
 * seconds.
 */
#include "seams.h"

#include <thread>

#include "mounts.h"

namespace vantor {

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Casting a negative count to unsigned would wrap to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Seams Seams::system() {
  return Seams{
      .clocks = orlo::platform::Clocks::system(),
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .mount_points = [] { return mounts::read_mount_points(); },
      .measure = [](const std::string& mount_point) { return mounts::measure_volume(mount_point); },
  };
}

}  // namespace vantor
