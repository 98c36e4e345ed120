/*
 * Drives the four restore commands the way the page calls them and compares whole answers with
 * expected text. Most tests fill the restore area by moving fixture folders in through the engine,
 * with dates they choose, so listing order and expiry are fixed in advance. Around the calls they
 * compare folder snapshots, the ids still held or the files put back, so that an answer is checked
 * against what happened on disk. The last test takes the longer way: it scans, previews and cleans
 * up through the commands, then restores or deletes the entries that the cleanup left.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/reclaim_records.h"
#include "reclaim_fixture.h"
#include "serial/json.h"
#include "trash/trash.h"

namespace vantor::testing {
namespace {

using orlo::testing::exists;
using orlo::testing::read_file;
using orlo::testing::snapshot;
using orlo::testing::write_file;
using orlo::trash::TrashEntry;
using orlo::types::risk::RiskLevel;

// Far ahead of any clock these tests run under: nothing made then expires.
constexpr std::uint64_t kLater = 4'000'000'000;

// A home whose restore area is filled by moving fixture folders in directly,
// dated by a clock of the test's choice.
struct RestoreArea : CommandHarness {
  // Answers are compared as exact English text, so the locale has to be set before a command runs.
  // The assertions in the helper return from the helper alone; construction goes on after a
  // failure there.
  RestoreArea() { quiet_rules(*state); }

  // ~/stuff/<name> holding one file, moved into the restore area at `at`.
  TrashEntry held(const std::string& name, RiskLevel risk, std::uint64_t at = kLater) {
    const std::string source = home.home + "/stuff/" + name;
    write_file(source + "/file", name);
    auto env = home.env();
    // The clock is replaced in this local environment, not in the state that runs the commands.
    // The date given here decides both the order in a listing and whether the entry has expired:
    // 1000 means 1000 seconds after the epoch, long past.
    env.clocks.wall = [at] { return std::chrono::system_clock::time_point(std::chrono::seconds(at)); };
    // The 10 bytes and 1 file are recorded as given, not measured: the file of "caution" holds 7
    // bytes and its entry still says 10. entry_json expects the same two numbers, so change them
    // together.
    auto entry = orlo::trash::move_to_trash(env, source, "rule_" + name, "Title " + name, 10, 1, risk);
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
    // the caller goes on with an empty entry.
    if (!entry.ok()) {
      ADD_FAILURE() << entry.error().full_text();
      return {};
    }
    return std::move(entry).value();
  }

  // The "error: " prefix keeps a refusal from matching an expected JSON answer, and puts its text
  // into the mismatch that the test prints.
  std::string mask(const command::Answer& answer) const {
    return replaced(answer.ok() ? *answer : "error: " + answer.error().message(), home.home, "~");
  }
  Strings listed_ids() {
    // The engine is asked directly, so what is left is not judged by the command layer under test.
    // The lock ends with this function; the restore commands take the same lock and could not run
    // while a test held it.
    auto service = AppStateAccess::service(*state).lock();
    auto listed = (*service)->restore_list();
    Strings out;
    if (listed.ok()) {
      for (const auto& e : *listed) out.push_back(e.id);
    }
    return out;
  }
};

// The entry as restore_list answers it, "~" for the home folder.
std::string entry_json(const TrashEntry& e, std::string_view safety) {
  // Doubled braces are fmt's escape for a single one. The last path component is cut out after the
  // final slash, so ".../stuff/caution" gives "caution". The safety text is passed in because it
  // differs from the risk name in one case: Dangerous is answered as "Danger".
  return fmt::format(R"({{"id":"{}","original_path":"~/stuff/{}","payload_path":"{}","rule_id":"{}",)"
                     R"("title":"{}","size_bytes":10,"file_count":1,"deleted_at":{},"expires_at":{},)"
                     R"("risk_level":"{}","safety_level":"{}"}})",
                     e.id,
                     e.original_path.substr(e.original_path.rfind('/') + 1),
                     e.payload_path,
                     e.rule_id,
                     e.title,
                     e.deleted_at,
                     e.expires_at,
                     orlo::serial::name_of(e.risk_level),
                     safety);
}

std::string ids_args(std::string_view key, const Strings& ids) {
  // The inner pair of a string and a list becomes an object, so the key "trash_ids" with one id
  // "x" gives {"request":{"trash_ids":["x"]}}. An empty list stays [].
  return nlohmann::json{{"request", {{key, ids}}}}.dump();
}

// Two kinds of refusal: arguments that do not parse, and a service whose lock fails. Both have to
// leave the files alone and send no event.
TEST(RestoreCommand, RefusalsAnswerTheirTextAndKeepTheArea) {
  using Prepare = std::function<void(RestoreArea&)>;
  const Prepare nothing = [](RestoreArea&) {};
  // Poisoning has to wait until the fixture is built, since its constructor locks the service to
  // read the rules.
  const Prepare poisoned = [](RestoreArea& h) { poison(AppStateAccess::service(*h.state)); };
  const std::string locked = fmt::format("failed to lock service: {}", kPoisoned);
  struct Case {
    std::string command;
    Prepare prepare;
    std::string args;
    std::string answer;
  };
  // The poisoned cases carry well-formed arguments, so that the lock is what refuses them and not
  // the parsing. The id "x" is held by nobody, yet the lock text is expected instead of "not
  // found".
  const std::vector<Case> cases = {
      {"restore_apply",
       nothing,
       "{}",
       "invalid args `request` for command `restore_apply`: command restore_apply missing required key request"},
      {"restore_delete",
       nothing,
       R"({"request":{}})",
       "invalid args `request` for command `restore_delete`: missing field `trash_ids`"},
      {"restore_apply",
       nothing,
       R"({"request":{"trash_ids":[7]}})",
       "invalid args `request` for command `restore_apply`: invalid type: integer `7`, expected a string"},
      {"restore_delete_by_risk",
       nothing,
       R"({"request":{"risk_level":"Bogus"}})",
       "invalid args `request` for command `restore_delete_by_risk`: unknown variant `Bogus`, expected one of "
       "`Safe`, `Caution`, `Dangerous`"},
      {"restore_list", poisoned, "{}", locked},
      {"restore_apply", poisoned, ids_args("trash_ids", {"x"}), locked},
      {"restore_delete", poisoned, ids_args("trash_ids", {"x"}), locked},
      {"restore_delete_by_risk", poisoned, R"({"request":{"risk_level":"Safe"}})", locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    RestoreArea h;
    h.held("a", RiskLevel::Safe);
    // Taken over the whole fixture root, not just the home, so a file written beside the home
    // counts as a change too.
    const auto before = snapshot(h.home.root.path());
    c.prepare(h);
    EXPECT_EQ(error_of(h.run(c.command, c.args)), c.answer);
    EXPECT_EQ(snapshot(h.home.root.path()), before);
    EXPECT_EQ(h.events(), Strings{});
  }
}

// An exception inside the job has to come back as an error answer, and must not leave the state
// unusable for the following call.
TEST(RestoreCommand, AJobThatThrowsAnswersTheJoinTextAndTheNextCallWorks) {
  struct Case {
    std::string command;
    std::string args;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"restore_list", "{}", R"({"entries":[]})"},
      {"restore_apply", ids_args("trash_ids", {}), R"({"succeeded":[],"failed":[]})"},
      {"restore_delete", ids_args("trash_ids", {}), R"({"succeeded":[],"failed":[]})"},
      {"restore_delete_by_risk", R"({"request":{"risk_level":"Safe"}})", R"({"succeeded":[],"failed":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RestoreArea h;
    // The flag is shared so that copies of the hook see one value. The exchange hands out true
    // once and leaves false: the first job throws, the second runs normally.
    auto throws = std::make_shared<bool>(true);
    h.hooks.before_job = [throws](std::string_view) {
      if (std::exchange(*throws, false)) throw std::runtime_error("worker lost");
    };
    EXPECT_EQ(error_of(h.run(c.command, c.args)), "failed to join restore task: worker lost");
    // Same fixture and same arguments as the failed call. The area is empty, so the expected
    // answers are the empty ones.
    EXPECT_EQ(value_of(h.run(c.command, c.args)), c.next);
  }
}

TEST(RestoreCommand, ListAnswersTheHeldEntriesNewestFirstAfterPurgingTheExpired) {
  RestoreArea h;
  // Listing an area that does not exist yet is a success with no entries, and it must not create
  // the folder.
  EXPECT_EQ(value_of(h.run("restore_list")), R"({"entries":[]})");
  EXPECT_FALSE(exists(h.home.home + "/.vantor"));

  const TrashEntry expired = h.held("old", RiskLevel::Safe, 1000);
  const TrashEntry caution = h.held("caution", RiskLevel::Caution, kLater);
  // Dated one second after the Caution entry, so it comes first in the expected listing.
  const TrashEntry dangerous = h.held("dangerous", RiskLevel::Dangerous, kLater + 1);
  const std::string want =
      fmt::format(R"({{"entries":[{},{}]}})", entry_json(dangerous, "Danger"), entry_json(caution, "Caution"));
  // A "request" it takes none of changes nothing.
  for (const char* args : {"{}", R"({"request":{"trash_ids":["x"]}})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(h.mask(h.run("restore_list", args)), want);
  }
  // The expired entry has to be gone from the disk, not merely hidden from the answer.
  EXPECT_FALSE(exists(h.home.home + "/.vantor/trash/" + expired.id));
  EXPECT_EQ(h.events(), Strings{});
}

// One request can succeed for some ids and fail for others; a failure is reported beside its id
// and does not turn the whole answer into an error.
TEST(RestoreCommand, ApplyAndDeleteReportEveryIdInOrder) {
  struct Case {
    std::string label;
    std::string command;
    // `{c}` and `{d}` stand for the held Caution and Dangerous entries' ids.
    std::string args;
    std::function<void(RestoreArea&)> prepare;
    std::string answer;
    // In listing order, newest first: "d" is dated a second after "c", so an untouched area reads
    // d, c.
    Strings left;  // the ids still held, by their letter
    bool caution_back;
  };
  const auto nothing = [](RestoreArea&) {};
  // Where an id is asked for twice, the first round deletes the entry and the second finds
  // nothing, so the same id stands under both succeeded and failed.
  const std::vector<Case> cases = {
      {"nothing asked",
       "restore_apply",
       R"({"trash_ids":[]})",
       nothing,
       R"({"succeeded":[],"failed":[]})",
       {"d", "c"},
       false},
      {"one held, one unknown",
       "restore_apply",
       R"({"trash_ids":["{c}","unknown"]})",
       nothing,
       R"({"succeeded":["{c}"],"failed":[["unknown","trash entry not found: unknown"]]})",
       {"d"},
       true},
      {"the same id twice",
       "restore_delete",
       R"({"trash_ids":["{c}","{c}"]})",
       nothing,
       R"({"succeeded":["{c}"],"failed":[["{c}","trash entry not found: {c}"]]})",
       {"d"},
       false},
      {"the place is taken again",
       "restore_apply",
       R"({"trash_ids":["{c}"]})",
       [](RestoreArea& h) { write_file(h.home.home + "/stuff/caution", "new"); },
       R"({"succeeded":[],"failed":[["{c}","restore target already exists: ~/stuff/caution"]]})",
       {"d", "c"},
       false},
      {"by a level that some hold",
       "restore_delete_by_risk",
       R"({"risk_level":"Dangerous"})",
       nothing,
       R"({"succeeded":["{d}"],"failed":[]})",
       {"c"},
       false},
      {"by a level none holds",
       "restore_delete_by_risk",
       R"({"risk_level":"Safe"})",
       nothing,
       R"({"succeeded":[],"failed":[]})",
       {"d", "c"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RestoreArea h;
    const TrashEntry caution = h.held("caution", RiskLevel::Caution, kLater);
    const TrashEntry dangerous = h.held("dangerous", RiskLevel::Dangerous, kLater + 1);
    // Entry ids exist only once the folders have been moved in, so the table holds placeholders
    // that are filled in here, in arguments, answers and remaining ids alike.
    const auto ids = [&](std::string text) {
      return replaced(replaced(std::move(text), "{c}", caution.id), "{d}", dangerous.id);
    };
    // Has to come after the moves: they free the original place, which one case then occupies with
    // a new file.
    c.prepare(h);
    EXPECT_EQ(h.mask(h.run(c.command, ids(R"({"request":)" + c.args + "}"))), ids(c.answer));
    Strings left;
    for (const auto& letter : c.left) left.push_back(ids("{" + letter + "}"));
    EXPECT_EQ(h.listed_ids(), left);
    // Where the place was taken again, ~/stuff/caution is a plain file, so nothing can exist below
    // it and false holds there as well.
    EXPECT_EQ(exists(h.home.home + "/stuff/caution/file"), c.caution_back);
    EXPECT_EQ(h.events(), Strings{});
  }
}

TEST(RestoreCommand, HostileIdsAreRefusedOneByOneAndTouchNothing) {
  RestoreArea h;
  const std::string area = h.home.home + "/.vantor";
  // Decoy entries where each id would lead if it were taken as a path (the
  // one with a NUL, were it cut there), each restoring beside the home.
  const std::map<std::string, std::string> decoys = {
      {area + "/x", "up"},
      {area + "/trash/a/b", "nested"},
      {area + "/trash", "dot"},
      {area, "dotdot"},
      {area + "/trash/a", "cut"},
  };
  // Seen from the trash folder, "../x" leads to .vantor/x, ".." to .vantor, and "." or an empty id
  // to the trash folder itself; "a" followed by a NUL would be cut to trash/a. "/etc" lies outside
  // the fixture and gets no decoy.
  for (const auto& [folder, name] : decoys) {
    // Each decoy is a complete, unexpired entry with a payload. An id followed as a path would
    // therefore find something to restore or delete, and the snapshot would show it.
    orlo::trash::TrashManifest manifest{.id = name,
                                        .original_path = h.home.root / ("restored-" + name),
                                        .payload_path = "payload/item",
                                        .rule_id = "rule",
                                        .title = name,
                                        .size_bytes = 1,
                                        .file_count = 1,
                                        .deleted_at = kLater,
                                        .expires_at = kLater + 1,
                                        .risk_level = RiskLevel::Safe};
    write_file(folder + "/manifest.json", orlo::serial::to_json(manifest, orlo::serial::JsonStyle::Pretty).value());
    write_file(folder + "/payload/item", name);
  }
  write_file(h.home.root / "sentinel", "beside the home");
  const auto before = snapshot(h.home.root.path());

  // The length 3 is needed for the last id: built from the bare literal, the string would end at
  // the NUL and be just "a".
  const Strings hostile = {"../x", "/etc", "a/b", ".", "..", "", std::string("a\0b", 3)};
  std::string failed;
  for (const auto& id : hostile) {
    // Id and message go through the JSON writer because the NUL has to appear escaped in the
    // expected text, as it does in the answer.
    const std::string quoted = nlohmann::json(id).dump();
    const std::string message = nlohmann::json("invalid trash entry id: " + id).dump();
    failed += (failed.empty() ? "" : ",") + fmt::format("[{},{}]", quoted, message);
  }
  for (const char* command : {"restore_apply", "restore_delete"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(value_of(h.run(command, ids_args("trash_ids", hostile))),
              fmt::format(R"({{"succeeded":[],"failed":[{}]}})", failed));
    // Also what lets both commands share one fixture: the second starts from the same tree as the
    // first.
    EXPECT_EQ(snapshot(h.home.root.path()), before);
  }
}

TEST(RestoreCommand, AnEntryThatCannotBeReadIsLeftOutAndAnAreaThatCannotBeListedFailsTheListing) {
  RestoreArea h;
  const TrashEntry good = h.held("good", RiskLevel::Safe);
  const TrashEntry other = h.held("other", RiskLevel::Safe, kLater + 1);
  // A folder with a manifest that is not JSON, next to two good entries.
  write_file(h.home.home + "/.vantor/trash/broken/manifest.json", "{ not json");
  // The restore area leaves the entry as it is, out of the listing, and
  // answers for it alone when it is asked for by its id.
  EXPECT_EQ(h.mask(h.run("restore_list")),
            fmt::format(R"({{"entries":[{},{}]}})", entry_json(other, "Safe"), entry_json(good, "Safe")));
  // No readable entry has this level. The broken one has no level to match, and it must not show
  // up as a failure either.
  EXPECT_EQ(value_of(h.run("restore_delete_by_risk", R"({"request":{"risk_level":"Caution"}})")),
            R"({"succeeded":[],"failed":[]})");
  EXPECT_EQ(value_of(h.run("restore_apply", ids_args("trash_ids", {good.id}))),
            fmt::format(R"({{"succeeded":["{}"],"failed":[]}})", good.id));
  // The readable entry is deleted although the other id in the same request fails. The message
  // names the manifest's path, hence the masking.
  EXPECT_EQ(h.mask(h.run("restore_delete", ids_args("trash_ids", {other.id, "broken"}))),
            fmt::format(R"({{"succeeded":["{}"],"failed":[["broken","failed to parse manifest: )"
                        R"(~/.vantor/trash/broken/manifest.json"]]}})",
                        other.id));
  EXPECT_EQ(read_file(h.home.home + "/stuff/good/file"), "good");

  // A restore area that is no folder cannot be listed: the engine's text alone.
  RestoreArea blocked;
  // A file stands where the folder belongs, so opening it as a directory fails with ENOTDIR, which
  // is error 20. Both commands below have to list the area first, so the whole call fails and not
  // a single id.
  write_file(blocked.home.home + "/.vantor/trash", "not a folder");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"restore_list", "{}"}, {"restore_delete_by_risk", R"({"request":{"risk_level":"Safe"}})"}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(blocked.run(command, args)), "Not a directory (os error 20)");
  }
}

// The whole road on one fixture: a development-cache scan stored, its
// preview, the cleanup, and each item then put back or deleted for good.
TEST(RestoreCommand, CleanedItemsComeBackOrGoForGood) {
  // One rule stays on, and its findings are the two warnings expected in the preview.
  CleanupHarness h({}, {"node_node_modules_project"});
  write_file(h.work + "/web/package.json", "{}");
  write_file(h.work + "/web/node_modules/lib/index.js", std::string(30, 'j'));
  write_file(h.work + "/api/package.json", "{}");
  write_file(h.work + "/api/node_modules/x.js", std::string(20, 'x'));
  // Lies outside the scanned root, yet the scan is expected to report it, as an item for the whole
  // of ~/.npm.
  write_file(h.home.home + "/.npm/_cacache/index", std::string(100, 'n'));
  {
    // The enclosing block ends the lock before the commands below need the service.
    auto service = AppStateAccess::service(*h.state).lock();
    ASSERT_TRUE(service.ok());
    auto scan = (*service)->development_cache_scan_with_roots_and_progress(
        {h.work}, {Category::NodeFrontend}, {}, std::make_shared<const std::atomic<bool>>(false));
    ASSERT_TRUE(scan.ok()) << scan.error().full_text();
    ASSERT_TRUE(h.state->cache_development_scan({h.work}, {Category::NodeFrontend}, *scan).ok());
  }
  const auto stored = h.state->current_development_scan();
  ASSERT_TRUE(stored.ok() && *stored);
  std::map<std::string, std::string> id_of;  // by path, "~" for the home
  std::uint64_t bytes = 0;
  // The scanner chooses the ids, so they are looked up by path. The sizes are summed from the
  // scan, and preview and cleanup have to agree with that sum.
  for (const auto& item : (*stored)->report.items) {
    id_of[h.mask(item.path)] = item.id;
    bytes += item.size_bytes;
  }
  // Stops the test here if an item is missing, since the lookups by at() below would throw.
  ASSERT_EQ(id_of.size(), 3u);
  const std::string web = id_of.at("~/work/web/node_modules");
  const std::string api = id_of.at("~/work/api/node_modules");
  const std::string npm = id_of.at("~/.npm");

  // Everything: the three items, and the rule's two display-only findings.
  const auto preview = nlohmann::json::parse(value_of(h.run("reclaim_preview", CleanupHarness::selection_args({}))));
  EXPECT_EQ(preview["preview"]["total_items"], 3);
  EXPECT_EQ(preview["preview"]["total_bytes"], bytes);
  EXPECT_EQ(preview["preview"]["warnings"].size(), 2u);

  // Goes through the harness's check that the selected findings lie inside the fixture; otherwise
  // the cleanup is not started.
  const auto result = nlohmann::json::parse(value_of(h.apply({web, api, npm})));
  EXPECT_EQ(result["result"]["success_count"], 3);
  EXPECT_EQ(result["result"]["reclaimed_bytes"], bytes);
  EXPECT_FALSE(exists(h.work + "/web/node_modules"));
  EXPECT_FALSE(exists(h.home.home + "/.npm"));

  // The ids that restore and delete take are those of the held entries, not the finding ids used
  // for the cleanup, so they are read from the listing.
  const auto listed = nlohmann::json::parse(h.mask(h.run("restore_list")));
  std::map<std::string, std::string> entry_of;  // by original path
  std::map<std::string, std::string> level_of;  // by original path
  for (const auto& entry : listed["entries"]) {
    entry_of[entry["original_path"]] = entry["id"];
    level_of[entry["original_path"]] = std::string(entry["risk_level"]) + "/" + std::string(entry["safety_level"]);
  }
  // The levels were set by the cleanup itself, unlike in the other tests, where the test picks
  // them.
  EXPECT_EQ(level_of,
            (std::map<std::string, std::string>{{"~/.npm", "Safe/Safe"},
                                                {"~/work/api/node_modules", "Caution/Caution"},
                                                {"~/work/web/node_modules", "Caution/Caution"}}));

  const std::string back = entry_of["~/work/web/node_modules"];
  EXPECT_EQ(value_of(h.run("restore_apply", ids_args("trash_ids", {back}))),
            fmt::format(R"({{"succeeded":["{}"],"failed":[]}})", back));
  EXPECT_EQ(read_file(h.work + "/web/node_modules/lib/index.js"), std::string(30, 'j'));

  const std::string gone = entry_of["~/.npm"];
  EXPECT_EQ(value_of(h.run("restore_delete", ids_args("trash_ids", {gone}))),
            fmt::format(R"({{"succeeded":["{}"],"failed":[]}})", gone));
  EXPECT_FALSE(exists(h.home.home + "/.npm"));

  const std::string last = entry_of["~/work/api/node_modules"];
  // Both node_modules folders were held as Caution. This has to follow the restore of the web one,
  // which leaves the api one as the single match; run earlier, it would delete both.
  EXPECT_EQ(value_of(h.run("restore_delete_by_risk", R"({"request":{"risk_level":"Caution"}})")),
            fmt::format(R"({{"succeeded":["{}"],"failed":[]}})", last));
  // One entry was restored, one deleted by id and one by level, so nothing may remain.
  EXPECT_EQ(value_of(h.run("restore_list")), R"({"entries":[]})");
  EXPECT_FALSE(exists(h.work + "/api/node_modules"));
}

}  // namespace
}  // namespace vantor::testing
