/*
 * Keeps the engine service, the scan history, the latest development-cache scan and the current
 * cleanup, each behind its own lock, and turns a poisoned lock into an error or a quiet return.
 * Scans exclude one another through an atomic flag that a ScanHold gives back. A cleanup is
 * admitted, may be handed the stop of an input scan, is filled with its progress and is dropped; a
 * cancel can arrive between these steps and is kept until it can be passed on.
 */
#include "state/state.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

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
constexpr std::string_view kCleanupLock = "cleanup progress";

}  // namespace

Error AppState::service_lock_failed(const Error& mark) { return lock_failed(kServiceLock, mark); }

AppState::AppState(OrloService svc, std::deque<HistoryEntry> history, std::string path, orlo::fs::steps::Steps steps)
    : service_(std::move(svc)),
      scan_history_(std::move(history)),
      history_path_(std::move(path)),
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
  // Copied out first, because the next line moves `svc` away.
  orlo::fs::steps::Steps steps = svc.environment().steps;
  return std::unique_ptr<AppState>(new AppState(std::move(svc), std::move(loaded), std::move(path), std::move(steps)));
}

Result<OrloService> AppState::copy_service() {
  // The declared return type makes the copy inside the lambda, while with_service still holds the
  // lock; a bare reference would escape it.
  return with_service([](const OrloService& held) -> Result<OrloService> { return held; });
}

std::optional<AppState::ScanHold> AppState::take_scan(ScanKind kind) {
  bool expected = false;
  if (!scan_running_->compare_exchange_strong(expected, true)) return std::nullopt;
  std::shared_ptr<std::atomic<bool>> cancel;
  if (kind == ScanKind::Rule) cancel = scan_cancel_requested_;
  if (kind == ScanKind::DevelopmentCache) cancel = development_scan_cancel_requested_;
  // Cleared only after the running flag is won: a refused take that cleared it would wipe out a
  // cancel meant for the scan already running.
  if (cancel) cancel->store(false);
  return ScanHold(scan_running_, std::move(cancel));
}

void AppState::request_cancel(ScanKind kind) {
  if (kind == ScanKind::Rule) {
    scan_cancel_requested_->store(true);
    std::lock_guard lock(input_scans_mu_);
    // Each stop takes its own mutex while input_scans_mu_ is held, so code that runs under a
    // ScanStop's mutex, such as the callback of finish, must not begin or end an input scan: the
    // two could deadlock.
    for (const auto& stop : input_scans_) stop->stop();
  }
  if (kind == ScanKind::DevelopmentCache) development_scan_cancel_requested_->store(true);
}

void ScanStop::stop() {
  {
    std::lock_guard lock(mu_);
    // Stored under the mutex although it is atomic: otherwise the store and the notify could fall
    // between a waiter's check and its sleep, and the wake-up would be lost.
    stopped_.store(true);
  }
  cv_.notify_all();
}

std::shared_ptr<ScanStop> AppState::begin_input_scan() {
  auto stop = std::make_shared<ScanStop>();
  std::lock_guard lock(input_scans_mu_);
  input_scans_.push_back(stop);
  return stop;
}

void AppState::end_input_scan(const std::shared_ptr<ScanStop>& stop) {
  std::lock_guard lock(input_scans_mu_);
  // Compares pointers, so other scans stay registered, and a stop that is not in the list changes
  // nothing.
  std::erase(input_scans_, stop);
}

// Moving the pointers leaves `other` with a null running_, so its destructor releases nothing and
// the flag has one owner.
AppState::ScanHold::ScanHold(ScanHold&& other) noexcept
    : running_(std::move(other.running_)), cancel_(std::move(other.cancel_)) {}

void AppState::ScanHold::release() {
  if (!running_) return;
  if (cancel_) cancel_->store(false);
  running_->store(false);
  // Makes a second call return at once. Without it, the destructor after an explicit release would
  // clear the running flag of a scan started since.
  running_.reset();
  cancel_.reset();
}

Result<void> AppState::cache_development_scan(std::vector<std::string> roots,
                                              std::vector<orlo::types::category::DevelopmentCacheCategory> categories,
                                              orlo::scan::dev_cache::DevelopmentCacheScanReport report) {
  auto guard = cached_development_scan_.lock();
  if (!guard.ok()) return lock_failed(kDevelopmentScanLock, guard.error());
  **guard = CachedDevelopmentScan{
      .roots = std::move(roots), .categories = std::move(categories), .report = std::move(report)};
  return orlo::ok();
}

