#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "analyzer/progress.h"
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

// The stop of a scan its command may leave behind: the command waits until
// the scan's thread hands its result or the stop is given, whichever comes
// first, so a scan stuck in a folder that never answers (a hung network or
// FUSE mount) holds no command past a cancel. Shared by the command, the
// scan's thread and the cancels; every member may be called from any thread.
class ScanStop {
 public:
  // Wakes the waiter; the scan's cancel checks see it too.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Runs `hand` (which stores the result) under the stop's lock and wakes
  // the waiter.
  template <class F>
  void finish(F&& hand) {
    {
      std::lock_guard lock(mu_);
      hand();
    }
    cv_.notify_all();
  }
  // Waits until `ready()` holds or the stop is given; false once stopped,
  // whether or not the result came too.
  template <class P>
  bool wait(P ready) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_.load() || ready(); });
    return !stopped_.load();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

// One accepted cleanup as cancel_cleanup reaches it: its progress once made,
// and whether a cancel came while it was still preparing, kept for it. Read
// and written only under the cleanup slot's lock. The progress is not kept
// alive from here: the cleanup's own references decide when its channel
// closes.
struct AcceptedCleanup {
  std::weak_ptr<orlo::analyzer::progress::CleanupProgress> progress;
  bool cancel_kept = false;
  // The scan of its input report while it runs: a cancel stops it.
  std::shared_ptr<ScanStop> input_scan;
};

// The scans that hold the one running flag: at most one of them runs at a
// time. The rule scan and the development-cache scan each have a cancel
// flag of their own; the scheduled scan has none.
enum class ScanKind { Rule, DevelopmentCache, Scheduled };

// Defined by the tests alone: how they poison a lock or hold the running
// flag behind the state's back.
struct AppStateAccess;

// Built once before the shell and never replaced. Every member function may
// be called from any thread. No holder of one of the state's locks takes
// another.
class AppState {
 public:
  using HistoryEntry = orlo::types::command::ScheduledScanHistoryEntry;

  // Holds the running flag from a successful take until release, which
  // happens exactly once: explicitly or when the hold goes, however the scan
  // ends. Releasing stores false into the scan's cancel flag, then into the
  // running flag, so a scan that starts in between cannot lose the cancel
  // its user gives it.
  class ScanHold {
   public:
    ScanHold(ScanHold&& other) noexcept;
    ScanHold& operator=(ScanHold&&) = delete;
    ScanHold(const ScanHold&) = delete;
    ~ScanHold() { release(); }

    void release();
    // The scan's cancel flag, for its engine job; null for the scheduled scan.
    std::shared_ptr<const std::atomic<bool>> cancel() const { return cancel_; }

   private:
    friend class AppState;
    ScanHold(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<bool>> cancel)
        : running_(std::move(running)), cancel_(std::move(cancel)) {}
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<bool>> cancel_;
  };

