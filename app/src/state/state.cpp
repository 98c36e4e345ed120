#include "state/state.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "state/history.h"

namespace vantor::state {
namespace {

using orlo::Error;
using orlo::Result;
using orlo::analyzer::service::OrloService;

Error lock_failed(std::string_view what, const Error& mark) {
  return Error::message(fmt::format("failed to lock {}: {}", what, mark.message()));
}

constexpr std::string_view kServiceLock = "service";
constexpr std::string_view kDevelopmentScanLock = "current development scan";
constexpr std::string_view kHistoryLock = "scan history";

}  // namespace

Error AppState::service_lock_failed(const Error& mark) { return lock_failed(kServiceLock, mark); }

AppState::AppState(OrloService svc, std::deque<HistoryEntry> history, std::string path, orlo::fs::steps::Steps steps)
    : service(std::move(svc)),
      scan_history(std::move(history)),
      history_path(std::move(path)),
      history_steps_(std::move(steps)) {}

Result<std::unique_ptr<AppState>> AppState::create(orlo::platform::Environment env, WarningSink warn) {
  ORLO_TRY(OrloService svc, OrloService::create(std::move(env)));
  if (auto purged = svc.cleanup_expired_restore_entries(); !purged.ok()) {
    const std::string line = fmt::format("warning: failed to cleanup restore entries: {}\n", purged.error().message());
    if (warn) {
      warn(line);
    } else {
      std::fputs(line.c_str(), stderr);
    }
  }
  std::string path = history::path_for_home(svc.home());
  ORLO_TRY(auto loaded, history::load(path));
  orlo::fs::steps::Steps steps = svc.environment().steps;
  return std::unique_ptr<AppState>(new AppState(std::move(svc), std::move(loaded), std::move(path), std::move(steps)));
}

Result<void> AppState::cache_development_scan(std::vector<std::string> roots,
                                              std::vector<orlo::types::category::DevelopmentCacheCategory> categories,
                                              orlo::scan::dev_cache::DevelopmentCacheScanReport report) {
  auto guard = cached_development_scan.lock();
  if (!guard.ok()) return lock_failed(kDevelopmentScanLock, guard.error());
  **guard = CachedDevelopmentScan{
      .roots = std::move(roots), .categories = std::move(categories), .report = std::move(report)};
  return orlo::ok();
}

Result<std::optional<CachedDevelopmentScan>> AppState::current_development_scan() {
  auto guard = cached_development_scan.lock();
  if (!guard.ok()) return lock_failed(kDevelopmentScanLock, guard.error());
  return **guard;
}

Result<void> AppState::clear_current_development_scan() {
  auto guard = cached_development_scan.lock();
  if (!guard.ok()) return lock_failed(kDevelopmentScanLock, guard.error());
  (*guard)->reset();
  return orlo::ok();
}

Result<std::vector<AppState::HistoryEntry>> AppState::append_scan_history_entry(HistoryEntry entry) {
  auto guard = scan_history.lock();
  if (!guard.ok()) return lock_failed(kHistoryLock, guard.error());
  std::deque<HistoryEntry>& held = **guard;
  history::push_front(held, std::move(entry));
  // The lock stays held across the write, so the file receives the histories
  // in the order the entries came and never two writes at once.
  ORLO_CHECK(history::save(history_steps_, history_path, held));
  return std::vector<HistoryEntry>(held.begin(), held.end());
}

Result<orlo::types::command::ScheduledScanHistoryListCommandResponse> AppState::scheduled_scan_history() {
  auto guard = scan_history.lock();
  if (!guard.ok()) return lock_failed(kHistoryLock, guard.error());
  return orlo::types::command::ScheduledScanHistoryListCommandResponse{
      .entries = std::vector<HistoryEntry>((*guard)->begin(), (*guard)->end())};
}

}  // namespace vantor::state
