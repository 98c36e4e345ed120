/*
 * Checks how a scan is told to stop and how its errors are sorted afterwards. A stop reason
 * travels as a typed member of an error chain, and the predicates at the end look for such members
 * and not for matching text. The polling check takes a cancel source, a start time, an optional
 * limit, a shared flag and a clock, so one table of cases runs over both kinds of source with a
 * fake clock that counts its readings. Two further tests use the real clock, one of them from
 * eight threads.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyzer/service.h"
#include "scan/classify.h"
#include "scan/control.h"

namespace orlo::scan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ScanControlError, DisplayAndDebugForms) {
  const std::tuple<ScanControlError, const char*, const char*> cases[] = {
      {ScanControlError::Cancelled{}, "scan cancelled", "Cancelled"},
      {ScanControlError::TimedOut{300s}, "scan timed out after 300s", "TimedOut { timeout: 300s }"},
      {ScanControlError::TimedOut{1500ms}, "scan timed out after 1.5s", "TimedOut { timeout: 1.5s }"},
      {ScanControlError::TimedOut{250ms}, "scan timed out after 250ms", "TimedOut { timeout: 250ms }"},
  };
  for (const auto& [e, display, debug] : cases) {
    EXPECT_EQ(e.display(), display);
    EXPECT_EQ(e.debug(), debug);
  }
}

// Adding one context to the converted error gives a chain of two, with the control error at index
// 1 below the context. The top member must not convert back, while member 1 must give an equal
// value, including the 1500ms limit, which debug() prints as 1.5s.
TEST(ScanControlError, TravelsThroughAChainAndComesBackUnchanged) {
  for (const ScanControlError original :
       {ScanControlError(ScanControlError::Cancelled{}), ScanControlError(ScanControlError::TimedOut{1500ms})}) {
    const Error e = original.to_error().context("failed to scan rule `caches`");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[1].type, ErrorType::ScanControl);
    EXPECT_EQ(e.chain()[1].text, original.display());
    EXPECT_FALSE(ScanControlError::from_member(e.top()));
    const auto back = ScanControlError::from_member(e.chain()[1]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
    EXPECT_EQ(back->debug(), original.debug());
  }
  // A chain member of another type gives an empty result, so a caller can try the conversion on
  // any member of a chain.
  EXPECT_FALSE(ScanControlError::from_member(Error::os(ENOENT).top()));
}

// A cleanup's progress object stands in for the second kind of cancel source.
struct Progress {
  bool cancelled = false;
  bool is_cancelled() const { return cancelled; }
};

// One call of the check: the inputs, the value of the timed-out flag before the call, then the
// expected result, flag and number of clock readings.
struct CancelCase {
  bool cancelled;
  std::optional<std::chrono::nanoseconds> limit;
  std::chrono::nanoseconds elapsed;
  bool flag_before;
  bool stop;
  bool flag_after;
  int clock_reads;
};

// With a limit of 10s, an elapsed time of 10s less 1ns goes on after one reading, and 10s exactly
// stops and sets the flag. A limit of 0s therefore stops at the first check, since 0s elapsed
// already reaches it. Rows that start with the flag set show that a call does not clear it.
const CancelCase kCancelCases[] = {
    // A cancel wins without reading the clock, even past the limit, and leaves the flag alone.
    {true, 1s, 5s, false, true, false, 0},
    {true, 1s, 5s, true, true, true, 0},
    {true, std::nullopt, 0s, false, true, false, 0},
    // No limit: only the source can stop the work.
    {false, std::nullopt, 10'000s, false, false, false, 0},
    {false, 10s, 10s - 1ns, false, false, false, 1},
    // Exactly the limit counts as timed out.
    {false, 10s, 10s, false, true, true, 1},
    {false, 10s, 11s, false, true, true, 1},
    {false, 10s, 11s, true, true, true, 1},
    {false, 0s, 0s, false, true, true, 1},
};

// The source is taken by const reference, so its state is changed through set_cancel, which the
// caller binds to the same object.
template <class Source, class SetCancel>
void run_cancel_cases(const Source& source, SetCancel set_cancel) {
  // A fixed point keeps real time out of the test: the fake clock returns this plus the elapsed
  // time, so the difference is exact to the nanosecond.
  const Clock::time_point started = Clock::time_point{} + 1000s;
  for (const CancelCase& c : kCancelCases) {
    set_cancel(c.cancelled);
    std::atomic<bool> timed_out{c.flag_before};
    int reads = 0;
    const auto now = [&] {
      ++reads;
      return started + c.elapsed;
    };
    const std::string label = fmt::format("cancelled={} elapsed={}ns", c.cancelled, c.elapsed.count());
    EXPECT_EQ(is_cancelled_or_timed_out(source, started, c.limit, timed_out, now), c.stop) << label;
    EXPECT_EQ(timed_out.load(), c.flag_after) << label;
    EXPECT_EQ(reads, c.clock_reads) << label;
  }
}

TEST(ScanControlCancelTest, StepsInOrderForBothSources) {
  Progress progress;
  run_cancel_cases(progress, [&](bool v) { progress.cancelled = v; });
  std::atomic<bool> flag{false};
  // The const view makes the template see a const atomic, as a worker with read access would,
  // while the lambda still writes the plain one.
  run_cancel_cases(std::as_const(flag), [&](bool v) { flag = v; });
}

// The same check is reached through the service's namespace. The first two calls stay under the
// limit or have none, and the flag is shared with the third, so it is tested for false before the
// call that sets it.
TEST(ScanControlCancelTest, RealClockAndTheEngineServiceName) {
  const std::atomic<bool> cancel{false};
  std::atomic<bool> timed_out{false};
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(analyzer::service::is_cancelled_or_timed_out(cancel, now, std::optional(1h), timed_out, Clock::now));
  EXPECT_FALSE(analyzer::service::is_cancelled_or_timed_out(cancel, now - 2h, std::nullopt, timed_out, Clock::now));
  EXPECT_FALSE(timed_out.load());
  EXPECT_TRUE(analyzer::service::is_cancelled_or_timed_out(cancel, now - 2h, std::optional(1h), timed_out, Clock::now));
  EXPECT_TRUE(timed_out.load());

  // Both reasons to stop hold here. The result is true but the flag stays false, which is how a
  // caller tells a cancel from a passed limit.
  const Progress stopped{true};
  std::atomic<bool> untouched{false};
  EXPECT_TRUE(
      analyzer::service::is_cancelled_or_timed_out(stopped, now - 2h, std::optional(1h), untouched, Clock::now));
  EXPECT_FALSE(untouched.load());
}

// The start lies one hour back and the limit is 1s, so each call returns true and adds 1: 8
// workers times 100 calls make 800. A call that found the flag already set by another worker and
// returned false would lower the sum.
TEST(ScanControlCancelTest, ManyWorkersFindingTheLimitLeaveTheFlagTrue) {
  const std::atomic<bool> cancel{false};
  std::atomic<bool> timed_out{false};
  const Clock::time_point started = Clock::now() - 1h;
  std::atomic<int> stops{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        stops += is_cancelled_or_timed_out(cancel, started, std::optional(1s), timed_out, Clock::now);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(stops.load(), 800);
  EXPECT_TRUE(timed_out.load());
}

// Each predicate is tried on every row. The rows whose plain text copies an operating system
// message or a stop message must be false for all three, because text can come from anywhere.
TEST(ScanControlClassify, ByMemberTypeNeverByText) {
  struct Case {
    const char* name;
    Error error;
    bool control;
    bool ignorable;
    bool denied;
  };
  // EACCES and EPERM both count as denied. A missing file, invalid data and an early end are
  // ignorable, while EIO is neither, so it stays a real failure. Added contexts change none of
  // this.
  const Case cases[] = {
      {"not found under context", Error::os(ENOENT).context("failed to read /x"), false, true, false},
      {"permission under context", Error::os(EACCES).context("failed to read /x"), false, false, true},
      {"EPERM", Error::os(EPERM).context("a").context("b"), false, false, true},
      {"invalid data", Error::io(IoKind::InvalidData, "bad header").context("reading /x"), false, true, false},
      {"early end", Error::io(IoKind::UnexpectedEof, "truncated"), false, true, false},
      {"other I/O", Error::os(EIO).context("reading /x"), false, false, false},
      {"plain message", Error::message("scan failed"), false, false, false},
      {"text mentions permission", Error::message("Permission denied (os error 13)"), false, false, false},
      {"text mentions not found",
       Error::message("No such file or directory (os error 2)").context("x"),
       false,
       false,
       false},
      {"text mentions a stop", Error::message("scan cancelled"), false, false, false},
      {"cancelled deep",
       ScanControlError(ScanControlError::Cancelled{}).to_error().context("rule").context("scan"),
       true,
       false,
       false},
      {"timed out", ScanControlError(ScanControlError::TimedOut{300s}).to_error(), true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_scan_control_error(c.error), c.control) << c.name;
    EXPECT_EQ(is_ignorable_scan_error(c.error), c.ignorable) << c.name;
    EXPECT_EQ(is_permission_denied_error(c.error), c.denied) << c.name;
  }
}

}  // namespace
}  // namespace orlo::scan
