/*
 * Exercises the progress reports of a cleanup together with the two tools they rest on: a lock
 * that remembers a failed holder, and a channel that carries events. A TestRun joins a progress
 * object to a clock that the test sets, so a test moves the time, reports items and then reads the
 * queued events with drain. Cancellation, a lost receiver and poisoned locks are checked through
 * the error text and through the counts left behind. The last tests use the lock and the channel
 * directly, with several threads where exclusion or order matters.
 */
#include "analyzer/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "util/channel.h"
#include "util/poisonable.h"

namespace orlo::analyzer::progress {

// Reaches a progress object's locks so that tests can poison them.
struct CleanupProgressProbe {
  // The throw leaves the scope while the guard is still alive, so unwinding destroys the guard and
  // that marks the cell. The exception is caught here, which leaves the caller with nothing but
  // the poisoned lock.
  template <class T>
  static void poison(Poisonable<T>& cell) {
    try {
      auto guard = cell.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  static void poison_items(CleanupProgress& p) { poison(*p.completed_items_); }
  static void poison_bytes(CleanupProgress& p) { poison(*p.completed_bytes_); }
  static void poison_current(CleanupProgress& p) { poison(*p.current_item_); }
};

namespace {

using namespace std::chrono_literals;
using types::progress::CleanupProgressEvent;
using Kind = types::progress::CleanupProgressStatus::Kind;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// A wall clock that moves only when told to.
class FakeClock {
 public:
  // The closure holds a copy of the shared pointer, not of the time, so a later set_elapsed is
  // seen by a progress object that was given the clock earlier.
  WallClock clock() const {
    return [now = now_] { return *now; };
  }
  // Counts from kStart, not from the last setting: 1s followed by 2s means two seconds after the
  // start. A negative value puts the clock before its start.
  void set_elapsed(std::chrono::nanoseconds d) { *now_ = kStart + std::chrono::duration_cast<Duration>(d); }

 private:
  using Duration = std::chrono::system_clock::duration;
  static constexpr std::chrono::system_clock::time_point kStart{std::chrono::seconds(1'700'000'000)};
  std::shared_ptr<std::chrono::system_clock::time_point> now_ =
      std::make_shared<std::chrono::system_clock::time_point>(kStart);
};

// The clock first: the watched progress reads it from its start.
struct ClockFirst {
  FakeClock clock;
};

// Base classes are built from left to right, so the clock already exists when it is passed to
// CleanupWatch. As an ordinary member it would be built after that base.
struct TestRun : ClockFirst, orlo::testing::CleanupWatch {
  TestRun(std::uint64_t items, std::uint64_t bytes) : CleanupWatch("cleanup-1", items, bytes, clock.clock()) {}
};

TEST(CleanupProgress, CurrentItemBeforeAnyItemHasNoEstimate) {
  TestRun run(3, 100);
  EXPECT_TRUE(run.drain().empty());  // creating sends nothing
  run.clock.set_elapsed(5s);
  ASSERT_TRUE(run.progress->set_current_item("/home/ann/.npm").ok());
  // The whole event is compared, so the fields not set here, such as the counts and the estimate,
  // must arrive with their default values even though 5s have passed.
  CleanupProgressEvent expected;
  expected.progress_id = "cleanup-1";
  expected.total_items = 3;
  expected.total_bytes = 100;
  expected.current_item = "/home/ann/.npm";
  expected.status.kind = Kind::Processing;
  EXPECT_EQ(run.drain(), std::vector<CleanupProgressEvent>{expected});
}

TEST(CleanupProgress, EventsCarryTheCountsSoFar) {
  TestRun run(3, 100);
  ASSERT_TRUE(run.progress->set_current_item("/a").ok());
  run.clock.set_elapsed(1s);
  ASSERT_TRUE(run.progress->increment_item(30).ok());
  ASSERT_TRUE(run.progress->set_current_item("/b").ok());
  run.clock.set_elapsed(2s);
  ASSERT_TRUE(run.progress->increment_item(20).ok());
  const auto events = run.drain();
  // Both kinds of report send one event per call, so the odd indexes belong to increment_item and
  // the even ones to set_current_item.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].completed_items, 1u);
  EXPECT_EQ(events[1].completed_bytes, 30u);
  EXPECT_EQ(events[1].current_item, "/a");  // the item stays until the next one is set
  EXPECT_EQ(events[3].completed_items, 2u);
  EXPECT_EQ(events[3].completed_bytes, 50u);
  EXPECT_EQ(events[3].current_item, "/b");
  for (const auto& e : events) {
    EXPECT_EQ(e.progress_id, "cleanup-1");
    EXPECT_EQ(e.status.kind, Kind::Processing);
  }
  EXPECT_EQ(run.progress->completed_item_count().value(), 2u);
}

TEST(CleanupProgress, EstimateFromAnInjectedClock) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t total_items;
    std::uint64_t total_bytes;
    std::vector<std::uint64_t> increments;
    std::chrono::nanoseconds elapsed;
    std::uint64_t expected;
  };
  // The item term is the elapsed time times items left over items done: 2s * 3 / 1 = 6. The byte
  // term has the same form and the larger one counts: 1s * 990 / 10 = 99 beats 1s * 1 / 1 = 1.
  // Elapsed time counts as at least 1ms, so 5000 items left give 5, and 2.4s is rounded up to 3.
  const std::vector<Case> cases = {
      {"item term alone, no bytes at all", 4, 0, {0}, 2s, 6},
      {"elapsed time with its fraction", 10, 100, {40, 40}, 1500ms, 6},
      {"the first millisecond counts as one", 5001, 0, {0}, 0ns, 5},
      {"half a millisecond counts as one", 5001, 0, {0}, 500us, 5},
      {"a clock that reads earlier counts as 0", 5001, 0, {0}, -3s, 5},
      {"rounded up", 3, 0, {0}, 1200ms, 3},
      {"the byte term wins", 2, 1000, {10}, 1s, 99},
      {"no byte done yet: the item term alone", 4, 100, {0}, 2s, 6},
      {"everything done", 1, 10, {10}, 5s, 0},
      {"more done than announced", 1, 5, {10, 10}, 1s, 0},
      {"saturates", kMax, 0, {0}, 1000s, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run(c.total_items, c.total_bytes);
    // Time is set before the increments, so the last event sees the full elapsed time together
    // with the final counts, and that event alone is compared.
    run.clock.set_elapsed(c.elapsed);
    for (const auto bytes : c.increments) ASSERT_TRUE(run.progress->increment_item(bytes).ok());
    const auto events = run.drain();
    ASSERT_EQ(events.size(), c.increments.size());
    EXPECT_EQ(events.back().estimated_remaining_seconds, c.expected);
  }
}

TEST(CleanupProgress, CancelStopsReportsAndMarksLaterEvents) {
  TestRun run(5, 50);
  ASSERT_TRUE(run.progress->increment_item(10).ok());
  run.drain();
  EXPECT_FALSE(run.progress->is_cancelled());

  // The cancel comes from a second thread, as it may in use, and the join makes sure it has
  // happened before the flag is read.
  std::thread other([&] { run.progress->request_cancel(); });
  other.join();
  run.progress->request_cancel();  // again: harmless
  EXPECT_TRUE(run.progress->is_cancelled());

  // The cancel is tested before anything is counted, so the count stays at 1 and no event is
  // queued.
  const auto inc = run.progress->increment_item(10);
  ASSERT_FALSE(inc.ok());
  EXPECT_EQ(inc.error().message(), "Operation cancelled");
  const auto set = run.progress->set_current_item("/x");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "Operation cancelled");
  EXPECT_TRUE(run.drain().empty());
  EXPECT_EQ(run.progress->completed_item_count().value(), 1u);

  // A report already past its cancel test still goes out, marked cancelled.
  ASSERT_TRUE(run.progress->send_progress_update().ok());
  const auto events = run.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status.kind, Kind::Cancelled);
  EXPECT_EQ(events[0].completed_bytes, 10u);
  EXPECT_EQ(events[0].current_item, std::nullopt);  // the dropped item never landed
}

TEST(CleanupProgress, DroppedReceiverStillCountsThenFails) {
  TestRun run(3, 30);
  run.events.reset();
  // The count goes up before the send is tried, so each failing call still adds its item: 1 after
  // the first and 2 after the second.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    const auto r = run.progress->increment_item(10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to send progress event: sending on a closed channel");
    EXPECT_EQ(run.progress->completed_item_count().value(), n);
  }
  const auto set = run.progress->set_current_item("/x");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "failed to send progress event: sending on a closed channel");
}

TEST(CleanupProgress, PoisonedLocksNameTheirValue) {
  const std::string items = std::string("failed to lock completed_items: ") + kPoisoned;
  const std::string bytes = std::string("failed to lock completed_bytes: ") + kPoisoned;
  const std::string current = std::string("failed to lock current_item: ") + kPoisoned;
  // The two error columns agree because either call needs all three values to build its event.
  // increment_item takes the items first, then the bytes, then the current item, so count_after
  // shows how far it came.
  struct Case {
    const char* name;
    void (*poison)(CleanupProgress&);
    std::string increment_error;
    std::string set_error;
    std::optional<std::uint64_t> count_after;  // none: the count itself cannot be read
  };
  const std::vector<Case> cases = {
      {"completed_items", CleanupProgressProbe::poison_items, items, items, std::nullopt},
      // The item is counted before the bytes fail: it stays counted without them.
      {"completed_bytes", CleanupProgressProbe::poison_bytes, bytes, bytes, 1},
      {"current_item", CleanupProgressProbe::poison_current, current, current, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun run(3, 30);
    c.poison(*run.progress);
    const auto inc = run.progress->increment_item(10);
    ASSERT_FALSE(inc.ok());
    EXPECT_EQ(inc.error().message(), c.increment_error);
    const auto set = run.progress->set_current_item("/x");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message(), c.set_error);
    EXPECT_TRUE(run.drain().empty());
    const auto count = run.progress->completed_item_count();
    if (c.count_after) {
      EXPECT_EQ(count.value(), *c.count_after);
    } else {
      ASSERT_FALSE(count.ok());
      EXPECT_EQ(count.error().message(), items);
    }
  }
}

TEST(Poisonable, AnExceptionLeavingTheGuardPoisons) {
  Poisonable<int> cell(1);
  {
    auto guard = cell.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
  }
  EXPECT_FALSE(cell.is_poisoned());
  EXPECT_THROW(
      {
        auto guard = cell.lock();
        **guard = 3;
        throw std::runtime_error("half way");
      },
      std::runtime_error);
  EXPECT_TRUE(cell.is_poisoned());
  // The half-made change, 3, cannot be read any more: once the cell is poisoned, lock gives an
  // error instead of a guard.
  const auto again = cell.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kPoisoned);
}