  // Builds the engine service for `env` (its error is returned unchanged),
  // purges the restore area's expired entries (a failure is one warning line
  // and start-up goes on) and loads the scan history (a file that cannot be
  // read or parsed fails start-up; an absent one is an empty history). Never
  // reads the process's own home: main passes Environment::from_process().
  static orlo::Result<std::unique_ptr<AppState>> create(orlo::platform::Environment env, WarningSink warn = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Runs `f(service)` with the service lock held and gives what f returns
  // (a Result). A poisoned lock answers "failed to lock service: {}" and f
  // does not run. An exception leaving f is caught before the lock is let
  // go, so it does not poison it: the answer is then the exception's what()
  // ("unknown exception" for one of no std::exception type). Every engine
  // command waits for f: keep it to copies and swaps, never a file read or
  // a wait, and let it leave the service whole when it throws.
  template <class F>
  std::invoke_result_t<F&, orlo::analyzer::service::OrloService&> with_service(F&& f) {
    auto guard = service_.lock();
    if (!guard) return service_lock_failed(guard.error());
    try {
      return f(**guard);
    } catch (...) {
      return orlo::Error::message(orlo::exception_text(std::current_exception()));
    }
  }
  // A copy of the engine service taken under its lock, which is released at
  // once; with_service's texts when it cannot be taken.
  orlo::Result<orlo::analyzer::service::OrloService> copy_service();

  // The running flag for a scan of `kind`, taken by compare-and-swap; none
  // while another scan holds it. A rule or development-cache scan's cancel
  // flag is then cleared: a cancel given while nothing ran is not its own.
  std::optional<ScanHold> take_scan(ScanKind kind);
  // Asks the rule or development-cache scan to stop (one sequentially
  // consistent store); a flag set while nothing runs is cleared by the next
  // scan's start. The scheduled scan cannot be cancelled: nothing happens.
  // A rule-scan cancel also stops every input scan running (below).
  void request_cancel(ScanKind kind);

  // The rule scans that cleanup previews and cleanups run for their input
  // reports, which hold no running flag: each is registered while it runs,
  // and cancel_scan stops every one registered. A cancel given before one
  // begins is not its own.
  std::shared_ptr<ScanStop> begin_input_scan();
  void end_input_scan(const std::shared_ptr<ScanStop>& stop);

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
  const std::string& history_path() const { return history_path_; }

  // The slot of the latest accepted cleanup, one for the state; empty while
  // none runs. A cleanup takes it as soon as its call is accepted, fills in
  // its progress once its checks have passed and empties it, if it still
  // holds that cleanup, before it answers; cancel_cleanup takes it out. A
  // poisoned slot answers "failed to lock cleanup progress: {}" where an
  // answer is given, and is left as it is.
  //
  // Puts `accepted` in the slot in place of (not cancelling) an earlier one.
  void admit_cleanup(const std::shared_ptr<AcceptedCleanup>& accepted);
  // Hands `accepted` the stop of its input scan (none: the scan has ended).
  // A cancel kept for it stops the scan at once; one that comes while it
  // runs, too.
  void set_cleanup_input_scan(const std::shared_ptr<AcceptedCleanup>& accepted, std::shared_ptr<ScanStop> stop);
  // Hands `progress` to `accepted`; a cancel kept for it reaches it here,
  // before anything moves.
  orlo::Result<void> fill_cleanup(const std::shared_ptr<AcceptedCleanup>& accepted,
                                  const std::shared_ptr<orlo::analyzer::progress::CleanupProgress>& progress);
  // Empties the slot if it still holds `accepted`: a cleanup accepted later
  // keeps its place, and with it its cancel.
  void drop_cleanup(const std::shared_ptr<AcceptedCleanup>& accepted);
  // Takes the latest accepted cleanup out and cancels it: its progress at
  // once, or, while it still prepares, through the cancel kept for it. False
  // when the slot was empty.
  orlo::Result<bool> cancel_cleanup();

  // The releases and restores now running; the user's quit waits for them.
  moves::Gate& moves() { return moves_; }

 private:
  friend struct AppStateAccess;

  AppState(orlo::analyzer::service::OrloService svc, std::deque<HistoryEntry> history, std::string path,
           orlo::fs::steps::Steps steps);

  static orlo::Error service_lock_failed(const orlo::Error& mark);

  orlo::Poisonable<orlo::analyzer::service::OrloService> service_;
  orlo::Poisonable<std::deque<HistoryEntry>> scan_history_;
  orlo::Poisonable<std::optional<CachedDevelopmentScan>> cached_development_scan_;
  orlo::Poisonable<std::shared_ptr<AcceptedCleanup>> cleanup_;
  // Held while a manual or scheduled scan runs. Shared with each scan's
  // hold, and the cancel flags with the engine jobs, which may outlive the
  // command that started them.
  const std::shared_ptr<std::atomic<bool>> scan_running_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> scan_cancel_requested_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> development_scan_cancel_requested_ =
      std::make_shared<std::atomic<bool>>(false);
  const std::string history_path_;
  moves::Gate moves_;
  std::mutex input_scans_mu_;
  std::vector<std::shared_ptr<ScanStop>> input_scans_;
  // How the history file is synced: the service's own steps.
  const orlo::fs::steps::Steps history_steps_;
};

}  // namespace vantor::state
