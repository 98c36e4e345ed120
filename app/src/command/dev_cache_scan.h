#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "command/scan_records.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "scan/dev_cache/types.h"
#include "util/poisonable.h"

// The parts of the development-cache scan command that the cleanup's
// re-scan shares, and its progress throttle.
namespace vantor::command {

// The requested categories once those behind Full Disk Access are taken out
// where it is not granted.
struct PreparedScanCategories {
  std::vector<orlo::scan::dev_cache::DevelopmentCacheCategory> categories;
  // One per protected category removed, in request order, repeats included.
  std::vector<orlo::scan::dev_cache::DevelopmentCacheScanFailure> skip_failures;
  // Nothing was requested, or every category requested was removed.
  bool nothing_to_scan = false;

  friend bool operator==(const PreparedScanCategories&, const PreparedScanCategories&) = default;
};

// Asks `platform` for Full Disk Access and filters `requested` by it: with
// access granted the list stays whole; otherwise Docker and SystemCache are
// removed, each leaving its skip failure.
PreparedScanCategories prepare_scan_categories(
    const orlo::platform::Platform& platform,
    const std::vector<orlo::scan::dev_cache::DevelopmentCacheCategory>& requested);

// The failure recorded for a protected category left out, its path with the
// "~" it is shown with: Docker's for Docker, SystemCache's for any other
// (only these two are ever left out).
orlo::scan::dev_cache::DevelopmentCacheScanFailure protected_category_skip_failure(
    orlo::scan::dev_cache::DevelopmentCacheCategory category);

// The report of a scan that had nothing left to scan: no items and no
// category summaries, statistics complete, `failures` appended (each counts
// one failed path; beyond the report's limit only counted).
orlo::scan::dev_cache::DevelopmentCacheScanReport skipped_permission_report(
    std::uint64_t started_at, std::vector<orlo::scan::dev_cache::DevelopmentCacheScanFailure> failures);

// Decides which of the scanner's progress records reach the page: the first,
// every one above 99 %, every change of the percentage, and otherwise one per
// 250 ms. offer() may be called from every scanner thread at once; `send`
// runs under the throttle's lock, so the records leave in the order they
// were accepted. A `send` that throws poisons the throttle: every later
// record is dropped. `offered`, when given, sees every record under the
// lock, with the instant read for it, before it is judged.
class DevelopmentCacheProgressThrottle {
 public:
  using Send = std::function<void(const DevelopmentCacheScanProgressPayload&)>;
  static constexpr std::chrono::milliseconds kInterval{250};

  DevelopmentCacheProgressThrottle(orlo::platform::SteadyClock now, Send send, ProgressOffered offered = {})
      : now_(std::move(now)), send_(std::move(send)), offered_(std::move(offered)) {}

  void offer(const orlo::scan::dev_cache::DevelopmentCacheScanProgress& record);

 private:
  struct Sent {
    DevelopmentCacheScanProgressPayload payload;
    std::chrono::steady_clock::time_point at;
  };

  orlo::platform::SteadyClock now_;
  Send send_;
  ProgressOffered offered_;
  orlo::Poisonable<std::optional<Sent>> last_;
};

}  // namespace vantor::command
