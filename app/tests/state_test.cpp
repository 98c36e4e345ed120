/*
 * Checks the state shared by the commands and background tasks: how it starts, how it keeps the
 * last development scan, what its locks do after a failure and how scans take turns. Tests build
 * it in a temporary home and reach its private members through AppStateAccess to poison a lock or
 * look at a flag. A scan must take the single running flag through take_scan, and the hold it gets
 * gives the flag back when released or destroyed. Cancelling is separate: rule and development
 * scans each have a flag of their own, cleared when that scan starts and when it ends.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/service.h"
#include "state.h"
#include "state_fixture.h"
#include "support.h"

namespace vantor::state {
namespace {

using orlo::testing::make_dirs;
using orlo::testing::write_file;
using testing::Home;
using testing::poison;
using Category = orlo::types::category::DevelopmentCacheCategory;

// Only the size is filled in, which is enough to tell one stored report from another.
orlo::scan::dev_cache::DevelopmentCacheScanReport report_of(std::uint64_t bytes) {
  orlo::scan::dev_cache::DevelopmentCacheScanReport report;
  report.total_size_bytes = bytes;
  return report;
}

// A restore area whose store lock cannot be opened: ".lock" is a folder.
void break_restore_area(const Home& home) {
  make_dirs(home.home + "/.vantor/trash");
  // Opening a folder as the lock file fails with error 21, the text the warning carries.
  make_dirs(home.home + "/.vantor/.lock");
}

TEST(AppState, AFailedPurgeIsOneWarningLineAndStartUpGoesOn) {
  Home home;
  break_restore_area(home);
  std::vector<std::string> lines;
  auto state = home.state([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(state);
  // The sink gets one complete line with its line break. A failed purge is reported this way and
  // does not stop the state from being built.
  EXPECT_EQ(lines,
            std::vector<std::string>{"warning: failed to cleanup restore entries: Is a directory (os error 21)\n"});

  // Without a sink the same line goes to standard error.
  ::testing::internal::CaptureStderr();
  // The broken restore area is still in the home, so this second start meets the same failure.
  auto quiet = AppState::create(home.env());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: failed to cleanup restore entries: Is a directory (os error 21)\n");
  EXPECT_TRUE(quiet.ok());
}

TEST(AppState, APurgeThatWorksSaysNothing) {
  Home home;
  std::vector<std::string> lines;
  auto state = home.state([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(state);
  EXPECT_TRUE(lines.empty());
  // A fresh state has no scan running and no cancel waiting, so the first scan can start at once.
  EXPECT_FALSE(AppStateAccess::scan_running(*state).load());
  EXPECT_FALSE(AppStateAccess::scan_cancel_requested(*state).load());
  EXPECT_FALSE(AppStateAccess::development_scan_cancel_requested(*state).load());
  EXPECT_EQ(*state->current_development_scan(), std::nullopt);
}

TEST(AppState, AServiceThatCannotBeBuiltIsTheStartUpErrorUnchanged) {
  Home home;
  write_file(home.home + "/.van-tor/config.toml", "[scan]\nproject_roots = 5\n");
  // Building the service directly from the same broken file gives the reference error. Comparing
  // full texts below shows that AppState adds no context of its own.
  auto service = orlo::analyzer::service::OrloService::create(home.env());
  ASSERT_FALSE(service.ok());
  auto state = AppState::create(home.env());
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().full_text(), service.error().full_text());
}

TEST(AppState, TheStoredScanIsReplacedWholeAndReadersGetCopies) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->clear_current_development_scan().ok());  // nothing stored is no error

  ASSERT_TRUE(state->cache_development_scan({"/a"}, {Category::Rust}, report_of(10)).ok());
  auto copy = state->current_development_scan();
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(copy->has_value());

  // Replaces roots, categories and report together. The empty category list must not leave Rust
  // behind from the first scan.
  ASSERT_TRUE(state->cache_development_scan({"/b"}, {}, report_of(20)).ok());
  EXPECT_EQ((*copy)->roots, std::vector<std::string>{"/a"});
  EXPECT_EQ((*copy)->categories, std::vector<Category>{Category::Rust});
  EXPECT_EQ((*copy)->report.total_size_bytes, 10u);
  (*copy)->roots.push_back("/changed");
  // The stored roots are just "/b": neither the first scan's "/a" nor the path pushed onto the
  // reader's copy shows up.
  EXPECT_EQ((*state->current_development_scan())->roots, std::vector<std::string>{"/b"});

  ASSERT_TRUE(state->clear_current_development_scan().ok());
  EXPECT_EQ(*state->current_development_scan(), std::nullopt);
}

TEST(AppState, APoisonedLockAnswersItsTextAndChangesNothing) {
  const std::string scan_text = "failed to lock current development scan: poisoned lock: another task failed inside";
  const std::string history_text = "failed to lock scan history: poisoned lock: another task failed inside";
  struct Case {
    std::string label;
    std::function<void(AppState&)> poison_lock;
    std::function<orlo::Result<void>(AppState&)> call;
    std::string message;
  };
  // The calls return results of different types. Keeping just success or the error lets them share
  // one column of the table.
  const auto dropped = [](auto r) { return r.ok() ? orlo::Result<void>() : orlo::Result<void>(r.error()); };
  const auto poison_scan = [](AppState& s) { poison(AppStateAccess::cached_development_scan(s)); };
  const auto poison_history = [](AppState& s) { poison(AppStateAccess::scan_history(s)); };
  const std::vector<Case> cases = {
      {"cache", poison_scan, [](AppState& s) { return s.cache_development_scan({"/c"}, {}, report_of(3)); }, scan_text},
      {"current", poison_scan, [&](AppState& s) { return dropped(s.current_development_scan()); }, scan_text},
      {"clear", poison_scan, [](AppState& s) { return s.clear_current_development_scan(); }, scan_text},
      {"append", poison_history, [&](AppState& s) { return dropped(s.append_scan_history_entry({})); }, history_text},
      {"history", poison_history, [&](AppState& s) { return dropped(s.scheduled_scan_history()); }, history_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home home;
    auto state = home.state();
    ASSERT_TRUE(state);
    // Stored before the lock is poisoned, so there is something a refused call could wrongly
    // change.
    ASSERT_TRUE(state->cache_development_scan({"/kept"}, {}, report_of(1)).ok());
    c.poison_lock(*state);
    auto r = c.call(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // A refused append must not have written the history file before finding the lock poisoned.
    EXPECT_FALSE(orlo::testing::exists(state->history_path()));
    // The scan can be read back only in the two history cases; in the other three its own lock is
    // the poisoned one.
    if (!AppStateAccess::cached_development_scan(*state).is_poisoned()) {
      EXPECT_EQ((*state->current_development_scan())->roots, std::vector<std::string>{"/kept"});
    }
  }
}

TEST(AppState, AnExceptionUnderTheServiceLockIsTheAnswerAndLeavesTheLockUsable) {
  using orlo::analyzer::service::OrloService;
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  for (const auto& c : testing::thrown_cases()) {
    SCOPED_TRACE(c.label);
    // An exception that leaves while a guard is held poisons the lock, as poison() does on
    // purpose. with_service has to turn it into an error before that happens. The text is the
    // exception's own, or "unknown exception" for a thrown int.
    auto thrown = state->with_service([&](OrloService&) -> orlo::Result<int> {
      c.raise();
      return 1;
    });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().message(), c.text);
    EXPECT_FALSE(AppStateAccess::service(*state).is_poisoned());
    // Uses the same state after each failure, so the lock must work again and the service must
    // still answer.
    auto home_now = state->with_service([](OrloService& s) -> orlo::Result<std::string> { return s.home(); });
    ASSERT_TRUE(home_now.ok()) << home_now.error().message();
    EXPECT_EQ(*home_now, home.home);
  }
  // A lock poisoned elsewhere still answers its text, and the operation never runs.
  poison(AppStateAccess::service(*state));
  bool ran = false;
  auto refused = state->with_service([&](OrloService&) -> orlo::Result<void> {
    ran = true;
    return orlo::ok();
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to lock service: poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
}

// Whichever scan holds the flag, no other kind can take it until it is
// given back, and then every kind can.
TEST(AppState, OneScanHoldsTheRunningFlagUntilItsHoldGoes) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  const ScanKind kinds[] = {ScanKind::Rule, ScanKind::DevelopmentCache, ScanKind::Scheduled};
  for (const ScanKind first : kinds) {
    SCOPED_TRACE(static_cast<int>(first));
    {
      auto held = state->take_scan(first);
      ASSERT_TRUE(held);
      EXPECT_TRUE(AppStateAccess::scan_running(*state).load());
      // The kind that holds the flag is refused as well, so two scans of one kind cannot overlap
      // either.
      for (const ScanKind other : kinds) EXPECT_FALSE(state->take_scan(other)) << static_cast<int>(other);
      // A hold moved on keeps the flag; only the last owner gives it back.
      auto moved = std::move(*held);
      // Destroys the hold that was moved from. If it still gave the flag back, a second scan could
      // start while the moved one runs.
      held.reset();
      EXPECT_TRUE(AppStateAccess::scan_running(*state).load());
    }
    EXPECT_FALSE(AppStateAccess::scan_running(*state).load());
    // Each hold here is a temporary that ends with its statement, so the flag is free again for
    // the next kind.
    for (const ScanKind other : kinds) EXPECT_TRUE(state->take_scan(other)) << static_cast<int>(other);
  }
}

// A hold gives the flag back once: released early, its end does not free
// the flag a later scan took meanwhile.
TEST(AppState, AScanHoldIsReleasedExactlyOnce) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  auto first = state->take_scan(ScanKind::Rule);
  ASSERT_TRUE(first);
  first->release();
  auto second = state->take_scan(ScanKind::Scheduled);
  ASSERT_TRUE(second);
  // Ends the hold that was already released. By now the flag belongs to the scheduled scan, so
  // clearing it here would let a third scan in beside it.
  first.reset();
  EXPECT_TRUE(AppStateAccess::scan_running(*state).load());
  EXPECT_FALSE(state->take_scan(ScanKind::DevelopmentCache));
}

// Each cancellable scan has its own cancel flag: a start clears a cancel
// given while nothing ran, a cancel reaches the scan's job through its
// hold, and the release clears it again. The scheduled scan has none.
TEST(AppState, EachScanHearsOnlyItsOwnCancel) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  const struct {
    ScanKind kind;
    ScanKind other;
    std::atomic<bool>& (*flag)(AppState&);
    std::atomic<bool>& (*other_flag)(AppState&);
  } cases[] = {
      {ScanKind::Rule,
       ScanKind::DevelopmentCache,
       &AppStateAccess::scan_cancel_requested,
       &AppStateAccess::development_scan_cancel_requested},
      {ScanKind::DevelopmentCache,
       ScanKind::Rule,
       &AppStateAccess::development_scan_cancel_requested,
       &AppStateAccess::scan_cancel_requested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Both cancels come before the scan starts. Taking the scan must clear its own and leave the
    // other's set.
    state->request_cancel(c.kind);
    state->request_cancel(c.other);
    auto hold = state->take_scan(c.kind);
    ASSERT_TRUE(hold);
    const auto cancel = hold->cancel();
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(cancel->load());              // the earlier cancel was not this scan's
    EXPECT_TRUE(c.other_flag(*state).load());  // nor is the other scan's touched
    state->request_cancel(c.other);
    EXPECT_FALSE(cancel->load());
    state->request_cancel(c.kind);
    EXPECT_TRUE(cancel->load());
    hold->release();
    EXPECT_FALSE(c.flag(*state).load());
    // The release clears just the scan's own flag, so the other one, set again above, is put back
    // by hand. Otherwise the last checks would find a cancel left over from the second case.
    c.other_flag(*state).store(false);
  }
  auto scheduled = state->take_scan(ScanKind::Scheduled);
  ASSERT_TRUE(scheduled);
  // A scheduled scan has no flag to hear a cancel through, and asking to cancel it must not reach
  // either of the other two.
  EXPECT_EQ(scheduled->cancel(), nullptr);
  state->request_cancel(ScanKind::Scheduled);
  EXPECT_FALSE(AppStateAccess::scan_cancel_requested(*state).load());
  EXPECT_FALSE(AppStateAccess::development_scan_cancel_requested(*state).load());
}

}  // namespace
}  // namespace vantor::state
