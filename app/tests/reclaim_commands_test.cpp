/*
 * Runs the preview, cleanup and cancel commands against a throwaway home and compares their exact
 * answers, emitted events, moved folders, restore entries, history and stored scan. A test usually
 * stores a scan of two folders, puts a seam in place (a job hook, a rename hook, or a replaced
 * steady or wall clock), sends a command, and then reads back the state. The seams make timing
 * exact: flags fire them once, and gates hold a worker thread until the test has sent its cancel.
 * Seams have to be installed before the command that should meet them, and gates opened before the
 * harness is destroyed. Paths and times are compared in masked form, so expected texts show ~ for
 * the home.
 */
#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/service.h"
#include "bridge_fakes.h"
#include "command/commands.h"
#include "command/reclaim_records.h"
#include "reclaim_fixture.h"

namespace vantor::testing {
namespace {

using orlo::testing::exists;
using orlo::testing::write_file;

// These texts are compared whole with what the commands answer or emit, so changing one word on
// either side breaks the tests that use them.
constexpr std::string_view kNoScan = "No current scan is available. Run a development cache scan before cleanup.";
constexpr std::string_view kNotRunning = "No cleanup in progress";
constexpr std::string_view kProcessing = R"({"type":"Processing"})";
constexpr std::string_view kCompleted = R"({"type":"Completed"})";

// The doubled braces are fmt's escape for single ones. The message goes between the quotes without
// JSON escaping, so it must hold no quote or backslash itself.
std::string failed_status(std::string_view message) {
  return fmt::format(R"({{"type":"Failed","data":"{}"}})", message);
}

// One "cleanup:progress" line as the page gets it; `current` and `eta` are
// JSON texts.
std::string progress_line(std::uint64_t items, std::uint64_t done, std::uint64_t bytes, std::uint64_t done_bytes,
                          std::string_view current, std::string_view eta, std::string_view status) {
  // The caller supplies `current` with its own quotes, as in "~/work/a" in quotes, or the bare
  // word null; adding quotes here would turn null into a string. The number in progress_id is the
  // same fixed wall time that the history entries show as started_at_unix.
  return fmt::format(
      R"(emit cleanup:progress {{"progress_id":"cleanup-1700000000","total_items":{},"completed_items":{},)"
      R"("total_bytes":{},"completed_bytes":{},"current_item":{},"estimated_remaining_seconds":{},"status":{}}})",
      items,
      done,
      bytes,
      done_bytes,
      current,
      eta,
      status);
}

// The four records of a cleanup of ~/work/a (100 bytes) then ~/work/b (50
// bytes) by a clock that stands still, each finding announced then counted.
Strings moved_a_and_b() {
  // Announcing b repeats the counts reached after a (1 item, 100 bytes), because a finding is
  // counted only once it has been dealt with. The estimate is null while nothing is done, 1 with
  // 100 of 150 bytes done, and 0 when all 150 are.
  return {
      progress_line(2, 0, 150, 0, R"("~/work/a")", "null", kProcessing),
      progress_line(2, 1, 150, 100, R"("~/work/a")", "1", kProcessing),
      progress_line(2, 1, 150, 100, R"("~/work/b")", "1", kProcessing),
      progress_line(2, 2, 150, 150, R"("~/work/b")", "0", kProcessing),
  };
}

// Takes the first list by value, so the caller's copy stays as it was. Order matters, since the
// event lists are compared element by element.
Strings plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The answer to a cleanup of both folders, after masking: 100 + 50 gives the 150 reclaimed bytes,
// and the entries follow the order in which the items were stored.
const std::string kResultAB =
    R"({"result":{"success_count":2,"failed_count":0,"reclaimed_bytes":150,"entries":[)"
    R"({"finding_id":"a","status":"Succeeded","path":"~/work/a","bytes":100,"message":null},)"
    R"({"finding_id":"b","status":"Succeeded","path":"~/work/b","bytes":50,"message":null}]}})";

// A home holding ~/work/a (100 bytes) and ~/work/b (50 bytes), stored as the
// current development-cache scan.
struct TwoItems : CleanupHarness {
  // The hook is handed to the harness while it is being built, so a test that wants to hold a
  // rename has to create its gate first. The scan is stored in the constructor body, which means
  // each new TwoItems starts with a and b as the current selection.
  explicit TwoItems(orlo::fs::steps::Hook hook = {}, const std::set<std::string>& keep_rules = {})
      : CleanupHarness(std::move(hook), keep_rules) {
    store({folder_item("a", 100), folder_item("b", 50)});
  }

