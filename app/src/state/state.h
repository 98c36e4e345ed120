#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "analyzer/service.h"
#include "fs/steps.h"
#include "platform/environment.h"
#include "scan/dev_cache/types.h"
#include "state/moves.h"
#include "types/category.h"
#include "types/command.h"
#include "util/error.h"
#include "util/poisonable.h"
#include "util/result.h"

// The state the commands, the shell's handlers and the background tasks
// share for the life of the process.
namespace vantor::state {

// The development-cache scan the cleanup preview and the cleanup work from.
// Replaced whole, never edited; readers get a copy.
struct CachedDevelopmentScan {
  std::vector<std::string> roots;
  std::vector<orlo::types::category::DevelopmentCacheCategory> categories;
  orlo::scan::dev_cache::DevelopmentCacheScanReport report;

  friend bool operator==(const CachedDevelopmentScan&, const CachedDevelopmentScan&) = default;
};

// Where start-up writes its warnings: each call is one whole line, newline
// included. Empty: standard error.
using WarningSink = std::function<void(std::string_view line)>;

// Built once before the shell and never replaced. Every member may be used
// from any thread. No holder of one of the three locks takes another.
class AppState {
 public:
  using HistoryEntry = orlo::types::command::ScheduledScanHistoryEntry;

  // Builds the engine service for `env` (its error is returned unchanged),
  // purges the restore area's expired entries (a failure is one warning line
  // and start-up goes on) and loads the scan history (a file that cannot be
  // read or parsed fails start-up; an absent one is an empty history). Never
  // reads the process's own home: main passes Environment::from_process().
  static orlo::Result<std::unique_ptr<AppState>> create(orlo::platform::Environment env, WarningSink warn = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Makes these the current development-cache scan, dropping the previous one.
  orlo::Result<void> cache_development_scan(std::vector<std::string> roots,
                                            std::vector<orlo::types::category::DevelopmentCacheCategory> categories,
                                            orlo::scan::dev_cache::DevelopmentCacheScanReport report);
  // A copy of the current scan; none when nothing is stored.
  orlo::Result<std::optional<CachedDevelopmentScan>> current_development_scan();
  // Forgets the current scan; nothing stored is no error.
  orlo::Result<void> clear_current_development_scan();

  // Records `entry` (its change against the previous front computed here)
  // and rewrites the history file, holding the history lock throughout.
  // Gives the whole history, newest first. When the file cannot be written
  // the answer is the operating system's text and the entry stays in memory;
  // the next successful append writes it. Callers send the event
  // (history::emit_updated) only on success.
  orlo::Result<std::vector<HistoryEntry>> append_scan_history_entry(HistoryEntry entry);
  // The history held in memory, newest first.
  orlo::Result<orlo::types::command::ScheduledScanHistoryListCommandResponse> scheduled_scan_history();

  // Runs `f(service)` with the service lock held and gives what f returns
  // (a Result). A poisoned lock answers "failed to lock service: {}" and f
  // does not run. An exception leaving f is caught before the lock is let
  // go, so it does not poison it: the answer is then the exception's what()
  // ("unknown exception" for one of no std::exception type). Every engine
  // command waits for f: keep it to copies and swaps, never a file read or
  // a wait, and let it leave the service whole when it throws.
  template <class F>
  std::invoke_result_t<F&, orlo::analyzer::service::OrloService&> with_service(F&& f) {
    auto guard = service.lock();
    if (!guard) return service_lock_failed(guard.error());
    try {
      return f(**guard);
    } catch (...) {
      return orlo::Error::message(orlo::exception_text(std::current_exception()));
    }
  }

  // Taken through with_service; tests reach it directly to poison or edit it.
  orlo::Poisonable<orlo::analyzer::service::OrloService> service;
  orlo::Poisonable<std::deque<HistoryEntry>> scan_history;
  orlo::Poisonable<std::optional<CachedDevelopmentScan>> cached_development_scan;
  // Held while a manual or scheduled scan runs; taken by compare-and-swap.
  const std::shared_ptr<std::atomic<bool>> scan_running = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> scan_cancel_requested = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> development_scan_cancel_requested =
      std::make_shared<std::atomic<bool>>(false);
  const std::string history_path;
  // The releases and restores now running; the user's quit waits for them.
  moves::Gate moves;

 private:
  AppState(orlo::analyzer::service::OrloService svc, std::deque<HistoryEntry> history, std::string path,
           orlo::fs::steps::Steps steps);

  static orlo::Error service_lock_failed(const orlo::Error& mark);

  // How the history file is synced: the service's own steps.
  const orlo::fs::steps::Steps history_steps_;
};

}  // namespace vantor::state
