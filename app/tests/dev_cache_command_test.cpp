/*
 * Runs the development_cache_scan command against a fake page, a fixed access status and a small
 * home on disk, and checks that the answer, the events, the stored scan and the history agree. A
 * request is decoded, its protected categories are split off without access, and the rest goes to
 * the scanner, whose records pass a throttle before the final progress, the report and the history
 * event. Some tests raise flags or poison locks in the shared state, so those table rows build
 * their own harness. The throttle tests need none, as the clock and the sender are handed in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/commands.h"
#include "command/dev_cache_scan.h"
#include "command/scan_records.h"
#include "scan_fixture.h"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;
using command::DevelopmentCacheScanProgressPayload;
using command::ScanErrorPayload;
using orlo::platform::FullDiskAccessStatus;
using orlo::scan::dev_cache::DevelopmentCacheScanFailure;
using orlo::testing::make_dirs;
using orlo::testing::write_file;
using C = orlo::scan::dev_cache::DevelopmentCacheCategory;

// Serves both to filter the event log and, through its length, to cut the payload out of a
// progress line, so the two uses cannot drift apart.
constexpr std::string_view kProgress = "development-cache-scan:progress";
// Neither category depends on Full Disk Access, so the access status never shortens this request
// and the whole of it reaches the scanner.
constexpr std::string_view kRequest = R"({"request":{"roots":["~/code"],"categories":["NodeFrontend","Rust"]}})";

// The path stays in its "~" form and is never expanded, unlike the scanner's own failures, which
// carry the full path under the home.
const DevelopmentCacheScanFailure kDocker{
    "~/Library/Containers/com.docker.docker",
    "permission denied: Full Disk Access is required for the Docker container scan."};
const DevelopmentCacheScanFailure kSystemCache{
    "~/Library/Caches", "permission denied: Full Disk Access is required for the System Cache scan."};

// Two projects with a cache each: a node_modules of 30 bytes and a crate's
// target of 40. The scan of their two categories also looks at seven
// catalogue caches of the home, none of which exists.
struct DevCache : ScanHarness {
  // The access status has to be fixed here because the platform is what decides which categories
  // are split off. The two manifest files stay out of the totals: a full scan counts 30 + 40 = 70
  // bytes in 2 files.
  explicit DevCache(FullDiskAccessStatus access = FullDiskAccessStatus::Granted) {
    platform = std::make_shared<FixedPlatform>(access);
    write_file(home.home + "/code/app/package.json", "{}");
    write_file(home.home + "/code/app/node_modules/lib/index.js", std::string(30, 'j'));
    write_file(home.home + "/code/crate/Cargo.toml", "[package]");
    write_file(home.home + "/code/crate/target/debug/out", std::string(40, 't'));
  }

  // Progress lines with one of these four texts are kept whole. The scanner's own records in
  // between collapse to one line ending in "…", because the throttle goes by the clock and their
  // number is not fixed.
  Lines scan_story(const Lines& lines) const {
    return story(lines, kProgress, {"准备扫描开发环境缓存", "scan complete", "scan cancelled", "scan timed out"});
  }

  // A failed read marks the test as failed and then looks like "no scan stored". Do not call it
  // once the stored-scan lock is poisoned.
  std::optional<state::CachedDevelopmentScan> stored() {
    auto cached = state->current_development_scan();
    EXPECT_TRUE(cached.ok());
    return cached.ok() ? *cached : std::nullopt;
  }

  // A scan stored before the one a test runs, to tell "unchanged" from "replaced".
  void store_earlier_scan() { ASSERT_TRUE(state->cache_development_scan({"/earlier"}, {C::Go}, {}).ok()); }
};

// Only the text is set, so the counts keep their defaults. It is the first event of a run that
// gets as far as sending one.
const std::string kPreparing =
    event_line(kProgress, DevelopmentCacheScanProgressPayload{.current_path = "准备扫描开发环境缓存"});

// The payload is filled by position, so the parameters must keep the order of its members; five of
// them are plain counts that the compiler would not tell apart if swapped.
std::string final_progress(std::string_view text, std::uint8_t percent, std::uint64_t bytes, std::uint64_t files,
                           std::uint64_t scanned, std::uint64_t failed, std::uint64_t total) {
  return event_line(
      kProgress, DevelopmentCacheScanProgressPayload{std::string(text), percent, bytes, files, scanned, failed, total});
}

// Builds the expected history entry as its full JSON text, so a change in any serialized field
// breaks the comparison. The start is the same instant the reports carry as started_at,
// 1700000000, which makes the text predictable.
std::string entry_json(std::string_view status, const std::vector<std::string>& roots, std::uint64_t findings,
                       std::uint64_t bytes, std::optional<std::string> error, std::uint64_t duration = 1) {
  history::Entry e;
  e.started_at_unix = 1'700'000'000;
  e.duration_seconds = duration;
  e.trigger = "ManualDevelopmentCacheScan";
  e.status = status;
  e.roots = roots;
  e.finding_count = findings;
  e.total_bytes = bytes;
  e.error_message = std::move(error);
  return orlo::serial::to_json(e).value();
}

// The report the page received with "development-cache-scan:complete".
std::string completed_report(const Lines& events) {
  // The trailing space keeps the cut exact: what follows it is the payload and nothing else. The
  // first match wins, so a log that spans two runs has to be cleared in between.
  const std::string prefix = "emit development-cache-scan:complete ";
  for (const auto& line : events) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  // Runs that end before a report was sent give an empty text, which must not be parsed as JSON.
  return {};
}

// Decoding comes before anything the user could notice. A refused request leaves the running and
// cancel flags down, sends not even the preparing event and stores no scan.
TEST(DevelopmentCacheScanCommand, RequestsThatCannotBeDecodedTakeNoFlagAndSendNothing) {
  const std::string prefix = "invalid args `request` for command `development_cache_scan`: ";
  struct Case {
    std::string args;
    std::string reason;
  };
  // The rows also show which check wins: an unknown category is reported although the list of
  // roots is empty, and a bad root is reported although its only category would need access.
  const std::vector<Case> cases = {
      {"{}", "command development_cache_scan missing required key request"},
      {R"({"request":{"categories":["Rust"]}})", "missing field `roots`"},
      {R"({"request":{"roots":[],"categories":["Nope"]}})",
       "unknown variant `Nope`, expected one of `NodeFrontend`, `Rust`, `Go`, `Python`, `JavaJvm`, `Homebrew`, "
       "`Docker`, `AiTools`, `Xcode`, `Ide`, `SystemCache`"},
      // Scanned as ~/code, reported under the text with the NUL and "..".
      {R"({"request":{"roots":["~/code\u0000/../../etc"],"categories":["NodeFrontend"]}})", "path holds a NUL byte"},
      // Refused before the categories decide there is nothing to scan.
      {R"({"request":{"roots":["~/code\u0000/x"],"categories":["Docker"]}})", "path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A new harness per row, so that the empty log and the missing stored scan can only be the
    // result of this one call.
    DevCache h;
    EXPECT_EQ(error_of(h.run("development_cache_scan", c.args)), prefix + c.reason);
    EXPECT_TRUE(h.flags_down());
    EXPECT_EQ(h.events(), Lines{});
    EXPECT_EQ(h.stored(), std::nullopt);
  }
}

// Unknown access counts as denied here; only a clear grant lets the protected categories through.
TEST(DevelopmentCacheScanCommand, PreparingTheCategoriesLeavesOutTheProtectedOnesOnlyWithoutAccess) {
  struct Case {
    FullDiskAccessStatus access;
    std::vector<C> requested;
    command::PreparedScanCategories prepared;
  };
  const auto granted = FullDiskAccessStatus::Granted;
  const auto denied = FullDiskAccessStatus::Denied;
  const auto unknown = FullDiskAccessStatus::Unknown;
  // The expected triple is what to scan, the failures for what was left out, and whether nothing
  // remains to scan. Order and duplicates survive: Xcode, Docker, Docker without access gives one
  // category to scan and two equal failures. The last member is true for an empty request as well
  // as for one that lost all its categories.
  const std::vector<Case> cases = {
      {granted, {}, {{}, {}, true}},
      {denied, {}, {{}, {}, true}},
      {granted, {C::Docker, C::SystemCache}, {{C::Docker, C::SystemCache}, {}, false}},
      {denied, {C::Rust, C::Go}, {{C::Rust, C::Go}, {}, false}},
      {denied, {C::Docker, C::SystemCache}, {{}, {kDocker, kSystemCache}, true}},
      {unknown, {C::Xcode, C::Docker, C::Docker}, {{C::Xcode}, {kDocker, kDocker}, false}},
      {denied, {C::SystemCache, C::Rust, C::Docker, C::Go}, {{C::Rust, C::Go}, {kSystemCache, kDocker}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(static_cast<int>(c.access)) + " " +
                 ::testing::PrintToString(c.requested.size()));
    FixedPlatform platform(c.access);
    EXPECT_EQ(command::prepare_scan_categories(platform, c.requested), c.prepared);
  }
  // The text for a skipped category depends on the category alone, so it can be checked without a
  // platform.
  EXPECT_EQ(command::protected_category_skip_failure(C::Docker), kDocker);
  EXPECT_EQ(command::protected_category_skip_failure(C::SystemCache), kSystemCache);
}

// With nothing left to scan the answer comes at once, beside any running
// scan: no flag, no event, no history, and the report is the stored scan.
TEST(DevelopmentCacheScanCommand, NothingToScanAnswersAtOnceAndStoresTheReport) {
  const std::string docker =
      R"({"path":"~/Library/Containers/com.docker.docker","message":"permission denied: Full Disk Access is required for the Docker container scan."})";
  const std::string system =
      R"({"path":"~/Library/Caches","message":"permission denied: Full Disk Access is required for the System Cache scan."})";
  // Only the failure count and the failures vary. Skipped categories raise failed_path_count, yet
  // statistics_complete stays true and skipped_path_count stays 0. The doubled braces are fmt's
  // escape for single ones.
  const auto report = [](std::uint64_t failed, const std::string& failures) {
    return fmt::format(
        R"({{"report":{{"items":[],"categories":[],"total_size_bytes":0,"total_file_count":0,"total_dir_count":0,)"
        R"("scanned_path_count":0,"failed_path_count":{},"skipped_path_count":0,"failures_truncated":false,)"
        R"("started_at":1700000000,"duration_ms":0,"cancelled":false,"timed_out":false,"statistics_complete":true,)"
        R"("failures":[{}]}}}})",
        failed,
        failures);
  };
  struct Case {
    std::string label;
    FullDiskAccessStatus access;
    std::string request;
    bool another_scan_runs;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no categories", FullDiskAccessStatus::Granted, R"({"roots":["~/code"]})", false, report(0, "")},
      {"an empty list while a scan runs",
       FullDiskAccessStatus::Granted,
       R"({"roots":[],"categories":[]})",
       true,
       report(0, "")},
      {"only protected ones without access",
       FullDiskAccessStatus::Denied,
       R"({"roots":["~/code"],"categories":["Docker","SystemCache"]})",
       false,
       report(2, docker + "," + system)},
      {"only protected ones, access unknown, while a scan runs",
       FullDiskAccessStatus::Unknown,
       R"({"roots":["~/code"],"categories":["SystemCache"]})",
       true,
       report(1, system)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DevCache h(c.access);
    // Pretends that a scan is already under way. The command must neither be turned away by it nor
    // lower the flag, which belongs to the other scan.
    AppStateAccess::scan_running(*h.state).store(c.another_scan_runs);
    AppStateAccess::development_scan_cancel_requested(*h.state).store(true);  // not this call's to clear
    const auto answer = h.run("development_cache_scan", fmt::format(R"({{"request":{}}})", c.request));
    EXPECT_EQ(value_of(answer), c.answer);
    EXPECT_EQ(h.events(), Lines{});
    EXPECT_TRUE(h.recorded().empty());
    // Compared with the value set before the call, so the rows with false catch a flag left raised
    // and the rows with true catch one wrongly lowered.
    EXPECT_EQ(AppStateAccess::scan_running(*h.state).load(), c.another_scan_runs);
    EXPECT_TRUE(AppStateAccess::development_scan_cancel_requested(*h.state).load());
    const auto stored = h.stored();
    ASSERT_TRUE(stored.has_value());
    // The roots are stored as the request spelled them, with "~" unexpanded, even though nothing
    // was scanned.
    EXPECT_EQ(stored->roots, nlohmann::json::parse(c.request)["roots"].get<std::vector<std::string>>());
    // Categories that were skipped for lack of access are not stored as scanned; they survive only
    // as failures inside the report.
    EXPECT_TRUE(stored->categories.empty());
    EXPECT_EQ(fmt::format(R"({{"report":{}}})", orlo::serial::to_json(stored->report).value()), c.answer);
  }

  DevCache h;
  // Even without a scan the report has to be stored before it is answered, so a poisoned lock
  // turns the whole call into a failure.
  poison(AppStateAccess::cached_development_scan(*h.state));
  EXPECT_EQ(error_of(h.run("development_cache_scan", R"({"request":{"roots":[]}})")),
            fmt::format("failed to lock current development scan: {}", kPoisoned));
  EXPECT_EQ(h.events(), Lines{});
  EXPECT_TRUE(h.flags_down());
}

// Each run of the scan from its first event to its answer, as the page
// receives it, the scan it leaves stored and the history it leaves.
TEST(DevelopmentCacheScanCommand, EveryOutcomeReachesThePageInOrderTheStoredScanAndTheHistory) {
  // Unchanged means the earlier scan of "/earlier" is still there, Cleared that it is gone with
  // nothing in its place, Replaced that this run's report took over.
  enum class Stored { Unchanged, Cleared, Replaced };
  struct Case {
    std::string label;
    std::string request;
    std::function<void(DevCache&)> setup;
    std::string failure;  // empty: the report
    // The events; "{report}" stands for the report sent, "{history}" for the
    // history event of the history afterwards.
    Lines events;
    // The stored scan afterwards; none: its lock is poisoned.
    std::optional<Stored> stored;
    // The history afterwards; none: its lock is poisoned.
    std::optional<Lines> recorded;
    // The report's cancelled, timed_out and statistics_complete.
    std::vector<bool> flags;
  };
  const auto none = [](DevCache&) {};
  // Node's and Rust's seven catalogue places, three more on Linux (pnpm's, Yarn's), the two projects.
  const std::string complete = final_progress("scan complete", 100, 70, 2, 2, 0, 12);
  // The engine's own refusal text. It must reach the page twice, as the error event and as the
  // failed answer, so one constant feeds both.
  const std::string relative = "config path must be absolute: relative/code";
  const std::string relative_request = R"({"request":{"roots":["relative/code"],"categories":["Rust"]}})";
  // Two findings, the node_modules and the target folder, with 30 + 40 = 70 bytes. The rows whose
  // entry survives a history fault expect the very same text.
  const std::string succeeded = entry_json("Succeeded", {"~/code"}, 2, 70, std::nullopt);
  // Read together, the rows fix the order of steps: service lock, preparing event, scan, final
  // progress, report event, stored scan, history. A fault in storing the scan fails the call and
  // leaves no history entry, though the page already has the report. A fault in the history comes
  // last, so it only adds an error event and the report is still the answer.
  const std::vector<Case> cases = {
      {"completed",
       std::string(kRequest),
       none,
       "",
       {kPreparing,
        "emit development-cache-scan:progress …",
        complete,
        "emit development-cache-scan:complete {report}",
        "{history}"},
       Stored::Replaced,
       Lines{succeeded},
       {false, false, true}},
      {"timed out",
       std::string(kRequest),
       [](DevCache& h) { h.engine_past_time_limit(); },
       "",
       {kPreparing,
        "emit development-cache-scan:progress …",
        final_progress("scan timed out", 0, 0, 0, 0, 0, 0),
        "emit development-cache-scan:complete {report}",
        "{history}"},
       Stored::Cleared,
       Lines{entry_json("TimedOut", {"~/code"}, 0, 0, "scan timed out")},
       {false, true, false}},
      {"engine failure",
       relative_request,
       none,
       relative,
       {kPreparing, event_line("development-cache-scan:error", ScanErrorPayload{relative})},
       Stored::Unchanged,
       Lines{},
       {}},
      {"history not written",
       std::string(kRequest),
       [](DevCache& h) { make_dirs(h.state->history_path()); },
       "",
       {kPreparing,
        "emit development-cache-scan:progress …",
        complete,
        "emit development-cache-scan:complete {report}",
        event_line("development-cache-scan:error", ScanErrorPayload{"Is a directory (os error 21)"})},
       Stored::Replaced,
       Lines{succeeded},  // kept in memory for the next write
       {false, false, true}},
      {"history lock poisoned",
       std::string(kRequest),
       [](DevCache& h) { poison(AppStateAccess::scan_history(*h.state)); },
       "",
       {kPreparing,
        "emit development-cache-scan:progress …",
        complete,
        "emit development-cache-scan:complete {report}",
        event_line("development-cache-scan:error",
                   ScanErrorPayload{fmt::format("failed to lock scan history: {}", kPoisoned)})},
       Stored::Replaced,
       std::nullopt,
       {false, false, true}},
      {"stored-scan lock poisoned",
       std::string(kRequest),
       [](DevCache& h) { poison(AppStateAccess::cached_development_scan(*h.state)); },
       fmt::format("failed to lock current development scan: {}", kPoisoned),
       {kPreparing,
        "emit development-cache-scan:progress …",
        complete,
        "emit development-cache-scan:complete {report}"},
       std::nullopt,
       Lines{},
       {false, false, true}},
      {"service lock poisoned",
       std::string(kRequest),
       [](DevCache& h) { poison(AppStateAccess::service(*h.state)); },
       fmt::format("failed to lock service: {}", kPoisoned),
       {},
       Stored::Unchanged,
       Lines{},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DevCache h;
    // The earlier scan is stored and read back before the setup runs, because a setup that poisons
    // the stored-scan lock would make both of these calls fail.
    h.store_earlier_scan();
    const auto earlier = h.stored();
    c.setup(h);
    // Takes the event log as it stood when the answer arrived, next to the answer itself, so that
    // a late event can be told from one sent in time.
    const auto [answer, at_answer] = h.run_seen("development_cache_scan", c.request);
    // Every event came before the answer, none after.
    EXPECT_EQ(h.events(), at_answer);
    // The report is not predicted. The text sent to the page becomes the reference, and the answer
    // and the stored scan must match it byte for byte.
    const std::string report = completed_report(at_answer);
    if (c.failure.empty()) {
      EXPECT_EQ(value_of(answer), fmt::format(R"({{"report":{}}})", report));
    } else {
      EXPECT_EQ(error_of(answer), c.failure);
    }

    Lines expected;
    for (auto line : c.events) {
      // The 8 is the length of "{report}", so the mark is replaced whole and the text around it
      // stays.
      if (const auto at = line.find("{report}"); at != std::string::npos) line.replace(at, 8, report);
      // The history is read only for rows that expect its event; the row with the poisoned history
      // lock has none and must not get here.
      if (line == "{history}") line = history_line(h.recorded());
      expected.push_back(line);
    }
    EXPECT_EQ(h.scan_story(at_answer), expected);

    // Rows without flags are those that sent no report, where parsing the empty text would throw.
    if (!c.flags.empty()) {
      const auto sent = nlohmann::json::parse(report);
      EXPECT_EQ((std::vector<bool>{sent["cancelled"].get<bool>(),
                                   sent["timed_out"].get<bool>(),
                                   sent["statistics_complete"].get<bool>()}),
                c.flags);
    }
    // Skipped for the row that poisoned this lock, since reading the stored scan back would fail
    // there for the wrong reason.
    if (c.stored) {
      const auto stored = h.stored();
      switch (*c.stored) {
        case Stored::Unchanged:
          EXPECT_EQ(stored, earlier);
          break;
        case Stored::Cleared:
          EXPECT_EQ(stored, std::nullopt);
          break;
        case Stored::Replaced:
          ASSERT_TRUE(stored.has_value());
          EXPECT_EQ(stored->roots, std::vector<std::string>{"~/code"});
          EXPECT_EQ(stored->categories, (std::vector<C>{C::NodeFrontend, C::Rust}));
          // The stored report is the finished one, serialized to exactly the text the page
          // received, not a state from earlier in the run.
          EXPECT_EQ(orlo::serial::to_json(stored->report).value(), report);
          break;
      }
    }
    if (c.recorded) {
      Lines recorded;
      for (const auto& e : h.recorded()) recorded.push_back(orlo::serial::to_json(e).value());
      EXPECT_EQ(recorded, *c.recorded);
    }
    // The flags must be down after failures too, or the next scan would start from a state left by
    // this one.
    EXPECT_TRUE(h.flags_down());
  }
}

// The failures for skipped categories are appended after the scanner's own, in request order and
// once per mention, and both final counts include them.
TEST(DevelopmentCacheScanCommand, ProtectedCategoriesWithoutAccessEndTheReportAsFailures) {
  struct Case {
    FullDiskAccessStatus access;
    std::string categories;
    std::vector<C> scanned;
    std::vector<DevelopmentCacheScanFailure> failures;
  };
  // In the granted row Docker is scanned like the rest. Its folder does not exist in this home,
  // and that alone adds no failure.
  const std::vector<Case> cases = {
      {FullDiskAccessStatus::Denied, R"(["NodeFrontend","Docker","Docker"])", {C::NodeFrontend}, {kDocker, kDocker}},
      {FullDiskAccessStatus::Unknown, R"(["SystemCache","Rust"])", {C::Rust}, {kSystemCache}},
      {FullDiskAccessStatus::Granted, R"(["Docker","Rust"])", {C::Docker, C::Rust}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.categories);
    DevCache h(c.access);
    // A root that is a loop of links gives the scanner a failure of its own.
    orlo::testing::make_symlink("loop", h.home.home + "/loop");
    const auto answer =
        h.run("development_cache_scan",
              fmt::format(R"({{"request":{{"roots":["~/code","~/loop"],"categories":{}}}}})", c.categories));
    const auto report = nlohmann::json::parse(inner_record(value_of(answer)));
    const auto failures = report["failures"];
    // The one extra failure is the looping root, which comes first because the scanner reports it
    // before the skipped categories are added.
    ASSERT_EQ(failures.size(), c.failures.size() + 1);
    EXPECT_EQ(failures[0]["path"], h.home.home + "/loop");
    EXPECT_EQ(failures[0]["message"], "Too many levels of symbolic links (os error 40)");
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_EQ(failures[1 + i]["path"], c.failures[i].path);
      EXPECT_EQ(failures[1 + i]["message"], c.failures[i].message);
    }
    EXPECT_EQ(report["failed_path_count"].get<std::size_t>(), failures.size());
    const auto stored = h.stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->categories, c.scanned);
    // The final progress counts them too.
    const auto events = h.events();
    // A finished run ends with the final progress, the report and the history event, so the final
    // progress is the third line from the end.
    ASSERT_GE(events.size(), 3u);
    // A line reads "emit", a space, the event name, a space and the payload. The name's length
    // plus 5 + 1 = 6 is therefore where the JSON starts.
    const auto last = nlohmann::json::parse(events[events.size() - 3].substr(kProgress.size() + 6));
    EXPECT_EQ(last["current_path"], "scan complete");
    EXPECT_EQ(last["failed_path_count"].get<std::size_t>(), failures.size());
  }
}

// A first complete run leaves a stored scan and one history entry. Without them "cleared" and
// "nothing written" would look the same as "never there".
TEST(DevelopmentCacheScanCommand, ACancelDuringTheScanClearsTheStoredScanAndWritesNoHistory) {
  DevCache h;
  ASSERT_TRUE(h.run("development_cache_scan", kRequest).ok());
  ASSERT_TRUE(h.stored().has_value());
  ASSERT_EQ(h.recorded().size(), 1u);
  // Drops the first run's events, as completed_report would otherwise pick up the first run's
  // report.
  h.fake.clear_log();

  // Stops the run inside the sending of a progress event, so the cancel is certain to come while
  // the scan is still going.
  h.fake.hold_at(std::string(kProgress));
  auto pending = h.start("development_cache_scan", kRequest);
  // The cancel may only be given once the run is held. Given earlier it could fall before the
  // start, where it is wiped and the scan would complete.
  ASSERT_TRUE(h.fake.wait_held(std::chrono::duration_cast<std::chrono::milliseconds>(kCommandHang)));
  EXPECT_EQ(value_of(h.run("cancel_development_cache_scan")), "null");
  // Must come before the wait below, because a held run cannot answer.
  h.fake.release_held();
  const auto answer = value_of(pending->wait());

  const auto events = h.events();
  const std::string report = completed_report(events);
  EXPECT_EQ(answer, fmt::format(R"({{"report":{}}})", report));
  const auto sent = nlohmann::json::parse(report);
  EXPECT_TRUE(sent["cancelled"].get<bool>());
  EXPECT_FALSE(sent["timed_out"].get<bool>());
  EXPECT_FALSE(sent["statistics_complete"].get<bool>());
  const auto seen = h.scan_story(h.events());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), kPreparing);
  // The report is the last event: a cancelled scan sends no history event after it.
  EXPECT_EQ(seen[seen.size() - 1], "emit development-cache-scan:complete " + report);
  const auto last = nlohmann::json::parse(seen[seen.size() - 2].substr(kProgress.size() + 6));
  EXPECT_EQ(last["current_path"], "scan cancelled");
  EXPECT_EQ(last["progress_percent"], 0);
  // The first run's scan is gone as well, so a cancelled run does not leave an older result
  // standing as the current one.
  EXPECT_EQ(h.stored(), std::nullopt);
  EXPECT_EQ(h.recorded().size(), 1u);
  EXPECT_TRUE(h.flags_down());

  // The cancel went down with the guard; one given before a start is wiped too.
  EXPECT_EQ(value_of(h.run("cancel_development_cache_scan")), "null");
  h.fake.clear_log();
  // Proves that the cancel given between the runs had no effect: this run completes, sends its
  // history event last and adds the second entry.
  ASSERT_TRUE(h.run("development_cache_scan", kRequest).ok());
  EXPECT_EQ(h.scan_story(h.events()).back(), history_line(h.recorded()));
  EXPECT_EQ(h.recorded().size(), 2u);
}

// The scanner has measured everything when the user's cancel comes: the
// command still reads the flag and treats the scan as cancelled.
TEST(DevelopmentCacheScanCommand, ACancelAsTheScannerFinishesStillCancelsTheScan) {
  // The tap sees each event as it is sent and raises the cancel flag from inside that call, after
  // the measuring but before the command's own check. The final "scan complete" record is also at
  // 100 percent and has to be excluded, since by then the outcome is decided.
  DevCache h;
  TappedEvents tapped(h.fake, [&h](std::string_view name, const std::string& payload) {
    // The scanner's last record: every target done.
    if (name == kProgress && payload.find(R"("progress_percent":100)") != std::string::npos &&
        payload.find("scan complete") == std::string::npos) {
      AppStateAccess::development_scan_cancel_requested(*h.state).store(true);
    }
  });
  // The context is put together by hand so that the tapped events take the place of the harness's
  // own; the rest is the harness's.
  const command::Context ctx{
      App{h.fake, tapped, *h.state, h.seams}, h.platform, h.opener, h.updater, h.web_hosts, h.hooks};
  const auto answer = command::run_body(
      ctx, "development_cache_scan", orlo::types::command::Payload::json(nlohmann::json::parse(kRequest)));
  const auto report = nlohmann::json::parse(inner_record(value_of(answer)));
  // Both caches are in the report although it is marked cancelled, which shows that the flag came
  // after the last measurement.
  EXPECT_EQ(report["items"].size(), 2u);
  EXPECT_TRUE(report["cancelled"].get<bool>());
  EXPECT_FALSE(report["statistics_complete"].get<bool>());
  // The four lines are preparing, the folded scanner records, the cancelled progress and the
  // report.
  EXPECT_EQ(story(h.events(), kProgress, {"准备扫描开发环境缓存", "scan cancelled"}).size(), 4u);
  // Only the percentage falls back to 0. The counts keep what was measured: 70 bytes, 2 files, 2
  // scanned paths, 0 failed, 12 in total.
  EXPECT_EQ(h.events()[h.events().size() - 2], final_progress("scan cancelled", 0, 70, 2, 2, 0, 12));
  EXPECT_EQ(h.stored(), std::nullopt);
  EXPECT_TRUE(h.recorded().empty());
  EXPECT_TRUE(h.flags_down());
}

TEST(DevelopmentCacheScanCommand, HistoryRootsAreTheRequestRootsAsText) {
  DevCache h;
  // The payload is built as a value rather than parsed from text, because the parser would reject
  // the byte 0xff as invalid UTF-8 before the command saw it.
  const auto args = orlo::types::command::Payload::json(
      {{"request", {{"roots", {"~/code", "~/code/a\xff"}}, {"categories", {"Rust"}}}}});
  ASSERT_TRUE(command::run_body(h.context(), "development_cache_scan", args).ok());
  const auto recorded = h.recorded();
  ASSERT_EQ(recorded.size(), 1u);
  // The history holds text, so the stray byte becomes the replacement character U+FFFD, in UTF-8
  // the bytes EF BF BD. The stored scan below keeps the original byte.
  EXPECT_EQ(recorded.front().roots, (std::vector<std::string>{"~/code", "~/code/a\xEF\xBF\xBD"}));
  const auto stored = h.stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->roots, (std::vector<std::string>{"~/code", "~/code/a\xff"}));
}

// The scanner's records on a scripted clock: which of them the page gets.
TEST(DevelopmentCacheProgressThrottle, SendsTheFirstEveryChangeEveryRecordAbove99AndOtherwiseOnePer250ms) {
  struct Row {
    int at_ms;
    std::uint8_t percent;
    bool sent;
  };
  // Records held back do not move the reference. At 300 ms the last one offered was 210 ms ago,
  // too recent, but the last one sent was at 0, so this one goes out.
  const std::vector<Row> rows = {
      {0, 5, true},      // the first
      {40, 5, false},    //
      {90, 5, false},    //
      {300, 5, true},    // 300 ms after the last one sent
      {300, 6, true},    // a change goes at once
      {320, 6, false},   //
      {330, 100, true},  // above 99: always
      {331, 100, true},  //
      {560, 6, true},    // a change back
      {809, 6, false},   // 249 ms
      {810, 6, true},    // 250 ms
      {700, 6, false},   // a clock that went back counts no time
      {1059, 6, false},  // measured from the last one sent, at 810
      {1060, 6, true},   //
  };
  // An arbitrary start away from the clock's zero; the rows are offsets from it. The throttle
  // reads the variable by reference, so assigning to it moves the time.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  const auto start = now;
  Lines sent;
  command::DevelopmentCacheProgressThrottle throttle(
      [&now] { return now; },
      [&sent](const DevelopmentCacheScanProgressPayload& p) { sent.push_back(orlo::serial::to_json(p).value()); });
  Lines expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    now = start + std::chrono::milliseconds(rows[i].at_ms);
    orlo::scan::dev_cache::DevelopmentCacheScanProgress record;
    // The path names the row, so a mismatch shows at once which record was sent or dropped.
    record.current_path = fmt::format("/row/{}", i);
    record.progress_percent = rows[i].percent;
    // Each count is a different multiple of the row number, so two swapped fields would show up in
    // every row but the first.
    record.scanned_bytes = i;
    record.scanned_file_count = 2 * i;
    record.scanned_path_count = 3 * i;
    record.failed_path_count = 4 * i;
    record.total_path_count = 5 * i;
    throttle.offer(record);
    if (rows[i].sent)
      expected.push_back(orlo::serial::to_json(DevelopmentCacheScanProgressPayload::from(record)).value());
  }
  EXPECT_EQ(sent, expected);
  // The expected list uses the same conversion as the throttle, so it cannot catch a fault there.
  // This literal does: the second record sent is row 3, with counts 3, 6, 9, 12 and 15.
  EXPECT_EQ(sent.at(1),
            R"({"current_path":"/row/3","progress_percent":5,"scanned_bytes":3,"scanned_file_count":6,)"
            R"("scanned_path_count":9,"failed_path_count":12,"total_path_count":15})");
}

TEST(DevelopmentCacheProgressThrottle, ASendThatThrowsDropsEveryLaterRecord) {
  int calls = 0;
  // The clock stands still on purpose; at 100 percent a record is due whatever the time.
  command::DevelopmentCacheProgressThrottle throttle([] { return std::chrono::steady_clock::time_point{}; },
                                                     [&calls](const DevelopmentCacheScanProgressPayload&) {
                                                       if (++calls == 1) throw std::runtime_error("page gone");
                                                     });
  orlo::scan::dev_cache::DevelopmentCacheScanProgress record;
  record.progress_percent = 100;
  // The exception passes through to the caller. The second offer then returns quietly, and the
  // count of 1 shows that the sender was not tried again.
  EXPECT_THROW(throttle.offer(record), std::runtime_error);
  throttle.offer(record);
  EXPECT_EQ(calls, 1);
}

// What the bench logs: every record, the ones held back too, each with the
// instant the throttle judged it by.
TEST(DevelopmentCacheProgressThrottle, EveryOfferedRecordIsSeenWithItsInstantWhetherSentOrNot) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::pair<std::int64_t, std::string>> offered;
  int sent = 0;
  command::DevelopmentCacheProgressThrottle throttle(
      [&now] { return now; },
      [&sent](const DevelopmentCacheScanProgressPayload&) { ++sent; },
      [&offered](std::chrono::steady_clock::time_point at,
                 const orlo::scan::dev_cache::DevelopmentCacheScanProgress& record) {
        offered.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(),
                             record.current_path);
      });
  // All three share one percentage and lie within 20 ms, so only the first is sent while the
  // observer still gets all of them.
  for (int ms : {0, 10, 20}) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
    orlo::scan::dev_cache::DevelopmentCacheScanProgress record;
    record.current_path = fmt::format("/at/{}", ms);
    record.progress_percent = 5;
    throttle.offer(record);
  }
  EXPECT_EQ(sent, 1);
  // One hour is 3,600,000 ms, so the instants are that value plus 0, 10 and 20.
  EXPECT_EQ(offered,
            (std::vector<std::pair<std::int64_t, std::string>>{
                {3'600'000, "/at/0"}, {3'600'010, "/at/10"}, {3'600'020, "/at/20"}}));
}

}  // namespace
}  // namespace vantor::testing