  // Looks at the file inside each folder and needs both, so moving just one folder, or emptying
  // it, already makes this false.
  bool untouched() const { return exists(work + "/a/blob") && exists(work + "/b/blob"); }
  // Counts what the restore area lists, taking the service lock to do it. The guard is
  // dereferenced without a check, so this is for tests whose service slot is not poisoned. A
  // listing that fails counts as 0.
  std::size_t held_entries() {
    auto service = AppStateAccess::service(*state).lock();
    auto listed = (*service)->restore_list();
    return listed.ok() ? listed->size() : 0;
  }
  // A history that cannot be read also counts as 0, so tests that poison the history lock check
  // the error text instead of this number.
  std::size_t history_size() {
    auto history = state->scheduled_scan_history();
    return history.ok() ? history->entries.size() : 0;
  }
  // No stored scan and a scan that cannot be read both come back as nullopt. Comparing the value
  // before and after a command therefore also works in the cases that clear the scan or poison its
  // lock.
  std::optional<state::CachedDevelopmentScan> stored() {
    auto scan = state->current_development_scan();
    return scan.ok() ? *scan : std::nullopt;
  }
};

// A service whose steady clock reads the system's plus what `offset` gives
// at each reading, put in place of the state's (settings as stored).
void use_steady_clock(CleanupHarness& h, std::function<std::chrono::seconds()> offset) {
  // Works on a copy of the harness environment. The lambda captures the old clock before the
  // assignment replaces it, so the new clock adds to the old one instead of calling itself.
  // `offset` runs on whichever thread reads the clock, hence the atomics in the callers. Callers
  // that throw or block set their flag only after this returns, so a reading made while the
  // service is being built cannot set them off.
  auto env = h.home.env();
  env.clocks.steady = [offset = std::move(offset), system = env.clocks.steady] { return system() + offset(); };
  auto service = orlo::analyzer::service::OrloService::create(std::move(env));
  ASSERT_TRUE(service.ok()) << service.error().full_text();
  auto guard = AppStateAccess::service(*h.state).lock();
  ASSERT_TRUE(guard.ok());
  **guard = std::move(service).value();
}

// An input scan that never answers (a folder on a hung mount; here the
// scan's first reading of the clock, held until the test lets it go): the
// service lock is not held through it, so the other engine commands and the
// settings answer meanwhile, and each cancel that reaches the command ends
// it at once, the scan still held; nothing moves.
TEST(ReclaimCommand, AnInputScanThatNeverAnswersHoldsUpNothingAndACancelEndsIt) {
  // How long an answer may take before it counts as held up.
  constexpr std::chrono::seconds kFewSeconds{10};
  struct Case {
    const char* name;
    const char* command;
    const char* cancel;
    std::string answer;
  };
  // The answer depends on the command that is stopped, not on the cancel that stops it:
  // cancel_scan also ends a cleanup, and the cleanup then still answers "cleanup cancelled".
  const std::vector<Case> cases = {
      {"the preview, by cancel_scan", "reclaim_preview", "cancel_scan", "scan cancelled"},
      {"the cleanup, by cancel_cleanup", "reclaim_apply", "cancel_cleanup", "cleanup cancelled"},
      {"the cleanup, by cancel_scan", "reclaim_apply_with_progress", "cancel_scan", "cleanup cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoItems h;
    // Changed before the clock is replaced, because use_steady_clock builds a new service from the
    // settings as they are stored at that moment.
    change_settings(*h.state, [](auto& config) { config.scan.parallelism = 1; });
    auto gate = std::make_shared<bridge::testing::Gate>();
    auto held = std::make_shared<bridge::testing::Counter>();
    auto armed = std::make_shared<std::atomic<bool>>(false);
    // The thread check comes first, so a reading on the test's own thread neither blocks nor uses
    // up the flag. The exchange then lets exactly one other reading through to the gate; later
    // readings pass at once.
    use_steady_clock(h, [gate, held, armed, me = std::this_thread::get_id()] {
      if (std::this_thread::get_id() != me && armed->exchange(false)) {
        held->add();
        gate->wait();
      }
      return std::chrono::seconds(0);
    });
    // However the case ends, the scan is let go before the harness goes.
    const std::unique_ptr<void, std::function<void(void*)>> release(gate.get(), [gate](void*) { gate->open(); });
    // Armed only when the new service is in place. The `release` guard above is declared after the
    // harness, so it is destroyed earlier and opens the gate first. Its pointer serves only as a
    // non-null value, since unique_ptr skips the deleter for null.
    armed->store(true);
    const auto pending = h.start(c.command, TwoItems::selection_args({"a"}));
    // Makes sure the scan is really inside its held reading before the other commands are sent;
    // otherwise they might answer before there was anything to hold them up.
    ASSERT_TRUE(held->wait_for(1));

    // Each answers, whatever it answers (this home has no disk of its own).
    for (const char* other : {"restore_list", "config_read", "disk_overview", "home_folder"}) {
      const auto call = h.start(other);
      (void)call->wait(kFewSeconds);
      EXPECT_TRUE(call->answered()) << other;
    }
    // Still unanswered here, which shows that the other commands did not simply get their turn
    // because the scan had ended. The gate stays closed until the end of the case, so the answer
    // after the cancel comes while the scan is still held.
    EXPECT_FALSE(pending->answered());
    EXPECT_EQ(value_of(h.run(c.cancel)), "null");
    EXPECT_EQ(error_of(pending->wait(kFewSeconds)), c.answer);
    EXPECT_TRUE(h.untouched());
    EXPECT_EQ(h.held_entries(), 0u);
    EXPECT_EQ(h.history_size(), 0u);
  }
}

TEST(ReclaimCommand, AnExceptionInTheInputScanIsTheAnswerAndTheLockStaysUsable) {
  // The first reading of the clock in the preview's rule scan throws.
  for (const Thrown& c : thrown_cases()) {
    SCOPED_TRACE(c.label);
    TwoItems h;
    // One worker: the scan runs on the thread it was given, outside any task arena.
    change_settings(*h.state, [](auto& config) { config.scan.parallelism = 1; });
    auto armed = std::make_shared<std::atomic<bool>>(false);
    use_steady_clock(h, [armed, raise = c.raise] {
      // The exchange makes only the first armed reading throw, so the same service can scan
      // normally when the preview is sent again below.
      if (armed->exchange(false)) raise();
      return std::chrono::seconds(0);
    });
    armed->store(true);
    EXPECT_EQ(error_of(h.run("reclaim_preview", TwoItems::selection_args({"a"}))), c.text);
    // A flag still set would mean that no reading took place and that the error came from
    // somewhere else. The checks after it show that the exception did not poison the service lock
    // and that preview, restore list, settings and cleanup all go on working.
    EXPECT_FALSE(armed->load());
    EXPECT_FALSE(AppStateAccess::service(*h.state).is_poisoned());
    EXPECT_TRUE(h.run("reclaim_preview", TwoItems::selection_args({"a"})).ok());
    EXPECT_EQ(value_of(h.run("restore_list")), R"({"entries":[]})");
    EXPECT_TRUE(h.run("config_read").ok());
    EXPECT_EQ(h.mask(h.apply({"a"})),
              R"({"result":{"success_count":1,"failed_count":0,"reclaimed_bytes":100,"entries":[)"
              R"({"finding_id":"a","status":"Succeeded","path":"~/work/a","bytes":100,"message":null}]}})");
  }
}

TEST(ReclaimCommand, AHugeStoredParallelismIsKeptAsWrittenAndScansAndReleasesFinish) {
  // The second value is 1,099,511,627,776, which does not fit in 32 bits, so it would also show a
  // truncation on the way through JSON, settings and file.
  for (const std::uint64_t parallelism : {std::uint64_t{100'000}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(parallelism);
    TwoItems h;
    // Sends back the whole configuration as read, with one field changed, so the other settings
    // keep their values. The number is then checked twice: in the answer of config_read and as
    // literal text in the file, where the newlines around it rule out a longer number that merely
    // starts the same.
    auto request = nlohmann::json::parse(value_of(h.run("config_read")));
    request["scan_parallelism"] = parallelism;
    ASSERT_TRUE(h.run("config_update", nlohmann::json{{"request", request}}.dump()).ok());
    EXPECT_EQ(nlohmann::json::parse(value_of(h.run("config_read")))["scan_parallelism"], parallelism);
    EXPECT_NE(orlo::testing::read_file(h.home.home + "/.van-tor/config.toml")
                  .find(fmt::format("\nparallelism = {}\n", parallelism)),
              std::string::npos);

    const nlohmann::json roots = {{"roots", {h.work}}};
    const nlohmann::json cache_request = {{"roots", {h.work}}, {"categories", {"NodeFrontend", "Rust"}}};
    EXPECT_TRUE(h.run("development_cache_scan", nlohmann::json{{"request", cache_request}}.dump()).ok());
    EXPECT_TRUE(h.run("scan", nlohmann::json{{"request", roots}}.dump()).ok());
    // Stored again so that the cleanup starts from the two known items, whatever the two scans
    // above left as the current scan.
    h.store({h.folder_item("a", 100), h.folder_item("b", 50)});
    EXPECT_EQ(h.mask(h.apply({"a", "b"})), kResultAB);
    EXPECT_FALSE(exists(h.work + "/a"));
    EXPECT_EQ(h.held_entries(), 2u);
  }
}

TEST(ReclaimCommand, RefusalsAnswerTheirTextAndLeaveEverythingAsItWas) {
  using Prepare = std::function<void(TwoItems&)>;
  const Prepare nothing = [](TwoItems&) {};
  const Prepare forget = [](TwoItems& h) { ASSERT_TRUE(h.state->clear_current_development_scan().ok()); };
  // Plants a scan with a relative root. The lookup of the stored scan then succeeds, and the
  // refusal comes from the later step that builds the input report.
  const Prepare relative_root = [](TwoItems& h) {
    ASSERT_TRUE(h.state->cache_development_scan({"work"}, {Category::NodeFrontend}, {}).ok());
  };
  struct Case {
    std::string label;
    Strings commands;
    Prepare prepare;
    std::string args;
    std::string answer;
  };
  const Strings all = {"reclaim_preview", "reclaim_apply", "reclaim_apply_with_progress"};
  // Of these six ids only a is stored. The unknown ones are x1, x2, x2, x3 and x4, and the answer
  // names the first three in request order without removing the repeat: x1, x2, x2.
  const std::string five_unknown = TwoItems::selection_args({"x1", "a", "x2", "x2", "x3", "x4"});
  const std::vector<Case> cases = {
      {"no request",
       {"reclaim_preview"},
       nothing,
       "{}",
       "invalid args `request` for command `reclaim_preview`: command reclaim_preview missing required key request"},
      {"no ids",
       {"reclaim_apply_with_progress"},
       nothing,
       R"({"request":{}})",
       "invalid args `request` for command `reclaim_apply_with_progress`: missing field `finding_ids`"},
      {"no ids, the other name",
       {"reclaim_apply"},
       nothing,
       R"({"request":{}})",
       "invalid args `request` for command `reclaim_apply`: missing field `finding_ids`"},
      {"ids not a list",
       {"reclaim_preview"},
       nothing,
       R"({"request":{"finding_ids":"a"}})",
       R"(invalid args `request` for command `reclaim_preview`: invalid type: string "a", expected a sequence)"},
      {"nothing stored", all, forget, TwoItems::selection_args({"a"}), std::string(kNoScan)},
      {"stale selection: the first three missing, a repeat twice",
       all,
       nothing,
       five_unknown,
       "Selected findings are no longer available. Rescan before cleanup: x1, x2, x2"},
      {"service lock poisoned",
       all,
       [](TwoItems& h) { poison(AppStateAccess::service(*h.state)); },
       TwoItems::selection_args({"a"}),
       fmt::format("failed to lock service: {}", kPoisoned)},
      {"stored scan lock poisoned",
       all,
       [](TwoItems& h) { poison(AppStateAccess::cached_development_scan(*h.state)); },
       TwoItems::selection_args({"a"}),
       fmt::format("failed to lock current development scan: {}", kPoisoned)},
      {"input report cannot be built",
       all,
       relative_root,
       TwoItems::selection_args({"a"}),
       "config path must be absolute: work"},
  };
  for (const auto& c : cases) {
    for (const auto& command : c.commands) {
      SCOPED_TRACE(c.label + " / " + command);
      TwoItems h;
      c.prepare(h);
      // Taken after `prepare`, because some cases clear or replace the stored scan themselves;
      // what counts is that the refused command changes nothing further.
      const auto before = h.stored();
      EXPECT_EQ(error_of(h.run_checked(command, c.args)), c.answer);
      EXPECT_EQ(h.events(), Strings{});
      EXPECT_TRUE(h.untouched());
      // Not the settings folder, which is ~/.van-tor and does exist. This one must not have been
      // created by a refused command.
      EXPECT_FALSE(exists(h.home.home + "/.vantor"));
      EXPECT_EQ(h.history_size(), 0u);
      EXPECT_EQ(h.stored(), before);
      // A refusal must also leave no cleanup registered, or a later cancel would answer null for
      // work that never ran.
      EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
    }
  }
}

TEST(ReclaimCommand, PreviewSaysWhatTheSelectionWouldFreeAndTouchesNothing) {
  const std::string entry_a = R"({"finding_id":"a","title":"a","path":"~/work/a","size_bytes":100,)"
                              R"("risk":"Safe","delete_impact":""})";
  const std::string entry_b = R"({"finding_id":"b","title":"b","path":"~/work/b","size_bytes":50,)"
                              R"("risk":"Safe","delete_impact":""})";
  struct Case {
    Strings ids;
    std::string answer;
  };
  // An empty id list previews everything stored, while a cleanup given the same list refuses it.
  // Repeats count once and entries come in stored order: asking for b, b, a gives a then b, with 2
  // items and 150 bytes.
  const std::vector<Case> cases = {
      {{},
       fmt::format(
           R"({{"preview":{{"total_items":2,"total_bytes":150,"entries":[{},{}],"warnings":[]}}}})", entry_a, entry_b)},
      {{"b"},
       fmt::format(R"({{"preview":{{"total_items":1,"total_bytes":50,"entries":[{}],"warnings":[]}}}})", entry_b)},
      {{"b", "b", "a"},
       fmt::format(
           R"({{"preview":{{"total_items":2,"total_bytes":150,"entries":[{},{}],"warnings":[]}}}})", entry_a, entry_b)},
  };
  // One harness serves all the cases, so each preview also runs on what the previous one left. The
  // checks after the loop cover the three together.
  TwoItems h;
  const auto before = h.stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(h.mask(h.run("reclaim_preview", TwoItems::selection_args(c.ids))), c.answer);
  }
  EXPECT_EQ(h.events(), Strings{});
  EXPECT_TRUE(h.untouched());
  EXPECT_FALSE(exists(h.home.home + "/.vantor"));
  EXPECT_EQ(h.stored(), before);
}

TEST(ReclaimCommand, CleanupMovesTheSelectionStoresTheReScanAndRecordsIt) {
  const std::string history =
      R"({"entries":[{"started_at_unix":1700000000,"duration_seconds":0,"trigger":"CleanupApply",)"
      R"("status":"Succeeded","roots":["~/work"],"finding_count":0,"total_bytes":0,"error_message":null,)"
      R"("comparison_to_previous":null,"cleanup_snapshot":{"before_finding_count":2,"after_finding_count":0,)"
      R"("finding_count_delta":-2,"before_total_bytes":150,"after_total_bytes":0,"reclaimed_bytes":150}}]})";
  // Both names run the one cleanup: the same answer, events and entry.
  for (const char* command : {"reclaim_apply", "reclaim_apply_with_progress"}) {
    SCOPED_TRACE(command);
    TwoItems h;
    EXPECT_EQ(h.mask(h.apply({"a", "b"}, command)), kResultAB);
    // The order is part of the check: four records for the moves, then the completed record, then
    // the history event as the last one. The history command further down must answer the same
    // JSON that this event carried.
    EXPECT_EQ(h.masked_events(),
              plus(moved_a_and_b(),
                   {progress_line(2, 2, 150, 150, "null", "0", kCompleted),
                    "emit scheduled-scan:history-updated " + history}));
    // The two differences in the entry run in opposite directions: the finding delta is after
    // minus before (0 - 2 = -2), while the reclaimed bytes are before minus after (150 - 0 = 150).
    EXPECT_EQ(h.mask(h.run("scheduled_scan_history")), history);
    EXPECT_FALSE(exists(h.work + "/a"));
    EXPECT_FALSE(exists(h.work + "/b"));
    EXPECT_EQ(h.held_entries(), 2u);
    // The re-scan replaced the stored items; roots and categories stay.
    const auto stored = h.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->roots, Strings{h.work});
    EXPECT_EQ(stored->categories, std::vector<Category>{Category::NodeFrontend});
    EXPECT_TRUE(stored->report.items.empty());
    EXPECT_FALSE(stored->report.cancelled);
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
  }
}

TEST(ReclaimCommand, FindingsThatFailAreResultEntriesAndTheCleanupStillSucceeds) {
  TwoItems h;
  // Our own settings folder is never moved; a folder already gone is left alone.
  h.store({h.folder_item("a", 100),
           cache_item("own", h.home.home + "/.van-tor", 7),
           cache_item("gone", h.work + "/gone", 5)});
  // Requested as own, a, gone, but the entries come back as a, own, gone, which is the stored
  // order. The skipped finding is in neither count, so success and failure add up to 2 for three
  // entries.
  const auto answer = h.mask(h.apply({"own", "a", "gone"}));
  EXPECT_EQ(answer,
            R"({"result":{"success_count":1,"failed_count":1,"reclaimed_bytes":100,"entries":[)"
            R"({"finding_id":"a","status":"Succeeded","path":"~/work/a","bytes":100,"message":null},)"
            R"({"finding_id":"own","status":"Failed","path":"~/.van-tor","bytes":0,)"
            R"("message":"reclaim blocked: unsafe path ~/.van-tor"},)"
            R"({"finding_id":"gone","status":"Skipped","path":"~/work/gone","bytes":0,"message":null}]}})");
  EXPECT_TRUE(exists(h.home.home + "/.van-tor/config.toml"));
  EXPECT_EQ(h.history_size(), 1u);
  const auto events = h.masked_events();
  // Three findings with two records each make 6, then come the completed record at index 6 and the
  // history event at index 7. The completed record counts all 3 findings as done, failed and
  // skipped ones included, but only 100 of the 100 + 7 + 5 = 112 bytes.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[6], progress_line(3, 3, 112, 100, "null", "0", kCompleted));
}

// A gate on the restore area's first rename: the thread making it waits
// there until the test opens the gate.
class RenameGate {
 public:
  // The returned hook keeps a pointer to this gate, so the gate must outlive the harness that
  // holds the hook; tests declare it first. Only the first rename waits. Later ones see `used_`
  // set and return, so the rest of a cleanup runs freely. Waiting on the condition variable
  // releases the mutex, which lets wait_arrival and open take it meanwhile.
  orlo::fs::steps::Hook hook() {
    return [this](orlo::fs::steps::Op op, std::string_view, std::string_view) {
      if (op != orlo::fs::steps::Op::Rename) return;
      std::unique_lock lock(mu_);
      if (used_) return;
      used_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    };
  }
  // `used_` stays true once set, so an arrival before this call is not lost. Gives false if no
  // rename came within the time limit, leaving the caller to open the gate before it fails the
  // test.
  bool wait_arrival() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kCommandHang, [&] { return used_; });
  }
  // The gate stays open for good: a first rename that arrives afterwards finds `open_` already
  // true and does not wait.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool used_ = false;
  bool open_ = false;
};

TEST(ReclaimCommand, CancelCleanupReachesOnlyTheRunningCleanupOnce) {
  enum class When { NoCleanup, DuringFirstMove, AfterSuccess, AfterFailure };
  struct Case {
    std::string label;
    When when;
    Strings cancels;
    std::string answer;  // the cleanup's, masked; "" without one
    Strings events;
    std::size_t held;
    bool stored_replaced;
  };
  // In the second case the cancel comes while a is being moved. That move is completed, so one
  // entry is held, yet the final record still says 0 items and 0 bytes done, and no record counts
  // a. The second cancel finds nothing left to stop.
  const std::vector<Case> cases = {
      {"no cleanup ever ran", When::NoCleanup, {std::string(kNotRunning)}, "", {}, 0, false},
      {"twice during the first move: the first reaches it, the finding started is finished",
       When::DuringFirstMove,
       {"null", std::string(kNotRunning)},
       "error: cleanup cancelled",
       {progress_line(2, 0, 150, 0, R"("~/work/a")", "null", kProcessing),
        progress_line(2, 0, 150, 0, "null", "0", failed_status("cleanup cancelled"))},
       1,
       false},
      {"after a cleanup that succeeded",
       When::AfterSuccess,
       {std::string(kNotRunning)},
       kResultAB,
       plus(moved_a_and_b(), {progress_line(2, 2, 150, 150, "null", "0", kCompleted)}),
       2,
       true},
      {"after a cleanup that failed",
       When::AfterFailure,
       {std::string(kNotRunning)},
       "error: reclaim apply requires at least one finding id",
       {progress_line(2, 0, 0, 0, "null", "0", failed_status("reclaim apply requires at least one finding id"))},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RenameGate gate;
    // Declared after the gate, so the harness and its hook are destroyed first. The other cases
    // get an empty hook and their renames are not held.
    TwoItems h(c.when == When::DuringFirstMove ? gate.hook() : orlo::fs::steps::Hook{});
    const auto before = h.stored();
    std::string answer;
    Strings cancels;
    const auto cancel_all = [&] {
      for (std::size_t i = 0; i < c.cancels.size(); ++i) {
        const auto a = h.run("cancel_cleanup");
        cancels.push_back(a.ok() ? *a : a.error().message());
      }
    };
    switch (c.when) {
      case When::NoCleanup:
        cancel_all();
        break;
      case When::DuringFirstMove: {
        auto pending = h.start_apply({"a", "b"});
        ASSERT_TRUE(pending);
        const bool arrived = gate.wait_arrival();
        // The cancels are sent only if the move has begun, but the gate is opened either way and
        // before the assertion, so a failed check does not leave the cleanup's thread waiting.
        if (arrived) cancel_all();
        gate.open();
        ASSERT_TRUE(arrived);
        answer = h.mask(pending->wait());
        break;
      }
      case When::AfterSuccess:
        answer = h.mask(h.apply({"a", "b"}));
        cancel_all();
        break;
      case When::AfterFailure:
        answer = h.mask(h.apply({}));
        cancel_all();
        break;
    }
    EXPECT_EQ(cancels, c.cancels);
    EXPECT_EQ(answer, c.answer);
    // The history event is checked elsewhere; here only the progress.
    Strings progress = h.masked_events();
    // A replaced scan marks the cases that succeeded, and those end with one history event after
    // the progress records; it is dropped here so that the lists compare.
    if (c.stored_replaced) progress.pop_back();
    EXPECT_EQ(progress, c.events);
    EXPECT_EQ(h.held_entries(), c.held);
    EXPECT_EQ(h.history_size(), c.stored_replaced ? 1u : 0u);
    EXPECT_EQ(h.stored() != before, c.stored_replaced);
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
  }
}

// A cancel that comes while the cleanup is still preparing (no progress of
// its own yet) is kept for it: the cleanup stops before its first move as a
// cleanup cancelled before its first finding does, and the next cleanup is
// not touched by it. Until its input report is built, the cancel ends that
// scan too, and the final event has the stored scan's totals of the
// selection. Each case sends the
// cancel from a seam at one point.
TEST(ReclaimCommand, ACancelWhileTheCleanupPreparesIsKeptForItAndStopsItBeforeItsFirstMove) {
  using Cancel = std::function<void()>;
  // Installs the seam that calls `cancel`; gives what to do once the
  // cleanup has been sent, if anything.
  using Arm = std::function<Cancel(TwoItems&, const Cancel&)>;
  // The `n`th reading of the command's wall clock sends the cancel: the
  // first is the cleanup's start, the second its progress being made.
  const auto at_wall_reading = [](int n) -> Arm {
    // fetch_add gives the count before adding, so the + 1 makes the first reading number 1. The
    // comparison is for equality, so the cancel is sent once and the follow-up cleanup in the same
    // harness is left alone. The cancel finishes before the reading returns, which places it ahead
    // of whatever the command does with that time.
    return [n](TwoItems& h, const Cancel& cancel) -> Cancel {
      auto readings = std::make_shared<std::atomic<int>>(0);
      h.seams.clocks.wall = [readings, n, cancel, system = h.seams.clocks.wall] {
        if (readings->fetch_add(1) + 1 == n) cancel();
        return system();
      };
      return {};
    };
  };
  const std::string cancelled_event = progress_line(2, 0, 150, 0, "null", "0", failed_status("cleanup cancelled"));
  // Stopped before its input report: the totals of the selection the stored scan holds.
  const std::string stopped_event = cancelled_event;
  // For the selection of a and the unknown x: only a is in the stored scan, so the totals are 1
  // item and 100 bytes.
  const std::string stopped_one_event = progress_line(1, 0, 100, 0, "null", "0", failed_status("cleanup cancelled"));
  struct Case {
    std::string label;
    Strings ids;
    Arm arm;
    std::string answer;
    Strings events;
  };
  const std::vector<Case> cases = {
      {"accepted, still waiting for a thread of its own",
       {"a", "b"},
       [](TwoItems& h, const Cancel& cancel) -> Cancel {
         // The one thread of the pool is held by a preview until the cancel is in.
         h.pool_options.max_threads = 1;
         auto gate = std::make_shared<bridge::testing::Gate>();
         auto arrived = std::make_shared<bridge::testing::Counter>();
         h.hooks.before_job = [gate, arrived](std::string_view command) {
           if (command != "reclaim_preview") return;
           arrived->add();
           gate->wait();
         };
         // Sent from the arming step, so the preview already occupies the pool's single thread
         // when the cleanup is sent and the cleanup has to queue. The hook lets other commands
         // pass.
         h.start("reclaim_preview", TwoItems::selection_args({"a"}));
         EXPECT_TRUE(arrived->wait_for(1));
         // The order inside matters: opening the gate first could let the cleanup start before its
         // cancel. The cancel's answer is read before the gate opens, so cancel_cleanup must be
         // able to answer while the only pool thread is held.
         return [gate, cancel] {
           cancel();
           gate->open();
         };
       },
       "error: cleanup cancelled",
       {stopped_event}},
      {"before the checks", {"a", "b"}, at_wall_reading(1), "error: cleanup cancelled", {stopped_event}},
      {"during the re-scan of its findings",
       {"a", "b"},
       [](TwoItems& h, const Cancel& cancel) -> Cancel {
         // One worker, so each scan reads the service's clock on its own
         // thread: the first reading off this thread (which checks the
         // selection first) is the cleanup's, in that scan.
         change_settings(*h.state, [](auto& config) { config.scan.parallelism = 1; });
         auto armed = std::make_shared<std::atomic<bool>>(true);
         use_steady_clock(h, [armed, cancel, me = std::this_thread::get_id()] {
           if (std::this_thread::get_id() != me && armed->exchange(false)) cancel();
           return std::chrono::seconds(0);
         });
         return {};
       },
       "error: cleanup cancelled",
       {stopped_event}},
      {"between the re-scan and the first move, while its progress is made",
       {"a", "b"},
       at_wall_reading(2),
       "error: cleanup cancelled",
       {cancelled_event}},
      {"with its progress in place, just before the first move",
       {"a", "b"},
       [](TwoItems& h, const Cancel& cancel) -> Cancel {
         // The flag starts set and is cleared by the first job, so the cleanup run at the end of
         // the case passes the same hook without being cancelled.
         auto armed = std::make_shared<std::atomic<bool>>(true);
         h.hooks.before_job = [armed, cancel](std::string_view) {
           if (armed->exchange(false)) cancel();
         };
         return {};
       },
       "error: cleanup cancelled",
       {cancelled_event}},
      {"before the checks of a cleanup they would refuse: the cancel answers",
       {"a", "x"},
       at_wall_reading(1),
       "error: cleanup cancelled",
       {stopped_one_event}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TwoItems h;
    Strings cancels;
    std::mutex cancels_mu;
    bridge::testing::Counter answered;
    // Sent from a seam, maybe on the input scan's own thread, which the
    // cleanup no longer waits for once it is stopped: the cancel's answer is
    // waited for before it is read.
    const Cancel cancel = [&h, &cancels, &cancels_mu, &answered] {
      // Several seams call this from other threads, so the list is written under a mutex. The
      // counter is raised after the answer has been added, and waiting for it therefore guarantees
      // that the answer can be read.
      const auto a = h.run("cancel_cleanup");
      {
        const std::lock_guard lock(cancels_mu);
        cancels.push_back(a.ok() ? *a : a.error().message());
      }
      answered.add();
    };
    const Cancel once_sent = c.arm(h, cancel);
    const auto before = h.stored();
    auto pending = h.start_apply(c.ids);
    ASSERT_TRUE(pending);
    // Most cases send the cancel from inside a seam and return an empty function, so there is
    // nothing to call. Only the case that waits for a pool thread acts once the cleanup has been
    // sent.
    if (once_sent) once_sent();
    EXPECT_EQ(h.mask(pending->wait()), c.answer);
    ASSERT_TRUE(answered.wait_for(1));
    {
      const std::lock_guard lock(cancels_mu);
      EXPECT_EQ(cancels, Strings{"null"});
    }
    EXPECT_EQ(h.masked_events(), c.events);
    EXPECT_TRUE(h.untouched());
    EXPECT_EQ(h.held_entries(), 0u);
    EXPECT_EQ(h.history_size(), 0u);
    EXPECT_EQ(h.stored(), before);
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);

    // The kept cancel went with its cleanup: the next one moves everything.
    EXPECT_EQ(h.mask(h.apply({"a", "b"})), kResultAB);
    // The list of cancels is read once more after the second cleanup: still one answer, so no seam
    // fired again and the full result above owes nothing to luck with timing.
    EXPECT_EQ(h.held_entries(), 2u);
    const std::lock_guard lock(cancels_mu);
    EXPECT_EQ(cancels, Strings{"null"});
  }
}

// Stopped during its first move, a cleanup finishes that finding; a second
// cleanup started meanwhile keeps its place when the first one ends, so its
// own Stop still reaches it.
TEST(ReclaimCommand, ACleanupThatEndsLeavesALaterCleanupItsPlace) {
  RenameGate first_move;
  TwoItems h(first_move.hook());
  bridge::testing::Gate second_job;
  bridge::testing::Counter jobs;
  // The first cleanup is job 1 and goes on to the rename gate; the second is job 2 and waits here.
  // The count relies on cancel_cleanup not passing through this hook, because its call would
  // otherwise become job 2 and wait itself.
  h.hooks.before_job = [&](std::string_view) {
    jobs.add();
    if (jobs.value() == 2) second_job.wait();
  };
  auto first = h.start_apply({"a", "b"});
  ASSERT_TRUE(first);
  // The outcomes are kept in variables and asserted only after both gates are open, so a failed
  // check here does not leave a worker held.
  const bool moving = first_move.wait_arrival();
  const auto first_cancel = h.run("cancel_cleanup");
  auto second = h.start_apply({"b"});
  const bool second_in_place = jobs.wait_for(2);
  first_move.open();
  const auto first_answer = h.mask(first->wait());
  // Sent when the first cleanup has ended but the second is still held. If the first one cleared
  // the slot without looking whose it was, this would answer that no cleanup is in progress.
  const auto second_cancel = h.run("cancel_cleanup");
  second_job.open();
  ASSERT_TRUE(moving);
  ASSERT_TRUE(second_in_place);
  EXPECT_EQ(value_of(first_cancel), "null");
  EXPECT_EQ(first_answer, "error: cleanup cancelled");
  EXPECT_EQ(value_of(second_cancel), "null");
  EXPECT_EQ(h.mask(second->wait()), "error: cleanup cancelled");
  EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
  // Only the finding the first had begun was moved.
  EXPECT_FALSE(exists(h.work + "/a"));
  EXPECT_TRUE(exists(h.work + "/b/blob"));
  EXPECT_EQ(h.held_entries(), 1u);
}

TEST(ReclaimCommand, FailedWorkEndsWithAFailedFinalEventAndKeepsTheScanAndHistory) {
  using Prepare = std::function<void(TwoItems&)>;
  struct Case {
    std::string label;
    Strings ids;
    Prepare prepare;
    std::string answer;
    Strings events;
    std::size_t held;
  };
  // With an empty selection the final record shows 2 items but 0 bytes. After the timeout it shows
  // 0 of 2 done, although the four records before it had counted both moves and both folders are
  // held in the restore area.
  const std::vector<Case> cases = {
      {"an empty selection passes the checks, then the cleanup refuses it",
       {},
       [](TwoItems&) {},
       "reclaim apply requires at least one finding id",
       {progress_line(2, 0, 0, 0, "null", "0", failed_status("reclaim apply requires at least one finding id"))},
       0},
      {"cancelled before the first finding",
       {"a", "b"},
       [](TwoItems& h) {
         h.hooks.before_job = [&h](std::string_view) { EXPECT_EQ(value_of(h.run("cancel_cleanup")), "null"); };
       },
       "cleanup cancelled",
       {progress_line(2, 0, 150, 0, "null", "0", failed_status("cleanup cancelled"))},
       0},
      {"the report after the cleanup runs out of time: the moves stay done",
       {"a", "b"},
       [](TwoItems& h) {
         // Once the work has started every reading of the clock is 301 s on.
         auto armed = std::make_shared<std::atomic<bool>>(false);
         // Armed readings give offsets of 301, 602, 903 seconds and so on, so any two of them lie
         // more than the 300 seconds apart that the scan allows. Before that the offset is 0,
         // which lets the checks and the input scan pass.
         auto leap = std::make_shared<std::atomic<std::int64_t>>(0);
         use_steady_clock(
             h, [armed, leap] { return std::chrono::seconds(armed->load() ? leap->fetch_add(301) + 301 : 0); });
         h.hooks.before_job = [armed](std::string_view) { armed->store(true); };
       },
       "scan timed out after 300s",
       plus(moved_a_and_b(), {progress_line(2, 0, 150, 0, "null", "0", failed_status("scan timed out after 300s"))}),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TwoItems h({}, {"node_node_modules_project"});
    c.prepare(h);
    // The stored scan and the history must be unchanged even in the timeout case, where both
    // folders have already moved: neither is updated unless the report after the moves succeeds.
    const auto before = h.stored();
    EXPECT_EQ(error_of(h.apply(c.ids)), c.answer);
    EXPECT_EQ(h.masked_events(), c.events);
    EXPECT_EQ(h.held_entries(), c.held);
    EXPECT_EQ(h.stored(), before);
    EXPECT_EQ(h.history_size(), 0u);
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
  }
}

TEST(ReclaimCommand, StoringTheReScanAndRecordingTheHistoryFailDifferently) {
  // Storing fails: the answer is its text and nothing is recorded.
  {
    TwoItems h;
    // Poisoned only when the job starts, after the stored scan has been read for the checks;
    // poisoning it earlier would refuse the cleanup before any move. The events stop at the four
    // move records, with no completed or failed one after them.
    h.hooks.before_job = [&h](std::string_view) { poison(AppStateAccess::cached_development_scan(*h.state)); };
    EXPECT_EQ(error_of(h.apply({"a", "b"})), fmt::format("failed to lock current development scan: {}", kPoisoned));
    EXPECT_EQ(h.masked_events(), moved_a_and_b());
    EXPECT_EQ(h.held_entries(), 2u);
    EXPECT_EQ(h.history_size(), 0u);
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
  }
  // Recording fails: the items are moved and the page was told so, so the
  // answer is the result, and the failure goes to standard error.
  {
    TwoItems h;
    poison(AppStateAccess::scan_history(*h.state));
    ::testing::internal::CaptureStderr();
    const auto answer = h.mask(h.apply({"a", "b"}));
    // Collected as soon as the cleanup has answered, so the message must be written before the
    // answer is given. The event list below also lacks the history event, since no entry was
    // recorded.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, kResultAB);
    EXPECT_EQ(stderr_text,
              fmt::format("failed to record cleanup history: failed to lock scan history: {}\n", kPoisoned));
    EXPECT_EQ(h.masked_events(), plus(moved_a_and_b(), {progress_line(2, 2, 150, 150, "null", "0", kCompleted)}));
    const auto stored = h.stored();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->report.items.empty());
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
  }
}

TEST(ReclaimCommand, AfterANothingToScanAnswerTheReScanIsRebuiltFromItsFailures) {
  // Were the engine asked with no categories it would scan all of them and
  // find this project's dependencies.
  TwoItems h;
  // A project with 70 bytes of dependencies that a full scan would report. It stays out of the
  // rebuilt report, and its file must still be there at the end.
  write_file(h.work + "/web/package.json", "{}");
  write_file(h.work + "/web/node_modules/x.js", std::string(70, 'x'));
  const std::vector<DevelopmentCacheScanFailure> skipped = {
      {"~/Library/Containers/com.docker.docker",
       "permission denied: Full Disk Access is required for the Docker container scan."},
      {"~/Library/Caches", "permission denied: Full Disk Access is required for the System Cache scan."},
  };
  // Stored with an empty category list and two failures, the state left by a scan that had nothing
  // it could look at.
  h.store({h.folder_item("a", 100)}, {}, skipped);
  EXPECT_TRUE(value_of(h.apply({"a"})).starts_with(R"({"result":{"success_count":1,)"));

  // The expected report has no items, the fixed wall time as its start, complete statistics, and
  // the two stored failures appended again. The whole stored scan is compared, so roots and the
  // empty category list are covered too.
  DevelopmentCacheScanReport rebuilt;
  rebuilt.started_at = 1700000000;
  rebuilt.statistics_complete = true;
  rebuilt.append_failures(skipped);
  EXPECT_EQ(h.stored(), (state::CachedDevelopmentScan{.roots = {h.work}, .categories = {}, .report = rebuilt}));
  EXPECT_TRUE(exists(h.work + "/web/node_modules/x.js"));
}

TEST(ReclaimCommand, ACancelDuringTheReScanStoresItsPartialReport) {
  TwoItems h;
  // The first reading of the clock after the moves is the re-scan's start.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  std::string cancel_answer;
  use_steady_clock(h, [&h, armed, &cancel_answer] {
    // The flag is set by the job hook and cleared by the first reading after it, so the cancel is
    // sent once, from inside the re-scan. It answers null because the cleanup keeps its place
    // until that scan is over.
    if (armed->exchange(false)) cancel_answer = value_of(h.run("cancel_cleanup"));
    return std::chrono::seconds(0);
  });
  h.hooks.before_job = [armed](std::string_view) { armed->store(true); };

  // The moves are already done, so the cancel does not alter the result or the completed record.
  // It shows only in the stored report, which is marked cancelled with incomplete statistics; the
  // history still gets its entry, which makes 4 + 1 + 1 = 6 events.
  EXPECT_EQ(h.mask(h.apply({"a", "b"})), kResultAB);
  EXPECT_EQ(cancel_answer, "null");
  const auto stored = h.stored();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->report.cancelled);
  EXPECT_FALSE(stored->report.statistics_complete);
  EXPECT_EQ(h.history_size(), 1u);
  const auto events = h.masked_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4], progress_line(2, 2, 150, 150, "null", "0", kCompleted));
}