TEST(Poisonable, OnlyTheUnwoundHolderPoisons) {
  Poisonable<int> cell;
  // A lock taken and released inside a destructor that runs while another
  // exception unwinds the stack: that holder ended normally.
  struct LocksOnDestruction {
    Poisonable<int>& cell;
    // This guard is created while an exception is already in flight, so a guard that merely asked
    // whether one is active at release would poison the cell here.
    ~LocksOnDestruction() {
      auto guard = cell.lock();
      if (guard.ok()) **guard += 1;
    }
  };
  try {
    LocksOnDestruction locker{cell};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell.is_poisoned());

  // A moved guard hands over the lock once; the moved-from one releases nothing.
  {
    auto first = cell.lock();
    ASSERT_TRUE(first.ok());
    auto second = std::move(*first);
    *second += 1;
  }
  // This lock would not be granted if the moved guard had kept it. The value is 2: one from the
  // destructor above and one through the second guard.
  const auto guard = cell.lock();
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(**guard, 2);
}

TEST(Poisonable, ExcludesConcurrentHolders) {
  Poisonable<std::uint64_t> cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the statement, so the read, the addition and
      // the write happen under one lock; otherwise the total could fall short of 4 * 10000.
      for (int i = 0; i < 10000; ++i) **cell.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**cell.lock(), 40000u);
}

TEST(Channel, ManySendersInOrderEachAndEndsWithTheLast) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int s = 0; s < 3; ++s) {
    threads.emplace_back([s, sender = tx] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(sender.send({s, i}).ok());
    });
  }
  { auto drop = std::move(tx); }  // only the threads' copies remain
  // Holds the number expected next from each sender. Values of different senders may interleave
  // freely, but those of one sender must arrive as 0, 1, 2 and so on.
  std::vector<int> next(3, 0);
  int received = 0;
  while (auto v = rx.recv()) {  // blocks until a value or the last sender is gone
    EXPECT_EQ(v->second, next[static_cast<std::size_t>(v->first)]++);
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, 600);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  // A value queued while the receiver lives is delivered; after that an empty channel answers at
  // once with nothing.
  ASSERT_TRUE(tx.send("kept").ok());
  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("kept"));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto drop = std::move(rx); }
  const auto r = tx.send("lost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sending on a closed channel");
}

}  // namespace
}  // namespace orlo::analyzer::progress
