/*
 * Restores, deletes and purges trash entries in throwaway home folders and compares what each
 * batch call reports with what is left on disk. Entries come either from a real
 * trash::move_to_trash or from folders written by hand with a chosen manifest, which is how
 * expired, mismatched and damaged entries are made. The checks then look at the RestoreResult, the
 * listing, the file contents, and in some tests the audit events or the warnings. Where expiry
 * decides the outcome the environment gets a fixed clock first, and audit sinks are hooked in only
 * after the entries have been set up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/restore.h"
#include "audit.h"
#include "environment_support.h"
#include "fs/moves.h"
#include "fs/steps.h"
#include "support.h"
#include "trash/trash.h"
#include "trash_support.h"
#include "util/pathx.h"

namespace orlo::analyzer::restore {
namespace {

using namespace orlo::testing;
using trash::RiskLevel;

// The second at which the fixed clock stands. Expiry values of 5 and 10 lie far behind it, while
// 1000000 and 1000001 sit exactly on it and one past it.
constexpr std::uint64_t kNow = 1000000;

// Moves a new file into the trash and returns the id of its entry. The file's content is its own
// name, so a later restore can be checked by reading it back. If the move fails the test is marked
// failed but goes on with an empty id.
std::string held(const platform::Environment& env, const std::string& name, RiskLevel risk = RiskLevel::Safe) {
  const std::string source = pathx::join(env.home, name);
  write_file(source, name);
  auto moved = trash::move_to_trash(env, source, "r", "t", 1, 1, risk);
  EXPECT_TRUE(moved.ok());
  return moved.ok() ? moved->id : std::string();
}

// An entry written by hand in folder `folder_name`, whose manifest says `id`.
void put_claiming(const std::string& home, const std::string& folder_name, const std::string& id,
                  std::uint64_t expires_at, std::string_view risk = "Safe") {
  // Folder name and claimed id come in separately so that a test can make them disagree. The
  // original path is built from the folder name under /nowhere, so a wrongly allowed restore would
  // show up there.
  const std::string folder = pathx::join(trash_dir(home), folder_name);
  write_file(pathx::join(folder, "payload/x"), "x");
  write_file(pathx::join(folder, "manifest.json"),
             fmt::format(R"({{"id":"{}","original_path":"/nowhere/{}","payload_path":"payload/x","rule_id":"r",)"
                         R"("title":"t","size_bytes":1,"file_count":1,"deleted_at":1,"expires_at":{},)"
                         R"("risk_level":"{}"}})",
                         id,
                         folder_name,
                         expires_at,
                         risk));
}

// An entry written by hand with its own expiry.
void put_expiring(const std::string& home, const std::string& id, std::uint64_t expires_at) {
  put_claiming(home, id, id, expires_at);
}

// The ids are sorted so that callers can compare them with a fixed list whatever order the folder
// is read in. A failed listing marks the test failed and gives an empty list.
std::vector<std::string> listed_ids(const platform::Environment& env) {
  auto listed = trash::list_entries(env);
  EXPECT_TRUE(listed.ok()) << listed.error().full_text();
  std::vector<std::string> ids;
  if (listed.ok()) {
    for (const auto& e : *listed) ids.push_back(e.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

using Failures = std::vector<std::pair<std::string, std::string>>;

// A home with a fixed clock whose restore-area warnings are kept.
struct Scene {
  // Members are initialised in the order written: home needs tmp, and env needs home. Destruction
  // runs backwards, so env goes before the warnings its sink writes to, and tmp goes last.
  TempDir tmp;
  WarningLines warnings;
  std::string home = tmp / "home";
  platform::Environment env = platform::Environment::for_home(home);
  Scene() {
    env.clocks = fixed_clocks(kNow);
    env.warnings = warnings.sink();
  }
  std::string folder(std::string_view name) const { return pathx::join(trash_dir(home), name); }
};

// The four ids cover four outcomes: a is restored, the second a finds its entry already gone, b
// meets an existing file at its target, and x/y is rejected as an id. One failure does not stop
// the ids after it.
TEST(Restore, RestoreEntriesReportsEachIdAndLogsTwice) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  std::vector<audit::Event> events;
  const std::string a = held(env, "a");
  const std::string b = held(env, "b");
  write_file(home + "/b", "again");  // b's place is taken
  env.audit = [&](const audit::Event& e) { events.push_back(e); };
  const RestoreResult r = restore_entries(env, {a, a, b, "x/y"});
  env.audit = nullptr;
  EXPECT_EQ(r.succeeded, std::vector<std::string>{a});
  EXPECT_EQ(r.failed,
            (std::vector<std::pair<std::string, std::string>>{{a, "trash entry not found: " + a},
                                                              {b, "restore target already exists: " + home + "/b"},
                                                              {"x/y", "invalid trash entry id: x/y"}}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, "trash operation completed, id=" + a);
  EXPECT_EQ(events[1].action, "restore");
  EXPECT_EQ(events[1].path, home + "/a");
  EXPECT_EQ(events[1].detail, "item restored, id=" + a);
  EXPECT_EQ(read_file(home + "/a"), "a");
  auto listed = trash::list_entries(env);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, b);
  EXPECT_EQ(restore_entries(env, {}), RestoreResult{});
}

// More entries than one wave: each is reported in the order asked, and the
// two audit lines of each follow each other.
TEST(Restore, RestoreEntriesAcrossWavesKeepsTheOrderOfIdsAndLines) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  std::vector<std::string> ids;
  // File names carry their index, so ids[3] is the entry of f3, whose target is occupied next. Two
  // entries beyond the wave size force a second wave.
  for (std::size_t i = 0; i < trash::kWaveSize + 2; ++i) ids.push_back(held(env, fmt::format("f{}", i)));
  write_file(home + "/f3", "taken");
  std::vector<audit::Event> events;
  env.audit = [&](const audit::Event& e) { events.push_back(e); };
  const RestoreResult r = restore_entries(env, ids);
  env.audit = nullptr;
  std::vector<std::string> restored = ids;
  restored.erase(restored.begin() + 3);
  EXPECT_EQ(r.succeeded, restored);
  EXPECT_EQ(r.failed, (Failures{{ids[3], "restore target already exists: " + home + "/f3"}}));
  // Only restored entries write events, two each: with n ids and one failure that is 2 * (n - 1).
  // Events 2i and 2i + 1 must belong to the i-th restored id, so lines of different entries may
  // not interleave.
  ASSERT_EQ(events.size(), 2 * restored.size());
  for (std::size_t i = 0; i < restored.size(); ++i) {
    EXPECT_EQ(events[2 * i].detail, "trash operation completed, id=" + restored[i]);
    EXPECT_EQ(events[2 * i + 1].detail, "item restored, id=" + restored[i]);
  }
  EXPECT_EQ(listed_ids(env), std::vector<std::string>{ids[3]});
}

TEST(Restore, DeleteByRiskAndDamagedAreas) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const auto env = platform::Environment::for_home(home);
  const std::string safe = held(env, "s");
  const std::string caution = held(env, "c", RiskLevel::Caution);
  auto none = delete_entries_by_risk(env, RiskLevel::Dangerous);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, RestoreResult{});
  auto r = delete_entries_by_risk(env, RiskLevel::Caution);
  ASSERT_TRUE(r.ok());
  // The level is matched exactly: deleting Caution leaves the Safe entry, which is still there for
  // the damaged-manifest part below.
  EXPECT_EQ(r->succeeded, std::vector<std::string>{caution});
  EXPECT_TRUE(r->failed.empty());
  // A damaged manifest leaves its entry out of the listing, so out of the
  // batch calls; delete by id fails only that id.
  write_file(pathx::join(pathx::join(trash_dir(home), safe), "manifest.json"), "[");
  auto by_risk = delete_entries_by_risk(env, RiskLevel::Safe);
  ASSERT_TRUE(by_risk.ok()) << by_risk.error().full_text();
  EXPECT_EQ(*by_risk, RestoreResult{});
  auto purged = cleanup_expired_entries(env);
  ASSERT_TRUE(purged.ok()) << purged.error().full_text();
  EXPECT_EQ(*purged, RestoreResult{});
  const RestoreResult d = delete_entries(env, {safe});
  ASSERT_EQ(d.failed.size(), 1u);
  EXPECT_EQ(d.failed[0].second, "failed to parse manifest: " + trash_dir(home) + "/" + safe + "/manifest.json");
}

TEST(Restore, PurgeTakesEntriesAtTheirExpirySecond) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.clocks = fixed_clocks(kNow);
  // Expiry is inclusive: 1000000 equals the clock and is taken, 1000001 is still one second away
  // and stays.
  put_expiring(home, "due", 1000000);
  put_expiring(home, "later", 1000001);
  put_expiring(home, "past", 5);
  auto r = cleanup_expired_entries(env);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  std::vector<std::string> done = r->succeeded;
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"due", "past"}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{"later"});
}

// Another operation deletes an entry between the purge's listing and its deletion.
TEST(Restore, PurgeCountsAnEntryGoneMeanwhileAsHandled) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.clocks = fixed_clocks(kNow);
  put_expiring(home, "one", 10);
  put_expiring(home, "two", 10);
  // The order in which the folder is read is not fixed, so it is looked up first; the entry to
  // vanish must be the second one, which the purge has listed but not yet reached.
  const std::vector<std::string> order = listing_order(trash_dir(home));
  const std::string vanishing = pathx::join(trash_dir(home), order[1]);
  bool vanished = false;
  // Fires on the first rename to a /.gone- name, which happens while the purge is deleting an
  // entry and therefore after its listing. The flag makes it act once, and it is set before the
  // removal.
  env.steps.hook = [&](fs::steps::Op op, std::string_view, std::string_view b) {
    if (vanished || op != fs::steps::Op::Rename || b.find("/.gone-") == std::string_view::npos) return;
    vanished = true;
    EXPECT_TRUE(fs::moves::remove_tree(fs::steps::Steps{}, vanishing).ok());  // the other operation's own steps
  };
  auto r = cleanup_expired_entries(env);
  env.steps.hook = nullptr;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(vanished);
  // The purge wanted the entry gone and it is, so this counts as success; delete_entries, in
  // contrast, reports an id it cannot find as failed.
  EXPECT_EQ(r->succeeded, (std::vector<std::string>{order[0], order[1]}));
  EXPECT_TRUE(r->failed.empty());
}

TEST(Restore, DamagedMarkerFailsOnlyItsOwnEntry) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const auto env = platform::Environment::for_home(home);
  const std::string a = held(env, "a");
  const std::string b = held(env, "b");
  const std::string marker = pathx::join(pathx::join(trash_dir(home), a), ".in-progress");
  // Valid JSON without the expected fields is refused just as broken JSON is.
  write_file(marker, "{}");
  const RestoreResult r = delete_entries(env, {a, b, "c"});
  EXPECT_EQ(r.succeeded, std::vector<std::string>{b});
  EXPECT_EQ(r.failed, (Failures{{a, "failed to parse marker: " + marker}, {"c", "trash entry not found: c"}}));
  EXPECT_TRUE(exists(marker));
}

// An entry is the folder that holds it: a manifest that claims another
// entry's id never makes any operation act on that other entry.
TEST(Restore, AnEntryIsKnownByItsFolderNameOnly) {
  Scene s;
  const std::string& home = s.home;
  const platform::Environment& env = s.env;
  const std::string real = held(env, "e3", RiskLevel::Dangerous);  // 14 days to go
  put_claiming(home, "E2", real, 5);                               // expired, Safe, and says it is `real`
  put_claiming(home, "E4", "E9", 5);                               // names a folder that does not exist
  const std::string folder_e2 = s.folder("E2");
  const std::string folder_e4 = s.folder("E4");
  const Snapshot before = snapshot(trash_dir(home));

  EXPECT_EQ(listed_ids(env), std::vector<std::string>{real});
  auto purged = cleanup_expired_entries(env);
  ASSERT_TRUE(purged.ok()) << purged.error().full_text();
  EXPECT_EQ(*purged, RestoreResult{});
  auto by_risk = delete_entries_by_risk(env, RiskLevel::Safe);
  ASSERT_TRUE(by_risk.ok());
  EXPECT_EQ(*by_risk, RestoreResult{});
  // E2 and E4 exist as folders and fail on the mismatch, while E9 exists only as a claim inside E4
  // and so is simply not found.
  const Failures refused = {{"E2", "manifest id does not match its entry folder: E2"},
                            {"E4", "manifest id does not match its entry folder: E4"},
                            {"E9", "trash entry not found: E9"}};
  EXPECT_EQ(delete_entries(env, {"E2", "E4", "E9"}), (RestoreResult{{}, refused}));
  EXPECT_EQ(restore_entries(env, {"E2", "E4", "E9"}), (RestoreResult{{}, refused}));
  EXPECT_EQ(snapshot(trash_dir(home)), before);
  EXPECT_FALSE(exists("/nowhere"));
  // Each stray folder is reported once, however often it is met.
  EXPECT_EQ(s.warnings.about(folder_e2), 1u);
  EXPECT_EQ(s.warnings.about(folder_e4), 1u);

  EXPECT_EQ(restore_entries(env, {real}), (RestoreResult{{real}, {}}));
  EXPECT_EQ(read_file(home + "/e3"), "e3");
  EXPECT_EQ(listed_ids(env), std::vector<std::string>{});
  EXPECT_TRUE(exists(folder_e2));
  EXPECT_TRUE(exists(folder_e4));
}

TEST(Restore, TwoFoldersClaimingOneIdLeaveTheSecondAlone) {
  Scene s;
  const std::string& home = s.home;
  const platform::Environment& env = s.env;
  put_claiming(home, "A", "A", 5);
  // The claim is copied from a valid, equally expired neighbour, so purging by manifest id would
  // hit A twice or take B with it.
  put_claiming(home, "B", "A", 5);
  const Snapshot b = snapshot(s.folder("B"));
  EXPECT_EQ(listed_ids(env), std::vector<std::string>{"A"});
  auto purged = cleanup_expired_entries(env);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, (RestoreResult{{"A"}, {}}));
  // With folder A gone, asking for A again must not fall back to B, whose manifest still claims
  // that id.
  EXPECT_EQ(delete_entries(env, {"A"}), (RestoreResult{{}, {{"A", "trash entry not found: A"}}}));
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{"B"});
  EXPECT_EQ(snapshot(s.folder("B")), b);
  EXPECT_EQ(s.warnings.about(s.folder("B")), 1u);
}

// An entry whose records cannot be read or are refused is left exactly as
// it is on disk, reported once, and never stands in the way of the others.
TEST(Restore, ADamagedEntryNeverBlocksTheOthers) {
  struct Case {
    const char* what;
    const char* file;  // written into the damaged entry's folder
    std::string body;  // `{home}` stands for the home folder
  };
  // Starts with the quote that closes original_path, so a body using it ends inside that open
  // string. Its expires_at of 5 would make the entry due for purging if it were accepted.
  const std::string tail = R"(","payload_path":"payload/x","rule_id":"r","title":"t","size_bytes":1,)"
                           R"("file_count":1,"deleted_at":1,"expires_at":5})";
  const std::vector<Case> cases = {
      {"marker that is not JSON", ".in-progress", "{"},
      {"marker that names another place", ".in-progress", R"({"id":"bad","original_path":"/tmp/../etc)" + tail},
      {"restore marker that is not JSON", ".restoring", "[1"},
      {"manifest that is not JSON", "manifest.json", "{\"id\":"},
      {"manifest with a relative original path", "manifest.json", R"({"id":"bad","original_path":"rel/x)" + tail},
      {"manifest pointing into the restore area",
       "manifest.json",
       R"({"id":"bad","original_path":"{home}/.vantor/trash/keep)" + tail},
      {"manifest with a payload outside",
       "manifest.json",
       R"({"id":"bad","original_path":"/nowhere/x","payload_path":"payload/../../x","rule_id":"r","title":"t",)"
       R"("size_bytes":1,"file_count":1,"deleted_at":1,"expires_at":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const std::string& home = s.home;
    const platform::Environment& env = s.env;
    const std::string keep = held(env, "keep");
    put_expiring(home, "old", 5);
    const std::string bad = s.folder("bad");
    write_file(pathx::join(bad, "payload/x"), "precious");
    std::string body = c.body;
    // Six is the length of the {home} placeholder; the path of the temporary home is known only
    // now, so it is filled in here.
    if (const auto at = body.find("{home}"); at != std::string::npos) body.replace(at, 6, home);
    write_file(pathx::join(bad, c.file), body);
    const Snapshot before = snapshot(bad);

    // The generated id of keep has to sort before old for this expected order to hold.
    EXPECT_EQ(listed_ids(env), (std::vector<std::string>{keep, "old"}));
    auto purged = cleanup_expired_entries(env);
    ASSERT_TRUE(purged.ok()) << purged.error().full_text();
    EXPECT_EQ(*purged, (RestoreResult{{"old"}, {}}));
    EXPECT_EQ(restore_entries(env, {keep}), (RestoreResult{{keep}, {}}));
    EXPECT_EQ(read_file(home + "/keep"), "keep");
    const std::string later = held(env, "later");  // a cleanup into the area meanwhile
    EXPECT_EQ(listed_ids(env), std::vector<std::string>{later});
    EXPECT_EQ(delete_entries(env, {"bad"}).failed.size(), 1u);
    EXPECT_EQ(restore_entries(env, {"bad"}).failed.size(), 1u);
    EXPECT_EQ(snapshot(bad), before);
    // The folder has been met by several listings and batch calls by now, and still only one
    // warning about it is kept.
    EXPECT_EQ(s.warnings.about(bad), 1u);
  }
}

}  // namespace
}  // namespace orlo::analyzer::restore