TEST(ReclaimCommand, TheSnapshotCountsWhatChangedOnDiskInTwosComplement) {
  constexpr std::uint64_t kHuge = (std::uint64_t{1} << 63) + 100;
  using Prepare = std::function<void(TwoItems&)>;
  struct Case {
    std::string label;
    Prepare prepare;
    std::string snapshot;
  };
  // The snapshot compares the whole stored scan with the re-scan, not just the selection. In the
  // first case a project of 5000 bytes appears after the input was read, giving 150 - 5000 =
  // -4850. In the second the unselected huge item counts before but is not found after: 2^63 + 250
  // read as a signed 64-bit number is -9223372036854775558.
  const std::vector<Case> cases = {
      {"files grew meanwhile: more after than before",
       [](TwoItems& h) {
         h.hooks.before_job = [&h](std::string_view) {
           write_file(h.work + "/late/package.json", "{}");
           write_file(h.work + "/late/node_modules/big.js", std::string(5000, 'x'));
         };
       },
       R"({"before_finding_count":2,"after_finding_count":1,"finding_count_delta":-1,)"
       R"("before_total_bytes":150,"after_total_bytes":5000,"reclaimed_bytes":-4850})"},
      {"a difference beyond the signed range wraps",
       [](TwoItems& h) {
         h.store({h.folder_item("a", 100), h.folder_item("b", 50), cache_item("huge", h.work + "/huge", kHuge)});
       },
       fmt::format(R"({{"before_finding_count":3,"after_finding_count":0,"finding_count_delta":-3,)"
                   R"("before_total_bytes":{},"after_total_bytes":0,"reclaimed_bytes":{}}})",
                   kHuge + 150,
                   static_cast<std::int64_t>(kHuge + 150))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TwoItems h;
    c.prepare(h);
    EXPECT_EQ(h.mask(h.apply({"a", "b"})), kResultAB);
    auto history = h.state->scheduled_scan_history();
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->entries.size(), 1u);
    const auto& entry = history->entries.front();
    EXPECT_EQ(orlo::serial::to_json(*entry.cleanup_snapshot).value(), c.snapshot);
    // The entry's own totals describe the state after the cleanup, so they have to match the after
    // side of the snapshot.
    EXPECT_EQ(entry.finding_count, entry.cleanup_snapshot->after_finding_count);
    EXPECT_EQ(entry.total_bytes, entry.cleanup_snapshot->after_total_bytes);
  }
}

