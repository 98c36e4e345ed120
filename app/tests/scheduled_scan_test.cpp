/*
 * Drives the scheduled scan loop one pass at a time and checks how long it asks to sleep, what it
 * records, and what it notifies and sends. A pass takes the running flag shared with manual scans,
 * scans the home, records the outcome, notifies if that is switched on, tells the page, and
 * returns the pause until the next pass. Clocks are scripted through the harness, so the pauses
 * are exact values. The last test starts the real background task and parks it at its first sleep.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "command/events.h"
#include "history.h"
#include "scheduled_scan.h"
#include "serial/json.h"
#include "state_fixture.h"
#include "support.h"

namespace vantor::scheduled_scan {
namespace {

using namespace std::chrono_literals;
using orlo::testing::make_dirs;
using orlo::testing::write_file;
using Strings = std::vector<std::string>;
using state::AppStateAccess;
using testing::Harness;

// A harness with scheduled scans on, a home holding one cache to find, and a
// steady clock that reads 1.5 s later from its second reading on: the scan
// "takes" 1.5 s, whatever else reads the clock.
struct Scheduled : Harness {
  // The clock below reaches this counter through `this`, so a Scheduled must stay where it was
  // built: a copy's clock would go on counting in the original.
  int steady_reads = 0;

  explicit Scheduled(Strings roots = {"~/code"}, bool notify = true, std::uint64_t interval = 3600) {
    // The configured root exists but is empty. The one cache to find lies in the home's own cache
    // folder, outside that root.
    make_dirs(home.home + "/code");
    write_file(home.home + "/.cache/go-build/aa/obj", std::string(512, 'g'));
    settings(roots, notify, interval);
    const auto start = fake.steady_now();
    // The first reading gives the start and later ones the start plus 1.5 s. A first pass with a
    // 3600 s interval therefore has 3598.5 s left, while a second pass on the same harness starts
    // and ends at the same reading and has the full 3600 s left.
    seams.clocks.steady = [this, start] { return start + (steady_reads++ == 0 ? 0ms : 1500ms); };
  }

  void settings(const Strings& roots, bool notify, std::uint64_t interval, bool enabled = true) {
    testing::change_settings(*state, [&](auto& c) {
      c.scan.project_roots = roots;
      c.scheduled_scan.enabled = enabled;
      c.scheduled_scan.notify_on_result = notify;
      c.scheduled_scan.interval_seconds = interval;
    });
  }

  std::vector<history::Entry> recorded() { return state->scheduled_scan_history().value().entries; }

  // What the same rule scan finds now.
  orlo::types::scan::ScanReport expected_report() {
    // The guard goes at the end of this function, before any pass runs; a pass needs the same
    // lock.
    auto guard = AppStateAccess::service(*state).lock();
    auto report = (*guard)->scan();
    EXPECT_TRUE(report.ok());
    // After a failure the empty report has zero findings, which stops the calling test at its
    // check for more than zero.
    return report.ok() ? *report : orlo::types::scan::ScanReport{};
  }
};

// The event carries the complete list of entries, so a page can replace what it shows instead of
// adding to it.
std::string event_line(const std::vector<history::Entry>& entries) {
  return fmt::format(
      "emit {} {}",
      command::events::kHistoryUpdated.name,
      orlo::serial::to_json(orlo::types::command::ScheduledScanHistoryListCommandResponse{entries}).value());
}

TEST(ScheduledScan, APassRecordsTheOutcomeNotifiesFirstThenTellsThePage) {
  struct Case {
    std::string label;
    Strings roots;
    bool notify;
    std::optional<std::chrono::system_clock::time_point> wall;
    std::uint64_t started_at;
    bool fails;
  };
  // With no wall time given, the fake clock's 1,700,000,000 is expected. The last case reads 10 s
  // before the epoch, which an unsigned start time cannot hold, and is recorded as 0 instead of
  // wrapping to a huge number.
  const std::vector<Case> cases = {
      {"success", {"~/code"}, true, std::nullopt, 1'700'000'000, false},
      {"success without notification", {"~/code"}, false, std::nullopt, 1'700'000'000, false},
      {"failure", {"~/code"}, true, std::nullopt, 1'700'000'000, true},
      {"failure without notification", {"~/code"}, false, std::nullopt, 1'700'000'000, true},
      {"a clock before the epoch", {"~/code"}, false, std::chrono::system_clock::time_point(-10s), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scheduled h(c.roots, c.notify);
    ASSERT_TRUE(h.state);
    if (c.wall) h.seams.clocks.wall = [at = *c.wall] { return at; };
    // Checked only when a scan starts: the scan fails on it.
    if (c.fails)
      testing::change_settings(*h.state, [](auto& config) { config.scan.exclude_paths = {"relative/cache"}; });
    // Computed before the pass and before the log is cleared, so this extra scan adds nothing to
    // what is checked. In the failing cases the same settings would make it fail too, so it is
    // left out.
    const auto report = c.fails ? orlo::types::scan::ScanReport{} : h.expected_report();
    if (!c.fails) {
      ASSERT_GT(report.summary.finding_count, 0u);
    }
    h.fake.clear_log();

    Loop loop(h.app());
    // A failed scan waits out the interval just as a successful one does; the short retry pause is
    // kept for passes that could not get at the service.
    EXPECT_EQ(loop.pass(), 3600s - 1500ms);
    EXPECT_FALSE(AppStateAccess::scan_running(*h.state).load());

    const auto entries = h.recorded();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries.front();
    EXPECT_EQ(e.started_at_unix, c.started_at);
    EXPECT_EQ(e.duration_seconds, 1u);  // 1.5 s, rounded down
    EXPECT_EQ(e.trigger, "ScheduledScan");
    EXPECT_EQ(e.roots, c.roots);  // as written in the settings, "~" and all
    EXPECT_EQ(e.comparison_to_previous, std::nullopt);
    EXPECT_EQ(e.cleanup_snapshot, std::nullopt);
    // Built in the order the pass must act: the notification, if switched on, then the history
    // event.
    Strings log;
    if (c.fails) {
      EXPECT_EQ(e.status, "Failed");
      EXPECT_EQ(e.finding_count, 0u);
      EXPECT_EQ(e.total_bytes, 0u);
      EXPECT_EQ(e.error_message, "config path must be absolute: relative/cache");
      if (c.notify) {
        log.push_back("notify Vantor Scheduled Scan Failed | Scheduled scan failed: config path must be absolute: "
                      "relative/cache");
      }
    } else {
      EXPECT_EQ(e.status, "Succeeded");
      EXPECT_EQ(e.finding_count, report.summary.finding_count);
      EXPECT_EQ(e.total_bytes, report.summary.total_bytes);
      EXPECT_EQ(e.error_message, std::nullopt);
      if (c.notify) {
        log.push_back(fmt::format("notify Vantor Scheduled Scan Completed | Found {} items ({} bytes), warnings: {}.",
                                  report.summary.finding_count,
                                  report.summary.total_bytes,
                                  report.warnings.size()));
      }
    }
    log.push_back(event_line(entries));
    // Comparing the whole log also shows that a scheduled scan sends none of the progress or
    // report events a manual scan sends.
    EXPECT_EQ(h.fake.log(), log);
  }
}

TEST(ScheduledScan, APassThatFindsTheFlagTakenRecordsNothingAndWaitsTheRestOfTheInterval) {
  Scheduled h;
  ASSERT_TRUE(h.state);
  AppStateAccess::scan_running(*h.state).store(true);  // a manual scan runs
  h.fake.clear_log();
  Loop loop(h.app());
  // A busy flag counts as this interval's turn: the pass does not queue behind the manual scan or
  // come back after the short pause.
  EXPECT_EQ(loop.pass(), 3600s - 1500ms);
  EXPECT_TRUE(AppStateAccess::scan_running(*h.state).load());  // still the manual scan's
  EXPECT_TRUE(h.recorded().empty());
  EXPECT_TRUE(h.fake.log().empty());
}

TEST(ScheduledScan, APoisonedServiceLockRetriesInFiveSecondsAndGivesTheFlagBack) {
  struct Case {
    std::string label;
    bool before_the_flag;
  };
  // The pass locks the service twice, before and after taking the flag. A failure at the second
  // lock is the one that could leave the flag set and shut out later scans.
  for (const auto& c : {Case{"first lock", true}, Case{"second lock, after the flag was taken", false}}) {
    SCOPED_TRACE(c.label);
    Scheduled h;
    ASSERT_TRUE(h.state);
    if (c.before_the_flag) {
      testing::poison(AppStateAccess::service(*h.state));
    } else {
      // The pass reads the wall clock between its two turns at the lock.
      h.seams.clocks.wall = [&h] {
        testing::poison(AppStateAccess::service(*h.state));
        return h.fake.wall_now();
      };
    }
    h.fake.clear_log();
    Loop loop(h.app());
    // No scan took place, so the short pause applies and not the rest of the 3600 s.
    EXPECT_EQ(loop.pass(), background::kRetryPause);
    EXPECT_FALSE(AppStateAccess::scan_running(*h.state).load());
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_TRUE(h.fake.log().empty());
  }
}

TEST(ScheduledScan, SwitchedOffItLooksAgainInFiveSeconds) {
  Scheduled h;
  ASSERT_TRUE(h.state);
  h.settings({"~/code"}, true, 3600, false);
  h.fake.clear_log();
  Loop loop(h.app());
  // The interval plays no part while the setting is off: 3600 s is configured, yet the pause is
  // the short one.
  EXPECT_EQ(loop.pass(), background::kRetryPause);
  EXPECT_TRUE(h.recorded().empty());
  EXPECT_TRUE(h.fake.log().empty());
}

TEST(ScheduledScan, AnUnwritableHistoryStillScansAndKeepsEachEntryButSendsNoEvent) {
  Scheduled h({"~/code"}, false);
  ASSERT_TRUE(h.state);
  // A folder in place of the history file makes each write fail.
  make_dirs(h.state->history_path());
  Loop loop(h.app());
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    h.fake.clear_log();
    // The clock has already made its one jump, so the second pass measures no elapsed time and
    // keeps the whole interval.
    EXPECT_EQ(loop.pass(), pass == 1 ? 3600s - 1500ms : 3600s);
    EXPECT_FALSE(AppStateAccess::scan_running(*h.state).load());
    // Two entries after the second pass show that the first was kept in memory although it never
    // reached the disk.
    EXPECT_EQ(h.recorded().size(), static_cast<std::size_t>(pass));
    EXPECT_TRUE(h.fake.log_of("emit").empty());
  }
}

TEST(ScheduledScan, NoIntervalMakesTheLoopSpinOrOverflow) {
  // Each shared case pairs a configured number of seconds with the sleep expected for it. With no
  // time spent scanning, the pause is the interval after its limits are applied.
  for (const auto& c : testing::interval_cases()) {
    SCOPED_TRACE(c.seconds);
    Scheduled h({"~/code"}, false, c.seconds);
    ASSERT_TRUE(h.state);
    h.seams.clocks.steady = [&h] { return h.fake.steady_now(); };  // the scan takes no time
    Loop loop(h.app());
    EXPECT_EQ(loop.pass(), c.sleep);
  }
  // The largest 64-bit value is cut to the maximum before it becomes a duration, where it would
  // overflow the signed count. The value on the next line is within the limit and passes
  // unchanged.
  EXPECT_EQ(background::interval(UINT64_MAX), background::kMaxInterval);
  EXPECT_EQ(background::interval(315'360'000), std::chrono::seconds(315'360'000));
  // When the work took longer than the interval the result is zero, not minus one second;
  // otherwise it is the difference, as in 10 - 4 = 6.
  EXPECT_EQ(background::remaining(10s, 11s), 0s);
  EXPECT_EQ(background::remaining(10s, 4s), 6s);
}

TEST(ScheduledScan, SpawnedAndOnItScansAtOnce) {
  // The task never ends, so what it uses lives until the process does.
  static auto* h = new Scheduled({"~/code"}, true, 60);
  // This promise is never fulfilled, so a wait on its future never returns.
  static auto* parked = new std::promise<void>();
  ASSERT_TRUE(h->state);
  h->seams.clocks.steady = [] { return h->fake.steady_now(); };
  // Parks the task in its first sleep, so no second pass can add to the log while the test reads
  // it. A promise hands out its future once, so this hook serves a single sleep.
  h->fake.on_sleep([](std::chrono::nanoseconds) { parked->get_future().wait(); });
  h->fake.clear_log();
  spawn(h->app());
  // Measured on the real clock, because the fake one does not move by itself and the loop below
  // would never give up.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The sleep is the last step of a pass, so once it is logged the notification and the event are
  // there as well.
  while (h->fake.log_of("sleep").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto log = h->fake.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("notify Vantor Scheduled Scan Completed | ", 0), 0u) << log[0];
  EXPECT_EQ(log[1], event_line(h->recorded()));
  // The full 60 s in nanoseconds, as the clock stood still during the scan. With the sleep in
  // third place, none came before the scan.
  EXPECT_EQ(log[2], "sleep 60000000000ns");
}

}  // namespace
}  // namespace vantor::scheduled_scan
