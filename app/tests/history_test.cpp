/*
 * Exercises the scan history from the application state down to its JSON file. Most tests build a
 * state in a temporary home, append entries and compare three views of the list: the returned one,
 * the listed one and the file. The list runs newest first, holds at most 50 entries after an
 * append, and each new entry carries its difference from the one before. Unreadable files must
 * stop the start, while a failed write must keep the entry in memory. Checks that need lower
 * privileges or a time limit, or that end in a kill, run apart from the main test flow.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fs/files.h"
#include "shell/fake.h"
#include "state/history.h"
#include "state/state.h"
#include "state_fixture.h"
#include "stored_shapes.h"
#include "support.h"
#include "types/command.h"

namespace vantor::history {
namespace {

using orlo::testing::exists;
using orlo::testing::make_dirs;
using orlo::testing::read_file;
using orlo::testing::write_file;
using testing::Home;

// Leaves the comparison unset, since an append works it out; tests that need another value set it
// themselves.
Entry scan_entry(std::uint64_t at, std::uint64_t findings, std::uint64_t bytes) {
  Entry e;
  e.started_at_unix = at;
  e.duration_seconds = 2;
  e.trigger = "ScheduledScan";
  e.status = "Succeeded";
  e.roots = {"~/code"};
  e.finding_count = findings;
  e.total_bytes = bytes;
  return e;
}

// Start times serve as identities in these tests, so this reduces a list to its order.
std::vector<std::uint64_t> starts_of(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.started_at_unix);
  return out;
}

TEST(History, FirstAppendCreatesTheFolderAndFileAndLaterOnesCarryTheirChange) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->history_path(), home.home + "/.van-tor/scan-history.json");
  // Creating the state must not create the history file; only an append does.
  EXPECT_FALSE(exists(state->history_path()));

  Entry first = scan_entry(1700000000, 5, 4096);
  first.comparison_to_previous = Delta{99, 99};  // replaced: nothing is before it
  auto one = state->append_scan_history_entry(first);
  ASSERT_TRUE(one.ok()) << one.error().full_text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().comparison_to_previous, std::nullopt);

  Entry failed;
  // Counts stay at 0 here, so the change against the first entry is 0 - 5 = -5 findings and 0 -
  // 4096 = -4096 bytes.
  failed.started_at_unix = 1700003600;
  failed.trigger = "ManualScan";
  failed.status = "Failed";
  failed.error_message = "config path must be absolute: \"x\"";
  auto two = state->append_scan_history_entry(failed);
  ASSERT_TRUE(two.ok());
  // Compared as exact text, which also fixes the field order, the two-space indent, nulls written
  // out rather than left out, and no newline at the end.
  EXPECT_EQ(read_file(state->history_path()),
            R"([
  {
    "started_at_unix": 1700003600,
    "duration_seconds": 0,
    "trigger": "ManualScan",
    "status": "Failed",
    "roots": [],
    "finding_count": 0,
    "total_bytes": 0,
    "error_message": "config path must be absolute: \"x\"",
    "comparison_to_previous": {
      "finding_count_delta": -5,
      "total_bytes_delta": -4096
    },
    "cleanup_snapshot": null
  },
  {
    "started_at_unix": 1700000000,
    "duration_seconds": 2,
    "trigger": "ScheduledScan",
    "status": "Succeeded",
    "roots": [
      "~/code"
    ],
    "finding_count": 5,
    "total_bytes": 4096,
    "error_message": null,
    "comparison_to_previous": null,
    "cleanup_snapshot": null
  }
])");
  auto listed = state->scheduled_scan_history();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->entries, *two);

  // A scan after the failed one shows its whole counts as the change.
  auto three = state->append_scan_history_entry(scan_entry(1700007200, 3, 100));
  ASSERT_TRUE(three.ok());
  // The comparison takes the entry directly before, whatever its status: 3 - 0 and 100 - 0.
  EXPECT_EQ(three->front().comparison_to_previous, (Delta{3, 100}));
}

TEST(History, TheChangeIsASigned64BitDifferenceThatSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kIMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kIMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::uint64_t newer, older;
    std::int64_t want;
  };
  // The counts are unsigned and the change is signed, so a plain subtraction could wrap. 2^63 - 0
  // is one above the largest signed value and is held at it, whereas 0 - 2^63 is exactly the
  // smallest and fits.
  const std::vector<Case> cases = {
      {7, 3, 4},
      {3, 7, -4},
      {5, 5, 0},
      {kMax, 0, kIMax},
      {0, kMax, kIMin},
      {std::uint64_t{1} << 63, 0, kIMax},
      {0, std::uint64_t{1} << 63, kIMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} - {}", c.newer, c.older));
    // The same numbers go in as findings and as bytes, so each case checks both fields.
    EXPECT_EQ(delta(scan_entry(0, c.newer, c.newer), scan_entry(0, c.older, c.older)), (Delta{c.want, c.want}));
  }
}

TEST(History, TheFiftyFirstAppendDropsTheOldestInMemoryAndInTheFile) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  // Fills the list to its limit with entries numbered 1 to 50; the next append pushes out number 1
  // and leaves 51 down to 2.
  for (std::uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE(state->append_scan_history_entry(scan_entry(i, i, i)).ok());
  auto after = state->append_scan_history_entry(scan_entry(51, 51, 51));
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 50u);
  EXPECT_EQ(after->front().started_at_unix, 51u);
  EXPECT_EQ(after->back().started_at_unix, 2u);
  auto on_disk = orlo::types::command::read_history_entries(read_file(state->history_path()));
  ASSERT_TRUE(on_disk.ok());
  // The trimmed list must reach the file too, not only the copy in memory.
  EXPECT_EQ(*on_disk, *after);
}

TEST(History, ALongerFileLoadsWholeAndIsTrimmedByTheNextAppend) {
  Home home;
  std::vector<Entry> sixty;
  for (std::uint64_t i = 60; i >= 1; --i) sixty.push_back(scan_entry(i, i, i));
  // Written before the state is created, because the history is read at start-up. The entries are
  // in file order, newest first, and have no comparison, so a load that filled one in would fail
  // the equality below.
  write_file(path_for_home(home.home), orlo::types::command::write_history_entries(sixty));
  auto state = home.state();
  ASSERT_TRUE(state);
  auto listed = state->scheduled_scan_history();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->entries, sixty);  // file order, nothing recomputed

  auto after = state->append_scan_history_entry(scan_entry(61, 61, 61));
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 50u);
  EXPECT_EQ(starts_of(*after).front(), 61u);
  // 60 loaded and 1 appended make 61; keeping the newest 50 leaves 61 down to 12.
  EXPECT_EQ(starts_of(*after).back(), 12u);
}

// The JSON library's own words for an empty input: its releases word it
// differently.
std::string empty_json_message() {
  try {
    return "no parse error: " + nlohmann::json::parse("").dump();
  } catch (const nlohmann::json::parse_error& e) {
    const std::string what = e.what();
    // Drops the library's bracketed prefix: the text starts two characters past the "] " that
    // closes it.
    return what.substr(what.find("] ") + 2);
  }
}

TEST(History, AFileThatCannotBeReadOrParsedStopsStartUp) {
  struct Case {
    // Puts the faulty thing at the history path before the start is tried.
    std::string label;
    std::function<void(const std::string& path)> make;
    std::string message;
  };
  // Each case pairs one fault with the full message expected. In "[] []" the second bracket is the
  // fourth character, hence column 4.
  const std::vector<Case> cases = {
      {"zero bytes", [](const std::string& p) { write_file(p, ""); }, empty_json_message()},
      {"not an array", [](const std::string& p) { write_file(p, "{}"); }, "invalid type: map, expected a sequence"},
      {"text after the array",
       [](const std::string& p) { write_file(p, "[] []"); },
       "parse error at line 1, column 4: syntax error while parsing value - unexpected '['; expected end of input"},
      {"invalid UTF-8",
       [](const std::string& p) { write_file(p, "[\"\xff\"]"); },
       "stream did not contain valid UTF-8"},
      {"a folder", [](const std::string& p) { make_dirs(p); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home home;
    const std::string path = path_for_home(home.home);
    c.make(path);
    auto state = state::AppState::create(home.env());
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().message(), c.message);
    EXPECT_EQ(state.error().chain().size(), 1u) << state.error().full_text();  // no added context
  }
}

// Whatever stands in the history file's place, the start answers in bounded
// time: the reader's reason, naming the file, or for a file it read whole the
// parser's; and the file and the settings folder stay as they were.
TEST(History, AFileThatIsNoRegularFileWithinItsBoundStopsStartUpAtOnce) {
  constexpr std::size_t kBound = orlo::fs::kHistoryFileBound;
  for (const auto shape : orlo::testing::kStoredShapes) {
    SCOPED_TRACE(orlo::testing::name_of(shape));
    Home home;
    ASSERT_TRUE(home.state());  // the settings are written once, before
    const std::string path = path_for_home(home.home);
    make_dirs(home.root / "aside");
    orlo::testing::make_stored_shape(shape, path, home.root / "aside", kBound);
    // Holds the reader's refusal, or nothing for a shape that is read whole, in which case the
    // parser's message is expected.
    const auto refusal = orlo::testing::stored_shape_refusal(shape, path, kBound);
    // Taken after the shape is in place and before the start, so any later difference comes from
    // the start itself.
    const auto before = orlo::testing::metadata_state(home.root.path());
    // Goes through a capped run, so that a start that blocks on the odd file fails the case
    // instead of hanging the whole suite.
    const int status = orlo::testing::run_capped(
        [&] {
          auto state = state::AppState::create(home.env());
          if (!orlo::testing::child_check(!state.ok(), "started")) return false;
          const std::string& message = state.error().message();
          // A file read whole is the sparse one, all NUL bytes.
          const bool told = refusal ? message == *refusal : message == "invalid JSON document: a NUL byte at offset 0";
          return orlo::testing::child_check(told && state.error().chain().size() == 1, state.error().full_text());
        },
        30);  // reading and checking 256 MiB takes seconds under the sanitizers
    EXPECT_EQ(status, 0);
    EXPECT_EQ(orlo::testing::metadata_state(home.root.path()), before);
  }
}

TEST(History, OnlyAnAbsentFileIsAnEmptyHistory) {
  Home home;
  // The folder itself missing, and a file in the place of the folder.
  for (const std::string& path : {home.home + "/none/scan-history.json", home.home + "/file/scan-history.json"}) {
    SCOPED_TRACE(path);
    // A regular file where a folder is expected makes the lookup fail with "not a directory"
    // instead of "no such file". Both must count as absent.
    write_file(home.home + "/file", "x");
    auto loaded = load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    EXPECT_TRUE(loaded->empty());
  }
  auto state = home.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->scheduled_scan_history()->entries.empty());
  // Listing an empty history must not leave a file behind.
  EXPECT_FALSE(exists(state->history_path()));
}

// Covers two denials: a folder that may not be searched and a file that may not be opened. Taking
// either for an absent file would let the next append overwrite a history that is still there.
TEST(History, PermissionDeniedStopsTheLoadInsteadOfStartingEmpty) {
  Home home;
  const std::string hidden = home.home + "/locked/scan-history.json";
  const std::string unreadable = home.home + "/open/scan-history.json";
  write_file(hidden, "[]");
  write_file(unreadable, "[]", 0000);
  ASSERT_EQ(::chmod((home.home + "/locked").c_str(), 0700), 0);
  // Root passes over permission bits, so the loads have to run without privileges to be refused at
  // all.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    bool ok = true;
    for (const auto& path : {hidden, unreadable}) {
      auto loaded = load(path);
      // The check stands left of the && so that it runs and reports for the second path even when
      // the first has failed.
      ok = orlo::testing::child_check(!loaded.ok(), path + " loaded") && ok;
      if (!loaded.ok()) {
        ok = orlo::testing::child_check(loaded.error().message() == "Permission denied (os error 13)",
                                        loaded.error().full_text()) &&
             ok;
      }
    }
    return ok;
  });
}

TEST(History, AnUnwritableFileKeepsTheEntryInMemoryAndAnswersTheSystemText) {
  Home home;
  auto state = home.state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->append_scan_history_entry(scan_entry(1, 1, 1)).ok());
  const std::string before = read_file(state->history_path());
  ASSERT_EQ(::unlink(state->history_path().c_str()), 0);
  // A folder in the file's place makes the write fail for root as well, which a permission bit
  // would not.
  make_dirs(state->history_path());

  auto failed = state->append_scan_history_entry(scan_entry(2, 4, 4));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  auto listed = state->scheduled_scan_history();
  ASSERT_TRUE(listed.ok());
  // The append answers with an error, yet the entry is listed: memory is updated even when the
  // file is not.
  EXPECT_EQ(starts_of(listed->entries), (std::vector<std::uint64_t>{2, 1}));
  // The kept entry has its comparison as well: 4 - 1 = 3 for both counts.
  EXPECT_EQ(listed->entries.front().comparison_to_previous, (Delta{3, 3}));

  // Once the file can be written again the next append writes everything.
  ASSERT_EQ(::rmdir(state->history_path().c_str()), 0);
  auto again = state->append_scan_history_entry(scan_entry(3, 4, 4));
  ASSERT_TRUE(again.ok());
  auto on_disk = orlo::types::command::read_history_entries(read_file(state->history_path()));
  ASSERT_TRUE(on_disk.ok());
  // Entry 2, whose own write failed, reaches the file with entry 3, because an append writes the
  // whole list and not just the new entry.
  EXPECT_EQ(starts_of(*on_disk), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST(History, AnUnwritableSettingsFolderIsTheSystemText) {
  Home home;
  ASSERT_TRUE(home.state());  // writes the settings as root
  // Hands the tree to the unprivileged user, so that the missing write bit on the settings folder
  // is what refuses the append and not foreign ownership.
  ASSERT_EQ(::system(fmt::format("chown -R 65534:65534 '{}'", home.root.path()).c_str()), 0);
  // Read and search stay allowed, so the start still succeeds and only the creation of the history
  // file fails.
  ASSERT_EQ(::chmod((home.home + "/.van-tor").c_str(), 0555), 0);
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto state = state::AppState::create(home.env());
    if (!orlo::testing::child_check(state.ok(), state.ok() ? "" : state.error().full_text())) return false;
    auto failed = (*state)->append_scan_history_entry(scan_entry(1, 1, 1));
    return orlo::testing::child_check(!failed.ok() && failed.error().message() == "Permission denied (os error 13)",
                                      failed.ok() ? "appended" : failed.error().full_text()) &&
           orlo::testing::child_check((*state)->scheduled_scan_history()->entries.size() == 1, "entry kept");
  });
}

// The event wraps the list in an object with "entries" and has no whitespace, unlike the indented
// bare array in the file. An empty list is still announced.
TEST(History, TheEventCarriesTheListAsCompactJson) {
  shell::FakeShell fake;
  Entry e = scan_entry(9, 1, 2);
  e.comparison_to_previous = Delta{-1, 2};
  ASSERT_TRUE(emit_updated(fake, {e}).ok());
  ASSERT_TRUE(emit_updated(fake, {}).ok());
  EXPECT_EQ(
      fake.log(),
      (std::vector<std::string>{
          "emit scheduled-scan:history-updated "
          R"({"entries":[{"started_at_unix":9,"duration_seconds":2,"trigger":"ScheduledScan",)"
          R"("status":"Succeeded","roots":["~/code"],"finding_count":1,"total_bytes":2,"error_message":null,)"
          R"("comparison_to_previous":{"finding_count_delta":-1,"total_bytes_delta":2},"cleanup_snapshot":null}]})",
          R"(emit scheduled-scan:history-updated {"entries":[]})",
      }));
}

// A child appends for ever and is killed at many different moments: the file
// it leaves always parses, and the next start-up loads it.
TEST(History, AKilledWriterNeverLeavesAFileThatDoesNotParse) {
  Home home;
  // Writes the settings before the first fork, so the rounds are about the history file alone.
  ASSERT_TRUE(home.state());
  const std::string path = path_for_home(home.home);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // The child sends one byte after its first append, so the parent never kills it before a
    // history file exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto state = state::AppState::create(home.env());
      // Leaves at once, without running the test program's exit handlers in the child; the 3 would
      // show up in the status printed below.
      if (!state.ok()) ::_exit(3);
      for (std::uint64_t i = 0;; ++i) {
        Entry e = scan_entry(i, i, i);
        // 40 roots of 200 characters are 8000 bytes an entry, so a full list of 50 comes to about
        // 400,000 bytes for each write.
        e.roots.assign(40, std::string(200, 'r'));  // a write long enough to be cut
        (void)(*state)->append_scan_history_entry(std::move(e));
        if (i == 0) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child dies early, this read returns 0 instead of blocking, because the parent has
    // closed its own copy of the writing end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    // Steps through 13 delays, from 500 to 500 + 997 * 12 = 12464 microseconds; 40 rounds use each
    // at least three times, so the kills land at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * (round % 13)));
    // This signal cannot be caught, so the writer gets no chance to finish or tidy up.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the child was still in its loop when killed; a plain exit would mean the round
    // tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    auto parsed = orlo::types::command::read_history_entries(read_file(path));
    ASSERT_TRUE(parsed.ok()) << parsed.error().full_text();
    // Each child starts from the list its predecessor left, so the limit has to hold across
    // restarts too.
    EXPECT_LE(parsed->size(), kMaxEntries);
  }
  // The file left by the last kill must also pass a full start-up, not just the parser.
  EXPECT_TRUE(home.state());
}

}  // namespace
}  // namespace vantor::history