TEST(ReclaimCommand, AJobThatThrowsAnswersTheJoinTextAndTheNextCallWorks) {
  struct Case {
    std::string command;
    std::string answer;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"reclaim_preview",
       "failed to join reclaim preview task: worker lost",
       R"({"preview":{"total_items":1,"total_bytes":100,)"},
      {"reclaim_apply", "failed to join cleanup task: worker lost", R"({"result":{"success_count":1,)"},
      {"reclaim_apply_with_progress", "failed to join cleanup task: worker lost", R"({"result":{"success_count":1,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TwoItems h;
    const auto before = h.stored();
    auto throws = std::make_shared<bool>(true);
    h.hooks.before_job = [throws](std::string_view) {
      // std::exchange clears the flag before the throw, so only the first job fails. The second
      // call in the case goes through the same hook and must succeed, which shows that the failed
      // job left neither a lock nor a cleanup slot taken.
      if (std::exchange(*throws, false)) throw std::runtime_error("worker lost");
    };
    EXPECT_EQ(error_of(h.apply({"a"}, c.command)), c.answer);
    EXPECT_EQ(h.events(), Strings{});
    EXPECT_TRUE(h.untouched());
    EXPECT_EQ(h.stored(), before);
    EXPECT_EQ(error_of(h.run("cancel_cleanup")), kNotRunning);
    // Only the start of the answer is compared, because it is not masked here and the paths that
    // follow depend on the temporary home.
    EXPECT_TRUE(value_of(h.apply({"a"}, c.command)).starts_with(c.next));
  }
}

