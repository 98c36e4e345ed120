/*
 * Runs the scan, development_cache_scan, analyze and cancel_scan commands against a small
 * temporary home and checks the answer, the events sent to the page, the recorded history and the
 * running and cancel flags. A request goes through the harness to a job, while the fake shell logs
 * the events and can hold the job at a chosen one, so a second command can arrive at a known
 * moment. Expected event lines are built from the same payload records the commands send. The
 * order matters throughout: a preparing event comes first, then the engine's progress, then the
 * outcome, then the history event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/commands.h"
#include "command/scan_records.h"
#include "scan_fixture.h"

namespace vantor::testing {
namespace {

using orlo::testing::make_dirs;
using orlo::testing::write_file;

// A home with three caches the rule scan finds, 582 bytes in all: the Go
// build cache (a home folder, found whatever the roots), a project's
// node_modules and a crate's target. The rule that also lists the machine's
// own log folder is off, so the figures are the fixture's alone.
struct RuleScan : ScanHarness {
  // The two manifests, 2 and 9 bytes long, are no part of the expected total: 512 + 30 + 40 = 582.
  // Changing a size here means changing the 582 expected in the final progress event and in the
  // history entry.
  RuleScan() {
    write_file(home.home + "/.cache/go-build/aa/obj", std::string(512, 'g'));
    write_file(home.home + "/code/app/package.json", "{}");
    write_file(home.home + "/code/app/node_modules/lib/index.js", std::string(30, 'j'));
    write_file(home.home + "/code/crate/Cargo.toml", "[package]");
    write_file(home.home + "/code/crate/target/debug/out", std::string(40, 't'));
    settings([](auto& c) { c.rules["system_user_logs"].enabled = false; });
  }

  // Takes a path without a leading slash, unlike the roots given to `succeeded` below, which carry
  // their own.
  std::string at(std::string_view rel) const { return home.home + "/" + std::string(rel); }

  // The engine's progress lines vary in number and text, so each unbroken run of them becomes one
  // marker line. Lines starting with either of the two texts are the command's own and stay whole,
  // which lets the tests compare their percentage and bytes exactly.
  Lines scan_story(const Lines& lines) const { return story(lines, "scan:progress", {"准备扫描 ", "scan complete"}); }
};

// The command's first event, sent with zero percent and zero bytes before the engine has reported
// anything. The label is the root as the request wrote it, not the expanded path.
std::string preparing(std::string_view label) {
  return event_line("scan:progress", command::ScanProgressPayload{fmt::format("准备扫描 {}", label), 0, 0});
}

// Start and duration are fixed because the harness scripts the clocks: the scan takes 1.5 s, which
// the entry holds as 1 whole second. An empty `error` leaves the message unset rather than storing
// an empty string.
std::string entry_json(std::string_view status, const std::vector<std::string>& roots, std::uint64_t findings,
                       std::uint64_t bytes, std::string_view error) {
  history::Entry e;
  e.started_at_unix = 1'700'000'000;
  e.duration_seconds = 1;
  e.trigger = "ManualScan";
  e.status = status;
  e.roots = roots;
  e.finding_count = findings;
  e.total_bytes = bytes;
  if (!error.empty()) e.error_message = std::string(error);
  return orlo::serial::to_json(e).value();
}

// Keeps the order of the history, so comparing two results checks both the sequence of entries and
// all their serialised fields, and a mismatch prints as readable JSON.
Lines entries_json(const std::vector<history::Entry>& entries) {
  Lines out;
  for (const auto& e : entries) out.push_back(orlo::serial::to_json(e).value());
  return out;
}

// Decoding fails before the preparing event, so a refused request leaves no trace for the page: no
// event, no error event, no history entry.
TEST(ScanCommand, RequestsThatCannotBeDecodedTakeNoFlagAndSendNothing) {
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  };
  // The answers tell apart a missing request, a missing field, a wrong type and a path that cannot
  // be used. In the first NUL case the bad path is the second root, so a check of the first root
  // alone would let it through.
  const std::vector<Case> cases = {
      {"scan", "{}", "invalid args `request` for command `scan`: command scan missing required key request"},
      {"scan", R"({"request":{}})", "invalid args `request` for command `scan`: missing field `roots`"},
      {"scan",
       R"({"request":{"roots":"~/code"}})",
       "invalid args `request` for command `scan`: invalid type: string \"~/code\", expected a sequence"},
      {"analyze", "{}", "invalid args `request` for command `analyze`: command analyze missing required key request"},
      {"analyze",
       R"({"request":{"roots":[1]}})",
       "invalid args `request` for command `analyze`: invalid type: integer `1`, expected path string"},
      // The system would take the text before the NUL; the reports would show the rest.
      {"scan",
       R"({"request":{"roots":["~/code","~/code\u0000/../../etc"]}})",
       "invalid args `request` for command `scan`: path holds a NUL byte"},
      {"analyze",
       R"({"request":{"roots":["/tmp\u0000/../etc"]}})",
       "invalid args `request` for command `analyze`: path holds a NUL byte"},
  };
  // A fresh harness for each case keeps a flag or event left by one request from hiding in the
  // next. The plain harness without cache files is enough, as no scan gets to run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    ScanHarness h;
    EXPECT_EQ(error_of(h.run(c.command, c.args)), c.answer);
    EXPECT_TRUE(h.flags_down());
    EXPECT_EQ(h.events(), Lines{});
    EXPECT_TRUE(h.recorded().empty());
  }
}

// Each run of the rule scan from its first event to its answer, as the page
// receives it, and the history it leaves.
TEST(ScanCommand, EveryOutcomeReachesThePageInOrderAndTheHistory) {
  struct Case {
    std::string label;
    std::string roots;  // the request's, as JSON
    std::function<void(RuleScan&)> setup;
    std::string failure;  // empty: the report
    // The events after the preparing one; "{report}" stands for the report
    // sent, "{history}" for the history event of the history afterwards.
    Lines after_preparing;
    // The history afterwards, given the fixture's home; none: its lock is poisoned.
    std::function<Lines(const std::string&)> recorded;
  };
  const auto none = [](RuleScan&) {};
  // A folder placed where the history file belongs makes the write fail with the system's "Is a
  // directory" error, while the history in memory still works.
  const auto unwritable = [](RuleScan& h) { make_dirs(h.state->history_path()); };
  // The events of a successful scan up to the report. The history event is kept apart because it
  // follows only when the history could be recorded and written.
  const Lines report_sent = {"emit scan:progress …",
                             event_line("scan:progress", command::ScanProgressPayload{"scan complete", 100, 582}),
                             R"(emit scan:finding {"count":3})",
                             "emit scan:complete {report}"};
  Lines completed = report_sent;
  completed.push_back("{history}");
  // Prefixes each root with the home folder, since a successful entry holds expanded paths:
  // "~/code" is recorded as home + "/code". The configured roots come out as the home folder with
  // a trailing slash, hence "/". The list is captured by value because the returned function
  // outlives this call.
  const auto succeeded = [](std::vector<std::string> roots) {
    return [roots](const std::string& home) {
      std::vector<std::string> full;
      for (const auto& root : roots) full.push_back(home + root);
      return Lines{entry_json("Succeeded", full, 3, 582, "")};
    };
  };
  // A failed entry names no roots even if the request did: the time limit case asks for "~/code"
  // and still expects an empty list, with zero findings and bytes.
  const auto failed = [](std::string message) {
    return [message](const std::string&) { return Lines{entry_json("Failed", {}, 0, 0, message)}; };
  };
  const std::string relative = "config path must be absolute: relative/code";
  const std::string limit = "scan timed out after 300s";
  const std::string os_text = "Is a directory (os error 21)";
  // When both the scan and the history write fail, the answer carries the write error and the
  // scan's own error reaches the page in the scan:error event. With the service lock poisoned
  // nothing follows the preparing event, which shows that the event is sent before the lock is
  // tried.
  const std::vector<Case> cases = {
      {"completed", R"(["~/code"])", none, "", completed, succeeded({"/code"})},
      {"the configured roots", "[]", none, "", completed, succeeded({"/"})},
      {"two roots", R"(["~/code/app","~/code/crate"])", none, "", completed, succeeded({"/code/app", "/code/crate"})},
      {"a relative root",
       R"(["relative/code"])",
       none,
       relative,
       {event_line("scan:error", command::ScanErrorPayload{relative}), "{history}"},
       failed(relative)},
      {"the time limit",
       R"(["~/code"])",
       [](RuleScan& h) { h.engine_past_time_limit(); },
       limit,
       {event_line("scan:error", command::ScanErrorPayload{limit}), "{history}"},
       failed(limit)},
      // The page has the report, but the answer says the history was not
      // written; the entry waits in memory for the next write.
      {"completed, history not written", R"(["~/code"])", unwritable, os_text, report_sent, succeeded({"/code"})},
      {"failed, history not written",
       R"(["relative/code"])",
       unwritable,
       os_text,
       {event_line("scan:error", command::ScanErrorPayload{relative})},
       failed(relative)},
      {"history lock poisoned",
       R"(["~/code"])",
       [](RuleScan& h) { poison(AppStateAccess::scan_history(*h.state)); },
       fmt::format("failed to lock scan history: {}", kPoisoned),
       report_sent,
       nullptr},
      {"service lock poisoned",
       R"(["~/code"])",
       [](RuleScan& h) { poison(AppStateAccess::service(*h.state)); },
       fmt::format("failed to lock service: {}", kPoisoned),
       {},
       [](const std::string&) { return Lines{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuleScan h;
    c.setup(h);
    // The events are copied inside the reply callback, at the moment of the answer. Reading them
    // after the call returned would not show whether one of them came late.
    const auto [answer, at_answer] = h.run_seen("scan", fmt::format(R"({{"request":{{"roots":{}}}}})", c.roots));
    // Every event came before the answer, none after.
    EXPECT_EQ(h.events(), at_answer);
    const auto roots = nlohmann::json::parse(c.roots);
    // The preparing event names just the first root: the case with "~/code/app" and "~/code/crate"
    // expects "~/code/app". An empty list has no root to name and gets a fixed text.
    const std::string label = roots.empty() ? "default scan roots" : roots[0].get<std::string>();

    std::string report;
    for (const auto& line : at_answer) {
      // "emit scan:complete " is 19 characters long, so what is left is the report's JSON exactly
      // as sent.
      if (line.starts_with("emit scan:complete ")) report = line.substr(19);
    }
    if (c.failure.empty()) {
      // The answer must wrap the very text the event carried. The check on the next line also
      // catches a missing event, for which `report` would still be empty.
      EXPECT_EQ(value_of(answer), fmt::format(R"({{"report":{}}})", report));
      EXPECT_TRUE(report.starts_with(R"({"findings":[)"));
    } else {
      EXPECT_EQ(error_of(answer), c.failure);
    }
    Lines expected = {preparing(label)};
    for (auto line : c.after_preparing) {
      if (const auto at = line.find("{report}"); at != std::string::npos) line.replace(at, 8, report);
      // The event carries the whole history, not just the new entry, so it is built from the state
      // after the scan. The case with a poisoned history lock lists no such line, and the history
      // is not read there.
      if (line == "{history}") line = history_line(h.recorded());
      expected.push_back(line);
    }
    EXPECT_EQ(h.scan_story(at_answer), expected);
    if (c.recorded) {
      EXPECT_EQ(entries_json(h.recorded()), c.recorded(h.home.home));
    }
    EXPECT_TRUE(h.flags_down());
  }
}

TEST(ScanCommand, TheEngineProgressRecordsComeBetweenTheFirstAndTheLastProgressAsTheEngineSentThem) {
  RuleScan h;
  ASSERT_TRUE(h.run("scan", R"({"request":{"roots":["~/code"]}})").ok());
  const auto events = h.events();
  // Six is the least that leaves an engine record to check: the preparing event in front, and the
  // last progress, the finding count, the report and the history behind.
  ASSERT_GE(events.size(), 6u);
  std::size_t engine = 0;
  // Skips the first event and the last four. Adding 4 to the index instead of subtracting it from
  // the unsigned size avoids a wrap on a short list; with six events the loop looks at index 1
  // alone.
  for (std::size_t i = 1; i + 4 < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    ASSERT_TRUE(events[i].starts_with("emit scan:progress "));
    const auto payload = nlohmann::json::parse(events[i].substr(19));
    EXPECT_EQ(payload.size(), 3u);
    // The engine keeps within 1 to 95 percent, which leaves 0 to the preparing event and 100 to
    // the final one.
    EXPECT_GE(payload["progress_percent"].get<int>(), 1);
    EXPECT_LE(payload["progress_percent"].get<int>(), 95);
    ++engine;
  }
  EXPECT_GT(engine, 0u);
}

TEST(ScanCommand, ACancelDuringTheScanEndsItWithoutHistory) {
  RuleScan h;
  // Holding the job inside its first progress event guarantees that the scan has begun and has not
  // finished when the cancel arrives. Without the hold a scan this small could end first.
  h.fake.hold_at("scan:progress");
  auto pending = h.start("scan", R"({"request":{"roots":["~/code"]}})");
  ASSERT_TRUE(h.fake.wait_held(std::chrono::duration_cast<std::chrono::milliseconds>(kCommandHang)));
  // The answer comes while the scan is still held, so cancelling just sets the request and does
  // not wait for the scan to stop.
  EXPECT_EQ(value_of(h.run("cancel_scan")), "null");
  h.fake.release_held();
  EXPECT_EQ(error_of(pending->wait()), "scan cancelled");
  // A cancelled scan sends its own event in place of scan:error, and no engine progress gets out
  // once the job is released.
  EXPECT_EQ(h.events(), (Lines{preparing("~/code"), "emit scan:cancelled null"}));
  EXPECT_TRUE(h.recorded().empty());
  EXPECT_TRUE(h.flags_down());

  // The flag went down with the guard: the next scan is not cancelled.
  h.fake.clear_log();
  EXPECT_TRUE(h.run("scan", R"({"request":{"roots":["~/code"]}})").ok());
  EXPECT_EQ(h.recorded().size(), 1u);
}

// Cancelling with nothing running still answers null and leaves its request set. The scan has to
// clear that request as it starts, or it would end at once; that the last event is the history
// event shows it ran to its end.
TEST(ScanCommand, ACancelGivenBeforeTheScanStartsIsWiped) {
  RuleScan h;
  EXPECT_EQ(value_of(h.run("cancel_scan")), "null");
  EXPECT_TRUE(h.run("scan", R"({"request":{"roots":["~/code"]}})").ok());
  EXPECT_EQ(h.scan_story(h.events()).back(), history_line(h.recorded()));
  EXPECT_TRUE(h.flags_down());
}

TEST(ScanCommand, ARootThatIsNotUtf8IsLabelledWithReplacementCharacters) {
  RuleScan h;
  // The payload is built as a value and handed straight to the command body, because JSON text
  // holding the byte 0xFF would be refused by the parser before the command saw it.
  const auto args = orlo::types::command::Payload::json({{"request", {{"roots", {"/nowhere/a\xff"}}}}});
  (void)command::run_body(h.context(), "scan", args);
  ASSERT_FALSE(h.events().empty());
  // The invalid byte becomes U+FFFD, written EF BF BD in UTF-8. Left as it was, it could not be
  // serialised into the event, as the JSON library throws on invalid UTF-8 by default.
  EXPECT_EQ(h.events().front(), preparing("/nowhere/a\xEF\xBF\xBD"));
  EXPECT_TRUE(h.flags_down());
}

// The running flag shuts out every other scan while one runs, and the
// refused call gives back nothing it did not take.
TEST(ScanCommand, ASecondScanWhileOneRunsIsRefusedAndLeavesTheFirstOneItsFlag) {
  const std::string rule = R"({"request":{"roots":["~/code"]}})";
  const std::string cache = R"({"request":{"roots":["~/code"],"categories":["NodeFrontend"]}})";
  struct Case {
    std::string first;
    std::string first_args;
    std::string held_at;  // empty: the scheduled scan holds the flag
    std::string second;
    std::string second_args;
  };
  // Both kinds of scan appear first and second, since they share one running flag. The last two
  // cases stand for a scheduled scan, which takes the same flag.
  const std::vector<Case> cases = {
      {"scan", rule, "scan:progress", "scan", rule},
      {"scan", rule, "scan:progress", "development_cache_scan", cache},
      {"development_cache_scan", cache, "development-cache-scan:progress", "scan", rule},
      {"development_cache_scan", cache, "development-cache-scan:progress", "development_cache_scan", cache},
      {"", "", "", "scan", rule},
      {"", "", "", "development_cache_scan", cache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    RuleScan h;
    std::shared_ptr<CommandHarness::Pending> first;
    if (c.first.empty()) {
      // No job is behind this flag, so there is nothing to hold or wait for, and the case ends
      // once the refusal is checked.
      AppStateAccess::scan_running(*h.state).store(true);
    } else {
      h.fake.hold_at(c.held_at);
      first = h.start(c.first, c.first_args);
      ASSERT_TRUE(h.fake.wait_held(std::chrono::duration_cast<std::chrono::milliseconds>(kCommandHang)));
    }
    // The first scan is held, so the log cannot grow by itself. Anything added after this copy
    // would come from the refused call.
    const auto before = h.events();
    EXPECT_EQ(error_of(h.run(c.second, c.second_args)), "Scan already in progress");
    EXPECT_EQ(h.events(), before);
    // A refused call that cleared the flag on its way out would let a third scan start beside the
    // first.
    EXPECT_TRUE(AppStateAccess::scan_running(*h.state).load());
    if (first) {
      h.fake.release_held();
      EXPECT_TRUE(first->wait().ok());
      // Either kind of scan leaves one history entry; a second one would mean that the refused
      // call had recorded something.
      EXPECT_EQ(h.recorded().size(), 1u);
      EXPECT_TRUE(h.flags_down());
    }
  }
}

TEST(ScanCommand, AJobThatThrowsAnswersTheJoinFailureAndTheNextCallWorks) {
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
    Lines events;  // of the failed call
  };
  const std::vector<Case> cases = {
      {"scan", R"({"request":{"roots":["~/code"]}})", "failed to join scan task: worker lost", {preparing("~/code")}},
      {"development_cache_scan",
       R"({"request":{"roots":["~/code"],"categories":["NodeFrontend"]}})",
       "failed to join scan task: worker lost",
       {event_line("development-cache-scan:progress",
                   command::DevelopmentCacheScanProgressPayload{.current_path = "准备扫描开发环境缓存"})}},
      {"analyze", R"({"request":{"roots":[]}})", "failed to join analyze task: worker lost", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RuleScan h;
    // Shared and atomic because the hook is a copyable function that may run on a job's thread
    // while the test reads the count at the end.
    auto thrown = std::make_shared<std::atomic<int>>(0);
    h.hooks.before_job = [thrown, name = c.command](std::string_view command) {
      // The name is compared first, so other commands do not use up the count. The first matching
      // job throws, later ones pass.
      if (command == name && thrown->fetch_add(1) == 0) throw std::runtime_error("worker lost");
    };
    EXPECT_EQ(error_of(h.run(c.command, c.args)), c.answer);
    // A thrown exception produces no error event: the page has just what was sent before the job
    // began, and learns of the failure from the answer.
    EXPECT_EQ(h.events(), c.events);
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_TRUE(h.flags_down());
    // A failed development scan must not leave a partial result cached as the current one. For the
    // other two commands this confirms that they do not touch that cache.
    auto cached = h.state->current_development_scan();
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(*cached, std::nullopt);

    EXPECT_TRUE(h.run(c.command, c.args).ok());
    // Two matching jobs reached the hook, so the second call ran a job of its own and was not
    // answered from something kept.
    EXPECT_EQ(thrown->load(), 2);
  }
}

TEST(AnalyzeCommand, AnswersTheEngineResultOrItsOutermostMessage) {
  // Roots and messages are functions of the harness because the home folder's path is known only
  // once the harness exists.
  struct Case {
    std::string label;
    std::function<std::string(RuleScan&)> roots;
    std::function<void(RuleScan&)> setup;
    std::function<std::string(RuleScan&)> failure;  // empty: the engine's result
  };
  const auto none = [](RuleScan&) {};
  const std::vector<Case> cases = {
      {"a folder", [](RuleScan& h) { return fmt::format(R"(["{}"])", h.at("code")); }, none, nullptr},
      // Passed on as written: the analysis expands no "~".
      {"a root under ~",
       [](RuleScan&) { return std::string(R"(["~/code"])"); },
       none,
       [](RuleScan&) { return std::string("analyze root does not exist: ~/code"); }},
      {"the configured roots", [](RuleScan&) { return std::string("[]"); }, none, nullptr},
      {"a relative root",
       [](RuleScan&) { return std::string(R"(["relative/code"])"); },
       none,
       [](RuleScan&) { return std::string("analyze root does not exist: relative/code"); }},
      {"a file",
       [](RuleScan& h) { return fmt::format(R"(["{}"])", h.at("code/app/package.json")); },
       none,
       [](RuleScan& h) { return "analyze root is not a directory: " + h.at("code/app/package.json"); }},
      // The analysis shares no flag with the scans.
      {"while a scan runs",
       [](RuleScan& h) { return fmt::format(R"(["{}"])", h.at("code")); },
       [](RuleScan& h) { AppStateAccess::scan_running(*h.state).store(true); },
       nullptr},
      {"service lock poisoned",
       [](RuleScan&) { return std::string("[]"); },
       [](RuleScan& h) { poison(AppStateAccess::service(*h.state)); },
       [](RuleScan&) { return fmt::format("failed to lock service: {}", kPoisoned); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RuleScan h;
    c.setup(h);
    // Taken after the setup, so the closing check works both ways: the analysis must neither take
    // a free flag nor clear one held by a scan.
    const bool running = AppStateAccess::scan_running(*h.state).load();
    const std::string roots = c.roots(h);
    const auto answer = h.run("analyze", fmt::format(R"({{"request":{{"roots":{}}}}})", roots));
    if (c.failure) {
      EXPECT_EQ(error_of(answer), c.failure(h));
    } else {
      // The expected result comes from the same service once the command has answered. The command
      // needs this lock too, so taking it before the call would block the job.
      auto guard = AppStateAccess::service(*h.state).lock();
      ASSERT_TRUE(guard.ok());
      const auto list = nlohmann::json::parse(roots).get<std::vector<std::string>>();
      // An empty list means the configured roots and has its own entry point, as in the command.
      const auto result = list.empty() ? (*guard)->analyze() : (*guard)->analyze_with_roots(list);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(value_of(answer), fmt::format(R"({{"result":{}}})", orlo::serial::to_json(*result).value()));
    }
    EXPECT_EQ(h.events(), Lines{});
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_EQ(AppStateAccess::scan_running(*h.state).load(), running);
  }
}

}  // namespace
}  // namespace vantor::testing