Result<std::optional<CachedDevelopmentScan>> AppState::current_development_scan() {
  auto guard = cached_development_scan_.lock();
  if (!guard.ok()) return lock_failed(kDevelopmentScanLock, guard.error());
  return **guard;
}

Result<void> AppState::clear_current_development_scan() {
  auto guard = cached_development_scan_.lock();
  if (!guard.ok()) return lock_failed(kDevelopmentScanLock, guard.error());
  (*guard)->reset();
  return orlo::ok();
}

Result<std::vector<AppState::HistoryEntry>> AppState::append_scan_history_entry(HistoryEntry entry) {
  auto guard = scan_history_.lock();
  if (!guard.ok()) return lock_failed(kHistoryLock, guard.error());
  std::deque<HistoryEntry>& held = **guard;
  history::push_front(held, std::move(entry));
  // The lock stays held across the write, so the file receives the histories
  // in the order the entries came and never two writes at once.
  ORLO_CHECK(history::save(history_steps_, history_path_, held));
  return std::vector<HistoryEntry>(held.begin(), held.end());
}

Result<orlo::types::command::ScheduledScanHistoryListCommandResponse> AppState::scheduled_scan_history() {
  auto guard = scan_history_.lock();
  if (!guard.ok()) return lock_failed(kHistoryLock, guard.error());
  return orlo::types::command::ScheduledScanHistoryListCommandResponse{
      .entries = std::vector<HistoryEntry>((*guard)->begin(), (*guard)->end())};
}

void AppState::admit_cleanup(const std::shared_ptr<AcceptedCleanup>& accepted) {
  // Declared before the guard because locals are destroyed in reverse order; if this is the last
  // reference, the old cleanup is destroyed with the slot unlocked.
  std::shared_ptr<AcceptedCleanup> replaced;  // let go of after the lock
  auto guard = cleanup_.lock();
  if (guard.ok()) replaced = std::exchange(**guard, accepted);
}

void AppState::set_cleanup_input_scan(const std::shared_ptr<AcceptedCleanup>& accepted,
                                      std::shared_ptr<ScanStop> stop) {
  auto guard = cleanup_.lock();
  // A poisoned slot reaches no cleanup: its cancel cannot come.
  if (!guard.ok()) return;
  accepted->input_scan = std::move(stop);
  // Covers a cancel that came before the scan was registered; one that comes later finds
  // input_scan set and stops it from cancel_cleanup.
  if (accepted->cancel_kept && accepted->input_scan) accepted->input_scan->stop();
}

Result<void> AppState::fill_cleanup(const std::shared_ptr<AcceptedCleanup>& accepted,
                                    const std::shared_ptr<orlo::analyzer::progress::CleanupProgress>& progress) {
  auto guard = cleanup_.lock();
  if (!guard.ok()) return lock_failed(kCleanupLock, guard.error());
  accepted->progress = progress;
  // The slot's lock orders this against cancel_cleanup: a cancel either came first and left
  // cancel_kept, or comes later and finds the progress, so none slips between.
  if (accepted->cancel_kept) progress->request_cancel();
  return orlo::ok();
}

void AppState::drop_cleanup(const std::shared_ptr<AcceptedCleanup>& accepted) {
  std::shared_ptr<AcceptedCleanup> dropped;  // let go of after the lock
  auto guard = cleanup_.lock();
  // If A was admitted and B then replaced it, dropping A finds B in the slot and leaves it there.
  if (guard.ok() && **guard == accepted) dropped = std::exchange(**guard, nullptr);
}

Result<bool> AppState::cancel_cleanup() {
  std::shared_ptr<AcceptedCleanup> accepted;  // let go of after the lock
  auto guard = cleanup_.lock();
  if (!guard.ok()) return lock_failed(kCleanupLock, guard.error());
  // Emptying the slot makes a second cancel answer false until another cleanup is admitted. The
  // cleanup shares the same object, so it still sees what is set below.
  accepted = std::exchange(**guard, nullptr);
  if (!accepted) return false;
  // The weak pointer yields nothing both before fill_cleanup has run and after the progress is
  // gone; either way the cancel is only noted, and the answer is still true.
  if (const auto running = accepted->progress.lock()) {
    running->request_cancel();
  } else {
    accepted->cancel_kept = true;
    if (accepted->input_scan) accepted->input_scan->stop();
  }
  return true;
}

}  // namespace vantor::state