// These two change the state for good (a poisoned slot, a thread limit)
// and so run in a child.
TEST(ReclaimCommand, APoisonedProgressSlotAnswersItsTextBeforeAnythingMoves) {
  const int status = orlo::testing::run_with_deadline([] {
    TwoItems h;
    // One worker: the child must not need the parent's thread pools.
    change_settings(*h.state, [](orlo::types::config::AppConfig& config) { config.scan.parallelism = 1; });
    // Poisoned before either command is sent. Cleanup and cancel both need this slot, so both must
    // answer the same text, and the cleanup must do so before it emits an event or moves a folder.
    poison(AppStateAccess::cleanup_slot(*h.state));
    const std::string text = fmt::format("failed to lock cleanup progress: {}", kPoisoned);
    const auto applied = h.apply({"a"});
    const auto cancelled = h.run("cancel_cleanup");
    // The body returns a bool instead of using EXPECT, since a failure recorded inside the child
    // process would not reach the parent's test results. The chain stops at the first check that
    // fails.
    return orlo::testing::child_check(!applied.ok() && applied.error().message() == text, "cleanup answer") &&
           orlo::testing::child_check(!cancelled.ok() && cancelled.error().message() == text, "cancel answer") &&
           orlo::testing::child_check(h.events().empty(), "no events") &&
           orlo::testing::child_check(h.untouched(), "nothing moved");
  });
  EXPECT_EQ(status, 0);
}

