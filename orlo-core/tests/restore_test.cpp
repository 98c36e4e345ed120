#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analyzer/restore.h"
#include "audit.h"
#include "platform/fs_steps.h"
#include "scan/trash.h"
#include "support.h"
#include "trash_support.h"
#include "util/moves.h"
#include "util/pathx.h"

namespace orlo::analyzer::restore {
namespace {

using namespace orlo::testing;
using scan::trash::RiskLevel;

std::uint64_t fixed_now() { return 1000000; }

struct FixedClock {
  FixedClock() { scan::trash::set_clock(fixed_now); }
  ~FixedClock() { scan::trash::set_clock(nullptr); }
};

std::string held(const std::string& home, const std::string& name, RiskLevel risk = RiskLevel::Safe) {
  const std::string source = pathx::join(home, name);
  write_file(source, name);
  auto moved = scan::trash::move_to_trash(home, source, "r", "t", 1, 1, risk);
  EXPECT_TRUE(moved.ok());
  return moved.ok() ? moved->id : std::string();
}

// An entry written by hand with its own expiry.
void put_expiring(const std::string& home, const std::string& id, std::uint64_t expires_at) {
  const std::string folder = pathx::join(trash_dir(home), id);
  write_file(pathx::join(folder, "payload/x"), "x");
  write_file(pathx::join(folder, "manifest.json"),
             fmt::format(R"({{"id":"{}","original_path":"/nowhere/{}","payload_path":"payload/x","rule_id":"r",)"
                         R"("title":"t","size_bytes":1,"file_count":1,"deleted_at":1,"expires_at":{}}})",
                         id, id, expires_at));
}

TEST(Restore, RestoreEntriesReportsEachIdAndLogsTwice) {
  TempDir tmp;
  const std::string home = tmp / "home";
  std::vector<audit::Event> events;
  const std::string a = held(home, "a");
  const std::string b = held(home, "b");
  write_file(home + "/b", "again");  // b's place is taken
  audit::set_sink([&](const audit::Event& e) { events.push_back(e); });
  const RestoreResult r = restore_entries(home, {a, a, b, "x/y"});
  audit::set_sink(nullptr);
  EXPECT_EQ(r.succeeded, std::vector<std::string>{a});
  EXPECT_EQ(r.failed, (std::vector<std::pair<std::string, std::string>>{
                          {a, "trash entry not found: " + a},
                          {b, "restore target already exists: " + home + "/b"},
                          {"x/y", "invalid trash entry id: x/y"}}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, "trash operation completed, id=" + a);
  EXPECT_EQ(events[1].action, "restore");
  EXPECT_EQ(events[1].path, home + "/a");
  EXPECT_EQ(events[1].detail, "item restored, id=" + a);
  EXPECT_EQ(read_file(home + "/a"), "a");
  auto listed = scan::trash::list_entries(home);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, b);
  EXPECT_EQ(restore_entries(home, {}), RestoreResult{});
}

TEST(Restore, DeleteByRiskAndDamagedAreas) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string safe = held(home, "s");
  const std::string caution = held(home, "c", RiskLevel::Caution);
  auto none = delete_entries_by_risk(home, RiskLevel::Dangerous);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, RestoreResult{});
  auto r = delete_entries_by_risk(home, RiskLevel::Caution);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->succeeded, std::vector<std::string>{caution});
  EXPECT_TRUE(r->failed.empty());
  // A damaged manifest fails the listing, and with it the call; delete by id fails only that id.
  write_file(pathx::join(pathx::join(trash_dir(home), safe), "manifest.json"), "[");
  EXPECT_FALSE(delete_entries_by_risk(home, RiskLevel::Safe).ok());
  EXPECT_FALSE(cleanup_expired_entries(home).ok());
  const RestoreResult d = delete_entries(home, {safe});
  ASSERT_EQ(d.failed.size(), 1u);
  EXPECT_EQ(d.failed[0].second, "failed to parse manifest: " + trash_dir(home) + "/" + safe + "/manifest.json");
}

TEST(Restore, PurgeTakesEntriesAtTheirExpirySecond) {
  TempDir tmp;
  FixedClock clock;
  const std::string home = tmp / "home";
  put_expiring(home, "due", 1000000);
  put_expiring(home, "later", 1000001);
  put_expiring(home, "past", 5);
  auto r = cleanup_expired_entries(home);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  std::vector<std::string> done = r->succeeded;
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"due", "past"}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{"later"});
}

// Another operation deletes an entry between the purge's listing and its deletion.
std::string vanishing;
bool vanished = false;
void vanish_hook(platform::steps::Op op, std::string_view, std::string_view b) {
  if (vanished || op != platform::steps::Op::Rename || b.find("/.gone-") == std::string_view::npos) return;
  vanished = true;
  platform::steps::set_hook(nullptr);
  EXPECT_TRUE(moves::remove_tree(vanishing).ok());
}

TEST(Restore, PurgeCountsAnEntryGoneMeanwhileAsHandled) {
  TempDir tmp;
  FixedClock clock;
  const std::string home = tmp / "home";
  put_expiring(home, "one", 10);
  put_expiring(home, "two", 10);
  const std::vector<std::string> order = listing_order(trash_dir(home));
  vanishing = pathx::join(trash_dir(home), order[1]);
  vanished = false;
  platform::steps::set_hook(vanish_hook);
  auto r = cleanup_expired_entries(home);
  platform::steps::set_hook(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(vanished);
  EXPECT_EQ(r->succeeded, (std::vector<std::string>{order[0], order[1]}));
  EXPECT_TRUE(r->failed.empty());
}

TEST(Restore, DamagedMarkerFailsEveryIdAlike) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string a = held(home, "a");
  const std::string marker = pathx::join(pathx::join(trash_dir(home), a), ".in-progress");
  write_file(marker, "{}");
  const RestoreResult r = delete_entries(home, {a, "b"});
  EXPECT_TRUE(r.succeeded.empty());
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0].second, "failed to parse marker: " + marker);
  EXPECT_EQ(r.failed[1].second, "failed to parse marker: " + marker);
}

}  // namespace
}  // namespace orlo::analyzer::restore
