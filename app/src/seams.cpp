#include "seams.h"

#include <thread>

#include "mounts.h"

namespace vantor {

Seams Seams::system() {
  return Seams{
      .clocks = orlo::platform::Clocks::system(),
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .mount_points = [] { return mounts::read_mount_points(); },
      .measure = [](const std::string& mount_point) { return mounts::measure_volume(mount_point); },
  };
}

}  // namespace vantor