TEST(ReclaimCommand, AForwardingThreadThatCannotStartEndsTheCleanupBeforeAnythingMoves) {
  // Root starts threads past any limit; the child gives that up first.
  const auto body = [] {
    TwoItems h;
    const auto before = h.stored();
    const auto args = orlo::types::command::Payload::json(nlohmann::json::parse(TwoItems::selection_args({"a"})));
    const command::Context ctx = h.context();
    // Run before the limit is lowered, while threads can still be started, so a bad selection is
    // not mistaken for the thread failure under test.
    if (!orlo::testing::child_check(h.selection_inside({"a"}), "selection inside")) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
    // Only the soft limit drops to 0. The hard limit keeps its value, which lets an unprivileged
    // process raise the soft one again right after the call, before the remaining checks run.
    const rlimit none{0, limit.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    // The body itself, on this thread: the command layer would need a thread too.
    const auto answer = command::run_body(ctx, "reclaim_apply_with_progress", args);
    (void)::setrlimit(RLIMIT_NPROC, &limit);
    // The expected text ends with the system's EAGAIN message, number 11 on Linux, which thread
    // creation gives when the process limit is reached. The last check sends a cancel and expects
    // an error, showing that the cleanup gave up its slot when its thread could not start.
    return orlo::testing::child_check(
               !answer.ok() && answer.error().message() ==
                                   "failed to start cleanup progress thread: Resource temporarily unavailable (os "
                                   "error 11)",
               answer.ok() ? *answer : answer.error().message()) &&
           orlo::testing::child_check(h.events().empty(), "no events") &&
           orlo::testing::child_check(h.untouched(), "nothing moved") &&
           orlo::testing::child_check(h.stored() == before, "stored scan kept") &&
           orlo::testing::child_check(!command::run_body(ctx, "cancel_cleanup", args).ok(), "slot empty");
  };
  ORLO_EXPECT_UNPRIVILEGED(body);
}

}  // namespace
}  // namespace vantor::testing
