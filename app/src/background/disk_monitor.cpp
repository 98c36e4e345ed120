/*
 * Watches the free space of one volume and notifies when it falls to the threshold. Each pass
 * copies the settings out of the service, selects and measures the volume, and compares the
 * percentage; only the latch alerted_ carries over to the next pass. A failed measurement is not
 * reported and simply waits for the next interval.
 */
#include "background/disk_monitor.h"

#include <fmt/format.h>

#include <limits>

#include "background/background.h"
#include "state/state.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace vantor::disk_monitor {

orlo::Result<std::string> select_volume(std::string_view path, const std::vector<std::string>& mount_points) {
  const std::string* chosen = nullptr;
  for (const auto& mount_point : mount_points) {
    if (!orlo::pathx::starts_with(path, mount_point)) continue;
    // For "/Volumes/x/f", both "/" and "/Volumes/x" match, and the longer one wins whatever the
    // listing order.
    if (chosen == nullptr || mount_point.size() >= chosen->size()) chosen = &mount_point;
  }
  if (chosen == nullptr) return orlo::Error::message(fmt::format("no disk found for path {}", orlo::utf8::lossy(path)));
  return *chosen;
}

orlo::Result<DiskSnapshot> read_disk_snapshot(const std::string& path, const Seams& seams) {
  ORLO_TRY(const auto mount_points, seams.mount_points());
  ORLO_TRY(const std::string volume, select_volume(path, mount_points));
  return seams.measure(volume);
}

std::uint8_t free_percent(const DiskSnapshot& snapshot) {
  // The limit is tested before multiplying, because the product would wrap around above it. It
  // lies near 184 petabytes.
  if (snapshot.total_bytes == 0 || snapshot.available_bytes > std::numeric_limits<std::uint64_t>::max() / 100) return 0;
  // Multiplying first keeps the precision: 999 of 10000 gives 99900 / 10000 = 9, while dividing
  // first would give 0.
  const std::uint64_t percent = snapshot.available_bytes * 100 / snapshot.total_bytes;
  return static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
}

std::chrono::nanoseconds Loop::pass() {
  orlo::types::config::MonitorConfig settings;
  std::string home;
  const auto read =
      app_.state.with_service([&](const orlo::analyzer::service::OrloService& held) -> orlo::Result<void> {
        // Copying both values lets the measurement below run after with_service has returned.
        settings = held.app_config().monitor;
        home = held.home();
        return orlo::ok();
      });
  if (!read.ok()) return background::kRetryPause;
  if (!settings.enabled) {
    // Clearing the latch lets a monitor that is switched on again alert even if space stayed low
    // throughout.
    alerted_ = false;
    return background::interval(settings.interval_seconds);
  }
  // A failed snapshot leaves the latch as it was, so a passing error cannot cause a second alert.
  if (auto snapshot = read_disk_snapshot(home, app_.seams); snapshot.ok()) {
    const std::uint8_t percent = free_percent(*snapshot);
    const bool low = percent <= settings.threshold_percent;
    if (low && !alerted_) {
      (void)app_.shell.notify(std::string(kAlertTitle),
                              fmt::format("Free space is at {}% (threshold {}%). Open Vantor to clean up space.",
                                          unsigned{percent},
                                          unsigned{settings.threshold_percent}));
    }
    // With a threshold of 10, readings of 12, 9, 8, 11 and 10 notify at the 9 and at the final 10.
    // The latch is set even when notify fails, so that alert is not repeated.
    alerted_ = low;
  }
  return background::interval(settings.interval_seconds);
}

void spawn(App app) { background::spawn_loop<Loop>(app); }

}  // namespace vantor::disk_monitor
