#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "analyzer/restore.h"
#include "audit.h"
#include "environment_support.h"
#include "fs/files.h"
#include "fs/moves.h"
#include "fs/steps.h"
#include "stored_shapes.h"
#include "support.h"
#include "trash/trash.h"
#include "trash_support.h"
#include "util/fnv.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::trash {
namespace {

using namespace orlo::testing;

constexpr std::uint64_t kNow = 1700000000;

// The audit events that reach sink(), an environment's audit sink.
struct AuditLog {
  std::vector<audit::Event> events;
  audit::Sink sink() {
    return [this](const audit::Event& e) { events.push_back(e); };
  }
};

mode_t mode_of(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A manifest written by hand, as another run or version would have left it.
void put_manifest(const std::string& home, const std::string& id, const std::string& body) {
  write_file(pathx::join(pathx::join(trash_dir(home), id), "manifest.json"), body);
  make_dirs(pathx::join(pathx::join(trash_dir(home), id), "payload"));
}

std::string manifest_body(const std::string& id, std::uint64_t deleted_at, const std::string& tail) {
  return fmt::format(R"({{"id":"{}","original_path":"/x/{}","payload_path":"payload/{}","rule_id":"r","title":"t",)"
                     R"("size_bytes":1,"file_count":1,"deleted_at":{}{}}})",
                     id,
                     id,
                     id,
                     deleted_at,
                     tail);
}

TEST(TrashStore, MoveWritesTheExactManifestAndRestoreBringsTheItemBack) {
  TempDir tmp;
  AuditLog audit_log;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.clocks = fixed_clocks(kNow);
  env.audit = audit_log.sink();
  const std::string source = tmp / "home/proj/node_modules";
  build_small(source);
  const Snapshot want = snapshot(source);

  auto moved = move_to_trash(env, source, "npm_cache", "npm \"cache\"", 123, 4, RiskLevel::Caution);
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  const std::string id = fmt::format("000000006553f100-{}-node_modules", fnv1a64(source));
  EXPECT_EQ(moved->id, id);
  EXPECT_EQ(moved->expires_at, 1700000000u + 604800u);
  EXPECT_FALSE(exists(source));
  const std::string folder = pathx::join(trash_dir(home), id);
  EXPECT_EQ(read_file(pathx::join(folder, "manifest.json")),
            fmt::format("{{\n"
                        "  \"id\": \"{}\",\n"
                        "  \"original_path\": \"{}\",\n"
                        "  \"payload_path\": \"payload/node_modules\",\n"
                        "  \"rule_id\": \"npm_cache\",\n"
                        "  \"title\": \"npm \\\"cache\\\"\",\n"
                        "  \"size_bytes\": 123,\n"
                        "  \"file_count\": 4,\n"
                        "  \"deleted_at\": 1700000000,\n"
                        "  \"expires_at\": 1700604800,\n"
                        "  \"risk_level\": \"Caution\"\n"
                        "}}",
                        id,
                        source));
  EXPECT_EQ(snapshot(pathx::join(folder, "payload/node_modules")), want);
  // A private restore area.
  EXPECT_EQ(mode_of(home + "/.vantor"), 0700u);
  EXPECT_EQ(mode_of(trash_dir(home)), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);

  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *moved);

  auto restored = restore_entry(env, id);
  ASSERT_TRUE(restored.ok()) << restored.error().full_text();
  EXPECT_EQ(*restored, *moved);
  EXPECT_EQ(snapshot(source), want);
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{});

  ASSERT_EQ(audit_log.events.size(), 2u);
  EXPECT_EQ(audit_log.events[0].action, "move_to_trash");
  EXPECT_EQ(audit_log.events[0].path, source);
  EXPECT_EQ(audit_log.events[0].detail, fmt::format("trash_id={}, size_bytes=123, file_count=4", id));
  EXPECT_EQ(audit_log.events[1].action, "restore");
  EXPECT_EQ(audit_log.events[1].detail, "trash operation completed, id=" + id);
}

TEST(TrashStore, DeleteRemovesTheEntryForGood) {
  TempDir tmp;
  AuditLog audit_log;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.audit = audit_log.sink();
  const std::string source = tmp / "home/cache";
  build_tricky(source);
  auto moved = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Dangerous);
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  auto deleted = delete_entry(env, moved->id);
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_text();
  EXPECT_EQ(*deleted, *moved);
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{});
  EXPECT_FALSE(exists(source));
  ASSERT_EQ(audit_log.events.size(), 2u);
  EXPECT_EQ(audit_log.events[1].action, "permanent_delete");
  EXPECT_EQ(audit_log.events[1].path, source);
  EXPECT_EQ(audit_log.events[1].detail, "restore entry permanently deleted, id=" + moved->id);
  auto again = delete_entry(env, moved->id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "trash entry not found: " + moved->id);
}

TEST(TrashStore, MoveRefusals) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  make_dirs(home + "/.vantor/trash");
  make_dirs(home + "/.van-tor");
  write_file(home + "/.van-tor/settings.toml", "x");
  write_file(tmp / "rel", "x");
  // A socket cannot be moved whole.
  const std::string sock = home + "/sockdir/s";
  make_dirs(home + "/sockdir");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string source;
    std::string message;
  };
  const std::vector<Case> cases = {
      {home + "/missing", "source path does not exist: " + home + "/missing"},
      {"/", "source path has no file name: /"},
      {home + "/.van-tor/settings.toml",
       "refusing to move the application's own folder: " + home + "/.van-tor/settings.toml"},
      {home + "/.vantor", "refusing to move the application's own folder: " + home + "/.vantor"},
      {home, "refusing to move the application's own folder: " + home},
      {home + "/sockdir", "cannot move a socket or device node: " + sock},
  };
  for (const auto& c : cases) {
    auto r = move_to_trash(env, c.source, "r", "t", 1, 1, RiskLevel::Safe);
    ASSERT_FALSE(r.ok()) << c.source;
    EXPECT_EQ(r.error().message(), c.message);
  }
  ::close(fd);
  EXPECT_TRUE(exists(sock));
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{});
  // A missing source in a home without a restore area creates nothing.
  TempDir other;
  auto r =
      move_to_trash(platform::Environment::for_home(other.path()), other / "nothing", "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(names_in(other.path()), std::vector<std::string>{});
}

// A source whose text the recovery and the restore would refuse to read back
// is refused before anything is made, so no record of it can stop the store.
TEST(TrashStore, MoveRefusesAPathItCouldNotRecord) {
  const std::string nul(1, '\0');
  struct Case {
    std::string tail;  // after the home
    std::string refusal;
  };
  const Case cases[] = {
      {"/docs/.", "invalid original path: "},
      {"/docs/./", "invalid original path: "},
      {"/./docs", "invalid original path: "},
      {"/docs/./sub", "invalid original path: "},
      {"/docs" + nul, "invalid original path: "},
      {"/docs/sub" + nul + "/b.bin", "invalid original path: "},
      // The system would look at "do" instead.
      {"/do" + nul + "cs", "invalid original path: "},
  };
  // One case; a fatal check ends only it.
  const auto check = [](const Case& c) {
    TempDir tmp;
    const std::string home = tmp / "home";
    auto env = platform::Environment::for_home(home);
    const std::string docs = home + "/docs";
    const std::string source = home + c.tail;
    build_small(docs);
    const Snapshot before = snapshot(tmp.path());
    const Snapshot held_docs = snapshot(docs);

    auto r = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.refusal + source);
    EXPECT_EQ(snapshot(tmp.path()), before);

    // Nothing was left that could stop the store.
    auto moved = move_to_trash(env, docs, "r", "t", 1, 1, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok()) << moved.error().full_text();
    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_EQ(listed->size(), 1u);
    auto restored = restore_entry(env, moved->id);
    ASSERT_TRUE(restored.ok()) << restored.error().full_text();
    EXPECT_EQ(snapshot(docs), held_docs);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8::lossy(c.tail));
    check(c);
  }
}

TEST(TrashStore, SameIdTwiceFailsAndReplacesNothing) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.clocks = fixed_clocks(kNow);
  const std::string source = tmp / "home/a.log";
  write_file(source, "first");
  auto first = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_TRUE(first.ok());
  write_file(source, "second");
  auto second = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().top().os_code, EEXIST);
  EXPECT_EQ(read_file(source), "second");
  EXPECT_EQ(read_file(payload_of(home, *first)), "first");
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
}

TEST(TrashStore, NonUtf8NameGivesItemIdAndKeepsItsOwnName) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  const std::string source = tmp / "home/caf\xe9";
  write_file(source, "bytes");
  auto moved = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  EXPECT_TRUE(moved->id.ends_with("-item"));
  EXPECT_EQ(moved->original_path, tmp.path() + "/home/caf\xef\xbf\xbd");
  EXPECT_EQ(names_in(pathx::join(pathx::join(trash_dir(home), moved->id), "payload")),
            std::vector<std::string>{"caf\xe9"});
  // The item comes back at the path its record names.
  auto restored = restore_entry(env, moved->id);
  ASSERT_TRUE(restored.ok()) << restored.error().full_text();
  EXPECT_EQ(read_file(moved->original_path), "bytes");
}

TEST(TrashStore, ListingOrderExpiryFillInAndSkippedItems) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  put_manifest(home, "a", manifest_body("a", 5, R"(,"risk_level":"Caution")"));
  put_manifest(home, "b", manifest_body("b", 9, R"(,"expires_at":null,"risk_level":"Dangerous")"));
  put_manifest(home, "c", manifest_body("c", 5, R"(,"expires_at":77,"extra":1)"));
  put_manifest(home, "d", manifest_body("d", max - 10, ""));
  write_file(trash_dir(home) + "/stray-file", "x");    // not a folder
  make_dirs(trash_dir(home) + "/unfinished/payload");  // neither marker nor manifest
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  // d, b, then a and c in the order the folder lists them.
  std::vector<std::string> fives;
  for (const auto& n : listing_order(trash_dir(home))) {
    if (n == "a" || n == "c") fives.push_back(n);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", fives[0], fives[1]}));
  for (const auto& e : *listed) {
    if (e.id == "a") {
      EXPECT_EQ(e.expires_at, 5u + 604800u);
    } else if (e.id == "b") {
      EXPECT_EQ(e.expires_at, 9u + 1209600u);
    } else if (e.id == "c") {
      EXPECT_EQ(e.expires_at, 77u);
    } else {
      EXPECT_EQ(e.expires_at, max);
      EXPECT_EQ(e.risk_level, RiskLevel::Safe);
    }
  }
  EXPECT_FALSE(exists(trash_dir(home) + "/unfinished"));  // cleared by the recovery
  EXPECT_TRUE(exists(trash_dir(home) + "/stray-file"));
}

TEST(TrashStore, NoRestoreAreaListsEmptyAndCreatesNothing) {
  TempDir tmp;
  const auto env = platform::Environment::for_home(tmp.path());
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  auto restored = restore_entry(env, "x");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(), "trash entry not found: x");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
}

TEST(TrashStore, InvalidIdsAreRefusedBeforeTheLock) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  make_dirs(trash_dir(home));
  // Another process holds the restore area's lock.
  const int fd = ::open((home + "/.vantor/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const std::string id : {"a/b", "/x", ".", "..", ""}) {
    auto done = std::async(std::launch::async, [&] {
      auto r = restore_entry(env, id);
      auto d = delete_entry(env, id);
      return std::make_pair(r.ok() ? std::string() : r.error().message(), d.ok() ? std::string() : d.error().message());
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ::close(fd);  // let the waiting call finish
      FAIL() << "the id check waited for the lock: " << id;
    }
    const auto [r, d] = done.get();
    EXPECT_EQ(r, "invalid trash entry id: " + id);
    EXPECT_EQ(d, "invalid trash entry id: " + id);
  }
  ::close(fd);
}

TEST(TrashStore, RestoreRefusals) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  const std::string source = tmp / "home/item";
  write_file(source, "data");
  auto moved = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_TRUE(moved.ok());
  // A re-created target: the entry stays.
  write_file(source, "new");
  auto r = restore_entry(env, moved->id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "restore target already exists: " + source);
  EXPECT_EQ(read_file(source), "new");
  EXPECT_EQ(read_file(payload_of(home, *moved)), "data");
  ::unlink(source.c_str());

  // Crafted manifests must not move anything.
  struct Case {
    std::string payload_path, original_path, message;
  };
  const std::vector<Case> cases = {
      {"payload/../../x", source, "invalid payload path in manifest: payload/../../x"},
      {"payload/a/b", source, "invalid payload path in manifest: payload/a/b"},
      {"payload/item", "relative/x", "invalid original path in manifest: relative/x"},
      {"payload/item", tmp.path() + "/home/../x", "invalid original path in manifest: " + tmp.path() + "/home/../x"},
      {"payload/item", home + "/.vantor/x", "invalid original path in manifest: " + home + "/.vantor/x"},
  };
  const std::string manifest = pathx::join(pathx::join(trash_dir(home), moved->id), "manifest.json");
  const std::string good = read_file(manifest);
  for (const auto& c : cases) {
    write_file(manifest,
               fmt::format(R"({{"id":"{}","original_path":"{}","payload_path":"{}","rule_id":"r",)"
                           R"("title":"t","size_bytes":1,"file_count":1,"deleted_at":1}})",
                           moved->id,
                           c.original_path,
                           c.payload_path));
    auto bad = restore_entry(env, moved->id);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.message);
    EXPECT_EQ(read_file(payload_of(home, *moved)), "data");
  }
  write_file(manifest, good);
  // Missing parents of the target are created.
  ASSERT_TRUE(restore_entry(env, moved->id).ok());
  EXPECT_EQ(read_file(source), "data");
}

TEST(TrashStore, DamagedRecords) {
  TempDir tmp;
  WarningLines warnings;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.warnings = warnings.sink();
  put_manifest(home, "bad", "{\"id\":");
  const std::string manifest = trash_dir(home) + "/bad/manifest.json";
  // Left out of the listing, reported, and never deleted.
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(warnings.about("failed to parse manifest: " + manifest), 1u);
  auto deleted = delete_entry(env, "bad");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), "failed to parse manifest: " + manifest);
  EXPECT_TRUE(exists(manifest));
  ::unlink(manifest.c_str());
  // A damaged marker stops only its own entry.
  write_file(trash_dir(home) + "/bad/.in-progress", "{");
  const std::string marker = trash_dir(home) + "/bad/.in-progress";
  EXPECT_TRUE(list_entries(env).ok());
  EXPECT_EQ(delete_entry(env, "x").error().message(), "trash entry not found: x");
  EXPECT_EQ(restore_entry(env, "bad").error().message(), "failed to parse marker: " + marker);
  EXPECT_EQ(delete_entry(env, "bad").error().message(), "failed to parse marker: " + marker);
  EXPECT_TRUE(exists(marker));
  EXPECT_EQ(warnings.about("failed to parse marker: " + marker), 1u);
}

// A manifest or marker that is no small regular file (a FIFO, a device, a
// huge file...) leaves its own entry aside with one warning, exactly as it
// is on disk; the other entries are listed, restored and deleted as ever.
TEST(TrashStore, ARecordThatIsNoSmallRegularFileLeavesOnlyItsEntryAside) {
  constexpr std::size_t kBound = fs::kSmallStoredFileBound;
  for (const std::string record : {"manifest.json", ".in-progress", ".restoring"}) {
    for (const auto shape : kStoredShapes) {
      SCOPED_TRACE(fmt::format("{} as {}", record, name_of(shape)));
      TempDir tmp;
      const std::string home = tmp / "home";
      auto env = platform::Environment::for_home(home);
      env.clocks = fixed_clocks(kNow);
      env.steps.syncs = false;  // what is on disk is checked, not what would survive a crash
      write_file(home + "/kept/one", "first");
      write_file(home + "/kept/two", "second");
      auto one = move_to_trash(env, home + "/kept/one", "r", "t", 1, 1, RiskLevel::Safe);
      auto two = move_to_trash(env, home + "/kept/two", "r", "t", 1, 1, RiskLevel::Safe);
      ASSERT_TRUE(one.ok() && two.ok());

      const std::string folder = trash_dir(home) + "/bad";
      const std::string path = pathx::join(folder, record);
      if (record == ".restoring") put_manifest(home, "bad", manifest_body("bad", 1, ""));
      make_dirs(folder + "/payload");
      make_dirs(tmp / "aside");
      make_stored_shape(shape, path, tmp / "aside", kBound);
      const auto refusal = stored_shape_refusal(shape, path, kBound);
      // A record read whole fails to parse: its reader's own text.
      const std::string reason =
          refusal ? *refusal
                  : (record == "manifest.json" ? "failed to parse manifest: " : "failed to parse marker: ") + path;
      const auto before = metadata_state(folder);
      const auto aside_before = metadata_state(tmp / "aside");

      const int status = run_capped(
          [&] {
            WarningLines warnings;
            auto watched = env;
            watched.warnings = warnings.sink();
            auto listed = list_entries(watched);
            bool ok = child_check(listed.ok(), listed.ok() ? "" : listed.error().full_text());
            std::vector<std::string> ids;
            if (listed.ok()) ids = describe_each(*listed, [](const TrashEntry& e) { return e.id; });
            ok &= child_check(sorted(ids) == sorted({one->id, two->id}), "the listing lost a good entry");
            auto bad_restore = restore_entry(watched, "bad");
            ok &= child_check(!bad_restore.ok() && bad_restore.error().message() == reason, "restore of bad");
            auto bad_delete = delete_entry(watched, "bad");
            ok &= child_check(!bad_delete.ok() && bad_delete.error().message() == reason, "delete of bad");
            auto restored = restore_entry(watched, one->id);
            ok &= child_check(restored.ok(), restored.ok() ? "" : restored.error().full_text());
            ok &= child_check(read_file(home + "/kept/one") == "first", "restored content");
            auto deleted = delete_entry(watched, two->id);
            ok &= child_check(deleted.ok(), deleted.ok() ? "" : deleted.error().full_text());
            ok &= child_check(warnings.lines.size() == 1 &&
                                  warnings.about("restore area entry left as it is: " + folder + ": " + reason) == 1,
                              fmt::format("{} warnings: {}", warnings.lines.size(), fmt::join(warnings.lines, " | ")));
            return ok;
          },
          10);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(metadata_state(folder), before);
      EXPECT_EQ(metadata_state(tmp / "aside"), aside_before);
      EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{"bad"});
    }
  }
}

// Only we write the records: a link in a record's place, whatever it leads
// to, is never read, rewritten or replaced through; its entry is left as it
// is, out of the listing, and named in the warning.
// A fresh home whose restore area's warnings are recorded; no syncs: what is
// on disk is checked, not what would survive a crash.
struct RecordingHome {
  TempDir tmp;
  std::string home = tmp / "home";
  platform::Environment env = platform::Environment::for_home(home);
  WarningLines warnings;
  RecordingHome() {
    env.steps.syncs = false;
    env.warnings = warnings.sink();
  }
};

TEST(TrashStore, ALinkInARecordsPlaceLeavesItsEntryAsItIs) {
  struct Case {
    const char* name;
    std::string record;   // the link's name in the entry folder
    bool manifest_stays;  // else the held manifest goes, as during a move
    std::string marker;   // a regular marker beside it: ".in-progress" or ""
  };
  const Case cases[] = {
      {"manifest link beside a regular marker", "manifest.json", true, ".in-progress"},
      {"marker link", ".in-progress", false, ""},
      {"restore marker link", ".restoring", true, ""},
      {"held manifest link", "manifest.json", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHome fresh;
    const TempDir& tmp = fresh.tmp;
    const std::string& home = fresh.home;
    platform::Environment& env = fresh.env;
    WarningLines& warnings = fresh.warnings;
    write_file(home + "/item/a", "mine");
    auto moved = move_to_trash(env, home + "/item", "r", "t", 1, 1, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok()) << moved.error().full_text();
    const std::string folder = pathx::join(trash_dir(home), moved->id);
    const std::string manifest = read_file(folder + "/manifest.json");
    // What each record would hold, as the link's target outside the home.
    const std::string marker = manifest.substr(0, manifest.rfind('}')) + ",\n  \"phase\": \"renaming\"\n}";
    const std::map<std::string, std::string> content = {
        {"manifest.json", manifest},
        {".in-progress", marker},
        {".restoring", fmt::format(R"({{"id":"{}","phase":"placing","dev":1,"ino":2}})", moved->id)},
    };
    if (!c.manifest_stays) ::unlink((folder + "/manifest.json").c_str());
    if (!c.marker.empty()) write_file(pathx::join(folder, c.marker), content.at(c.marker));
    const std::string target = tmp / "outside/record";
    write_file(target, content.at(c.record));
    const std::string link = pathx::join(folder, c.record);
    ::unlink(link.c_str());
    make_symlink(target, link);
    const auto entry_before = metadata_state(folder);
    const auto outside_before = metadata_state(tmp / "outside");
    const std::string reason = "not a regular file: " + link;

    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(warnings.about("restore area entry left as it is: " + folder + ": " + reason), 1u)
        << fmt::format("{}", fmt::join(warnings.lines, " | "));
    auto restored = restore_entry(env, moved->id);
    EXPECT_EQ(restored.ok() ? "restored" : restored.error().message(), reason);
    auto deleted = delete_entry(env, moved->id);
    EXPECT_EQ(deleted.ok() ? "deleted" : deleted.error().message(), reason);
    EXPECT_EQ(metadata_state(folder), entry_before);
    EXPECT_EQ(metadata_state(tmp / "outside"), outside_before);
    EXPECT_EQ(read_file(target), content.at(c.record));
    EXPECT_FALSE(exists(home + "/item"));
  }
}

// The settings and the history keep their links (fs_test); the restore
// area's writer puts its file in the link's own place instead.
TEST(TrashStore, ARecordIsReplacedBesideItsOwnNameNeverThroughALink) {
  TempDir tmp;
  const std::string target = tmp / "outside/theirs";
  write_file(target, "theirs");
  make_symlink(target, tmp / "record");
  ASSERT_TRUE(fs::atomic_replace(fs::steps::Steps{}, tmp / "record", "ours", fs::AtLink::Refuse).ok());
  EXPECT_EQ(read_file(target), "theirs");
  EXPECT_EQ(read_file(tmp / "record"), "ours");
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "record").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto staged = fs::stage_replace(tmp / "staged", "x", fs::AtLink::Refuse);
  make_symlink(target, tmp / "staged");  // planted between the two halves
  ASSERT_TRUE(staged.ok() && fs::place_staged(*staged).ok());
  EXPECT_EQ(read_file(target), "theirs");
  EXPECT_EQ(read_file(tmp / "staged"), "x");
  auto read = fs::read_utf8_file(tmp / "staged", 64, fs::AtLink::Refuse);
  EXPECT_EQ(read.ok() ? *read : read.error().message(), "x");
  ::unlink((tmp / "staged").c_str());
  make_symlink(target, tmp / "staged");
  read = fs::read_utf8_file(tmp / "staged", 64, fs::AtLink::Refuse);
  EXPECT_EQ(read.ok() ? *read : read.error().message(), "not a regular file: " + (tmp / "staged"));
}

// An id reaches the file system only as the whole text it is: one holding
// a NUL byte would name a shorter entry there.
TEST(TrashStore, IdsWithNulBytesAreRefused) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  write_file(home + "/abc", "kept");
  auto moved = move_to_trash(env, home + "/abc", "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_TRUE(moved.ok());
  for (const std::string& id :
       {moved->id + std::string("\0x", 2), std::string("\0", 1) + moved->id, moved->id + std::string(1, '\0')}) {
    EXPECT_EQ(restore_entry(env, id).error().message(), "invalid trash entry id: " + id);
    EXPECT_EQ(delete_entry(env, id).error().message(), "invalid trash entry id: " + id);
  }
  EXPECT_FALSE(exists(home + "/abc"));
  EXPECT_EQ(read_file(payload_of(home, *moved)), "kept");
}

// A record decides nothing alone: an entry goes back only to the place its
// id was made from when it was moved in, however the manifest names
// another root (the temporary folder, /tmp) since.
TEST(TrashStore, ARestoreGoesOnlyWhereItsEntryCameFrom) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.temp = tmp / "tmp";
  env.steps.syncs = false;
  make_dirs(env.temp);
  struct Case {
    const char* name;
    std::string source;  // where the item was moved in from
    std::string edited;  // what the manifest names since; empty: unedited
  };
  const Case cases[] = {
      {"a home item named in the temporary folder", home + "/a/item", env.temp + "/a/item"},
      {"a home item named in /tmp", home + "/b/item", tmp / "elsewhere/item"},
      {"a temporary item named in the home", env.temp + "/c/item", home + "/c/item"},
      {"a home item, unedited", home + "/d/item", ""},
      {"a temporary item, unedited", env.temp + "/e/item", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.source, "mine");
    auto moved = move_to_trash(env, c.source, "r", "t", 1, 1, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok()) << moved.error().full_text();
    const std::string manifest = pathx::join(pathx::join(trash_dir(home), moved->id), "manifest.json");
    if (!c.edited.empty()) {
      std::string text = read_file(manifest);
      text.replace(text.find(c.source), c.source.size(), c.edited);
      write_file(manifest, text);
    }
    auto restored = restore_entry(env, moved->id);
    if (c.edited.empty()) {
      ASSERT_TRUE(restored.ok()) << restored.error().full_text();
      EXPECT_EQ(read_file(c.source), "mine");
      continue;
    }
    EXPECT_EQ(restored.ok() ? "restored" : restored.error().message(),
              "restore blocked: original path does not match its entry: " + c.edited);
    EXPECT_FALSE(exists(c.edited));
    EXPECT_FALSE(exists(c.source));
    EXPECT_EQ(read_file(payload_of(home, *moved)), "mine");  // still held
  }
}

// A marker of the copy route says `copying`: the source is whole at its
// place and the entry a partial copy that goes. Recovery checks that with
// the identities first: where they disagree, nothing is removed.
TEST(TrashStore, ACopyingMarkerRemovesOnlyACopyOfASourceStillAtItsPlace) {
  struct Case {
    const char* name;
    bool payload_is_source;  // the payload is the source renamed, else a copy of it
    bool source_at_place;    // the source, as recorded, is at its place
    bool other_at_place;     // something else is at the place
    const char* outcome;     // "removed", "held" or "left"
  };
  const Case cases[] = {
      {"a partial copy, the source at its place", false, true, false, "removed"},
      {"the payload is the source, nothing at its place", true, false, false, "held"},
      {"the payload is the source, another folder at its place", true, false, true, "held"},
      {"a copy, the source gone", false, false, false, "left"},
      {"a copy, another folder at its place", false, false, true, "left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHome fresh;
    const std::string& home = fresh.home;
    platform::Environment& env = fresh.env;
    WarningLines& warnings = fresh.warnings;
    const std::string source = home + "/proj/cache";
    build_small(source);
    struct stat st;
    ASSERT_EQ(::lstat(source.c_str(), &st), 0);
    // The entry as a move by copy leaves it when it stops at its copy.
    const std::string id = entry_id(kNow, source);
    const std::string folder = pathx::join(trash_dir(home), id);
    const std::string payload = folder + "/payload/cache";
    make_dirs(folder + "/payload");
    if (c.payload_is_source) {
      ASSERT_EQ(::rename(source.c_str(), payload.c_str()), 0);
    } else {
      build_small(payload);
      if (!c.source_at_place) {
        ASSERT_EQ(::rename(source.c_str(), (home + "/moved").c_str()), 0);
      }
    }
    if (c.other_at_place) build_small(source);
    write_file(folder + "/.in-progress",
               fmt::format(R"({{"id":"{}","original_path":"{}","payload_path":"payload/cache","rule_id":"r",)"
                           R"("title":"t","size_bytes":1,"file_count":1,"deleted_at":{},"expires_at":null,)"
                           R"("phase":"copying","source_dev":{},"source_ino":{}}})",
                           id,
                           source,
                           kNow,
                           st.st_dev,
                           st.st_ino));
    const Snapshot payload_before = snapshot(payload);
    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    const std::string outcome = !exists(folder) ? "removed" : listed->size() == 1 ? "held" : "left";
    EXPECT_EQ(outcome, c.outcome);
    if (outcome != "removed") {
      EXPECT_EQ(snapshot(payload), payload_before);
    }
    if (outcome == "left") {
      EXPECT_EQ(warnings.about("restore area entry left as it is: " + folder +
                               ": source moved away while it was copied: " + source),
                1u);
    }
    if (c.source_at_place || c.other_at_place) {
      EXPECT_TRUE(exists(source + "/a.txt"));
    }
  }
}

// Markers left by a version without phases: the payload decides.
TEST(TrashStore, MarkerWithoutPhase) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  const std::string source = tmp / "home/kept";
  write_file(source, "here");
  // The move never happened: the entry goes, the source stays.
  put_manifest(home, "e1", "");
  ::unlink((trash_dir(home) + "/e1/manifest.json").c_str());
  write_file(trash_dir(home) + "/e1/.in-progress",
             fmt::format(R"({{"id":"e1","original_path":"{}","payload_path":"payload/kept","rule_id":"r","title":"t",)"
                         R"("size_bytes":1,"file_count":1,"deleted_at":3}})",
                         source));
  // The move reached the payload: the manifest is written, the marker goes.
  make_dirs(trash_dir(home) + "/e2/payload");
  write_file(trash_dir(home) + "/e2/payload/gone", "moved");
  write_file(trash_dir(home) + "/e2/.in-progress",
             fmt::format(R"({{"id":"e2","original_path":"{}","payload_path":"payload/gone","rule_id":"r","title":"t",)"
                         R"("size_bytes":1,"file_count":1,"deleted_at":4}})",
                         tmp.path() + "/home/gone"));
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "e2");
  EXPECT_EQ(names_in(trash_dir(home) + "/e2"), (std::vector<std::string>{"manifest.json", "payload"}));
  EXPECT_EQ(read_file(source), "here");
}

// Links put into the restore area lead nowhere: an entry folder or a
// tombstone that is a link to an outside folder never makes us act there.
TEST(TrashStore, LinksInTheRestoreAreaAreNotFollowed) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  const std::string outside = tmp / "outside";
  write_file(pathx::join(outside, "payload/x"), "theirs");
  write_file(pathx::join(outside, "manifest.json"),
             fmt::format(R"({{"id":"x","original_path":"{}","payload_path":"payload/x","rule_id":"r",)"
                         R"("title":"t","size_bytes":1,"file_count":1,"deleted_at":1}})",
                         tmp / "back"));
  write_file(pathx::join(outside, ".in-progress"), "{}");
  make_dirs(trash_dir(home));
  make_symlink(outside, trash_dir(home) + "/x");
  make_symlink(outside, trash_dir(home) + "/.gone-y");
  const Snapshot before = snapshot(outside);
  auto restored = restore_entry(env, "x");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(), "trash entry not found: x");
  auto deleted = delete_entry(env, "x");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message(), "trash entry not found: x");
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_FALSE(exists(tmp / "back"));
  EXPECT_EQ(names_in(trash_dir(home)), std::vector<std::string>{"x"});  // the tombstone link itself went
}

TEST(TrashStore, AcrossFileSystemsTheSourceIsCopiedThenRemoved) {
  TempDir tmp;
  ShmDir shm;
  ORLO_REQUIRE_SHM();
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.temp = shm.path();  // the source lies in the temporary folder, on another file system
  const std::string source = shm / "proj/target";
  make_dirs(home);
  build_tricky(source);
  const Snapshot want = snapshot(source);
  auto moved = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_TRUE(moved.ok()) << moved.error().full_text();
  EXPECT_FALSE(exists(source));
  EXPECT_EQ(names_in(shm / "proj"), std::vector<std::string>{});
  // Links arrive as links.
  EXPECT_EQ(snapshot(payload_of(home, *moved)), want);
}

// ---- Mount points.

// A bind mount of a folder outside the home, of the same file system (the
// devices agree), inside an item: the item is not moved, nor copied, and no
// removal crosses into it, when it was there before the move or came into
// the held entry since. Needs root and a private mount namespace: each part
// runs in a child, skipped where a bind mount cannot be made.
TEST(TrashMounts, ATreeHoldingABindMountIsNeitherMovedNorRemovedAcrossIt) {
  TempDir tmp;
  const std::string home = tmp / "home";
  auto env = platform::Environment::for_home(home);
  env.clocks = fixed_clocks(kNow);
  env.steps.syncs = false;
  const std::string outside = tmp / "outside";
  build_small(outside);
  const Snapshot outside_before = snapshot(outside);
  const std::string item = home + "/proj/node_modules";
  build_small(item);
  make_dirs(item + "/mnt");

  int status = run_with_bind_mount(outside, item + "/mnt", [&] {
    bool ok = true;
    auto moved = move_to_trash(env, item, "r", "t", 1, 1, RiskLevel::Safe);
    ok &= child_check(!moved.ok() &&
                          moved.error().message() == "cannot move a tree that holds a mount point: " + item + "/mnt",
                      moved.ok() ? "moved" : moved.error().full_text());
    auto copied = fs::moves::copy_tree(env.steps, item, home + "/copy");
    ok &= child_check(!copied.ok() &&
                          copied.error().message() == "cannot copy a tree that holds a mount point: " + item + "/mnt",
                      copied.ok() ? "copied" : copied.error().full_text());
    auto removed = fs::moves::remove_tree(env.steps, item);
    ok &= child_check(!removed.ok() &&
                          removed.error().message() == "refusing to remove across a mount point: " + item + "/mnt",
                      removed.ok() ? "removed" : removed.error().full_text());
    ok &= child_check(snapshot(outside) == outside_before, "the mounted folder changed");
    ok &= child_check(exists(item + "/a.txt") || !removed.ok(), "the item went");
    return ok;
  });
  if (status == 3) ORLO_MISSING_FACILITY("no private mount namespace or bind mount here");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(snapshot(outside), outside_before);

  // Held first, mounted into since: Delete and the expiry leave it whole.
  build_small(item);
  make_dirs(item + "/mnt");
  auto held = move_to_trash(env, item, "r", "t", 1, 1, RiskLevel::Safe);
  ASSERT_TRUE(held.ok()) << held.error().full_text();
  const std::string folder = pathx::join(trash_dir(home), held->id);
  const std::string mnt = folder + "/payload/node_modules/mnt";
  status = run_with_bind_mount(outside, mnt, [&] {
    bool ok = true;
    const std::string refusal = "cannot delete an entry that holds a mount point: " + mnt;
    auto deleted = delete_entry(env, held->id);
    ok &= child_check(!deleted.ok() && deleted.error().message() == refusal,
                      deleted.ok() ? "deleted" : deleted.error().full_text());
    auto later = env;
    later.clocks = fixed_clocks(kNow + 100 * 86400);
    auto expired = analyzer::restore::cleanup_expired_entries(later);
    ok &= child_check(expired.ok() && expired->succeeded.empty() && expired->failed.size() == 1 &&
                          expired->failed[0].second == refusal,
                      "the expiry");
    auto listed = list_entries(env);
    ok &= child_check(listed.ok() && listed->size() == 1, "the entry is no longer listed");
    // The removal itself stops at the mount point, whatever asks for it.
    auto removed = fs::moves::remove_tree(env.steps, folder + "/payload/node_modules");
    ok &= child_check(!removed.ok() && removed.error().message() == "refusing to remove across a mount point: " + mnt,
                      removed.ok() ? "removed" : removed.error().full_text());
    ok &= child_check(snapshot(outside) == outside_before, "the mounted folder changed");
    return ok;
  });
  if (status == 3) ORLO_MISSING_FACILITY("no private mount namespace or bind mount here");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(snapshot(outside), outside_before);
  auto deleted = delete_entry(env, held->id);
  EXPECT_TRUE(deleted.ok()) << deleted.error().full_text();
}

// ---- Batches.

// Each item's result by its index: "" when it succeeded, else its failure.
using Results = std::map<std::size_t, std::string>;

WaveDone recording(Results& out) {
  return [&out](std::size_t i, Result<TrashEntry> r) { out[i] = r.ok() ? "" : r.error().message(); };
}

// A fresh home holding three files in two folders, each holding its own path.
struct ThreeSources {
  TempDir tmp;
  std::string home = tmp / "home";
  platform::Environment env = platform::Environment::for_home(home);
  std::vector<std::string> sources = {home + "/p/a", home + "/p/b", home + "/q/c"};
  ThreeSources() {
    for (const auto& s : sources) write_file(s, s);
  }
};

// The middle item of a wave fails, when it begins or at its rename; the
// others are moved or restored all the same, and each result is its own.
TEST(TrashWaves, AFailingItemLeavesTheOthersOfItsWaveGoingOn) {
  struct Case {
    const char* name;
    bool restore;
    bool late;            // fails at its rename, once the wave ends (else when it begins)
    const char* failure;  // the middle item's message begins so ("" = any)
  };
  const Case cases[] = {{"move, source gone before it begins", false, false, "source path does not exist: "},
                        {"move, source gone before its rename", false, true, ""},
                        {"restore, unknown entry", true, false, "trash entry not found: "},
                        {"restore, target taken before its rename", true, true, "restore target already exists: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeSources t;
    const std::string& home = t.home;
    auto& env = t.env;
    const std::vector<std::string>& sources = t.sources;
    std::vector<std::string> ids;
    if (c.restore) {
      for (const auto& s : sources) {
        auto moved = move_to_trash(env, s, "rule", "Title", 1, 1, RiskLevel::Safe);
        ASSERT_TRUE(moved.ok());
        ids.push_back(moved->id);
      }
      if (!c.late) ids[1] = "missing";
    } else if (!c.late) {
      ASSERT_EQ(::unlink(sources[1].c_str()), 0);
    }
    if (c.late) {
      env.steps.hook = [&](fs::steps::Op op, std::string_view a, std::string_view b) {
        if (op != fs::steps::Op::Rename) return;
        if (!c.restore && a == sources[1]) ::unlink(sources[1].c_str());
        if (c.restore && b == sources[1]) write_file(sources[1], "someone else's");
      };
    }
    AuditLog audit;
    env.audit = audit.sink();
    std::vector<std::optional<Result<TrashEntry>>> results(3);
    const auto done = [&](std::size_t i, Result<TrashEntry> r) { results[i] = std::move(r); };
    {
      std::optional<MoveBatch> moves;
      std::optional<RestoreBatch> restores;
      if (c.restore) {
        restores.emplace(env, done);
      } else {
        moves.emplace(env, done);
      }
      for (std::size_t i = 0; i < 3; ++i) {
        auto begun = c.restore ? restores->begin(i, ids[i])
                               : moves->begin(i, MoveItem{sources[i], "rule", "Title", std::nullopt, RiskLevel::Safe});
        if (!begun.ok()) results[i] = begun.error();
      }
      EXPECT_TRUE(c.late ? !results[1] : results[1] && !results[1]->ok());  // a failure at the begin is answered there
      if (c.restore) {
        restores->end_wave();
      } else {
        moves->end_wave();
      }
    }
    env.steps.hook = nullptr;
    env.audit = nullptr;
    for (const std::size_t i : {0u, 2u}) {
      ASSERT_TRUE(results[i] && results[i]->ok()) << i << ": " << results[i]->error().full_text();
      EXPECT_EQ((*results[i])->original_path, sources[i]);
      EXPECT_EQ(exists(sources[i]), c.restore);
    }
    ASSERT_TRUE(results[1] && !results[1]->ok());
    EXPECT_EQ(results[1]->error().message().rfind(c.failure, 0), 0u) << results[1]->error().full_text();
    EXPECT_EQ(audit.events.size(), 2u);
    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), c.restore ? 1u : 2u);
    EXPECT_EQ(leftovers(home, *listed, sources[1]), "");
    if (c.restore) {
      EXPECT_EQ(listed->front().original_path, sources[1]);
    }
  }
}

// One item's changes cannot be made durable at one barrier of a wave of
// many (its fsyncs fail, as on a failing disk or once its folder was
// swapped): that item fails, with the failure of its own path, and every
// other item of its wave goes on. A batch of moves and one of restores,
// failed in turn at each barrier that holds a change of that item's own.
TEST(TrashWaves, ABarrierThatFailsForOneItemFailsThatItemOnly) {
  constexpr std::size_t kItems = 100;
  constexpr std::size_t kVictim = 37;
  for (const bool restore : {false, true}) {
    std::vector<int> todo = {0};  // 0: a run without a fault, which finds the others
    for (std::size_t t = 0; t < todo.size(); ++t) {
      const int at = todo[t];
      SCOPED_TRACE(fmt::format("{}, barrier {}", restore ? "restores" : "moves", at));
      TempDir tmp;
      const std::string home = tmp / "home";
      auto env = platform::Environment::for_home(home);
      env.clocks.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
      env.steps.syncs = false;  // the fault needs none
      std::vector<std::string> sources, ids;
      for (std::size_t i = 0; i < kItems; ++i) {
        sources.push_back(fmt::format("{}/p{}/node_modules", home, i));
        build_small(sources.back());
        ids.push_back(entry_id(kNow, sources.back()));
      }
      const Snapshot want = snapshot(sources[kVictim]);
      if (restore) {
        Results moved;
        MoveBatch batch(env, recording(moved));
        for (std::size_t i = 0; i < kItems; ++i) {
          ASSERT_TRUE(batch.begin(i, MoveItem{sources[i], "r", "t", std::nullopt, RiskLevel::Safe}).ok());
        }
      }
      const std::string project = pathx::join(home, fmt::format("p{}", kVictim));
      const std::string folder = pathx::join(trash_dir(home), ids[kVictim]);
      const auto victims = [&](std::string_view p) {
        return pathx::starts_with(p, project) || pathx::starts_with(p, folder);
      };
      int seen = 0;
      bool fired = false;
      env.steps.hook = [&](fs::steps::Op op, std::string_view, std::string_view listed) {
        if (op != fs::steps::Op::SyncEach) return;
        ++seen;
        if (at != 0) return;
        for (std::size_t from = 0; from < listed.size();) {
          const std::size_t end = std::min(listed.find('\n', from), listed.size());
          if (victims(listed.substr(from, end - from))) {
            todo.push_back(seen);
            break;
          }
          from = end + 1;
        }
      };
      env.steps.sync_fault = [&](std::string_view p) {
        if (seen != at || !victims(p)) return 0;
        fired = true;
        return EIO;
      };
      Results results;
      {
        std::optional<MoveBatch> moves;
        std::optional<RestoreBatch> restores;
        if (restore) {
          restores.emplace(env, recording(results));
        } else {
          moves.emplace(env, recording(results));
        }
        for (std::size_t i = 0; i < kItems; ++i) {
          auto begun = restore ? restores->begin(i, ids[i])
                               : moves->begin(i, MoveItem{sources[i], "r", "t", std::nullopt, RiskLevel::Safe});
          ASSERT_TRUE(begun.ok()) << begun.error().full_text();
        }
      }
      env.steps = {};
      EXPECT_EQ(fired, at != 0);
      for (std::size_t i = 0; i < kItems; ++i) {
        ASSERT_TRUE(results.contains(i)) << i;
        if (i == kVictim && fired) {
          const std::string& m = results[i];
          EXPECT_TRUE(m.rfind("sync of ", 0) == 0 && victims(std::string_view(m).substr(8))) << m;
        } else {
          EXPECT_EQ(results[i], "") << i;
        }
      }
      // Each item whole in one place: the victim at either, the others where they went.
      auto listed = list_entries(env);
      ASSERT_TRUE(listed.ok()) << listed.error().full_text();
      std::size_t victim_held = 0;
      for (const TrashEntry& e : *listed) victim_held += e.original_path == sources[kVictim];
      EXPECT_EQ(listed->size(), (restore ? 0 : kItems - 1) + victim_held);
      EXPECT_EQ(exists(sources[kVictim]), victim_held == 0);
      if (victim_held == 0) {
        EXPECT_EQ(snapshot(sources[kVictim]), want);
      }
      for (std::size_t i = 0; i < kItems; ++i) {
        if (i != kVictim) {
          EXPECT_EQ(exists(sources[i]), restore) << i;
        }
      }
    }
    EXPECT_GE(todo.size(), restore ? 3u : 5u);
  }
}

// A stop asked for once the first move of a wave is told: it is made and
// held, the later ones never begin (their entry folders gone, their sources
// in place), and each move is told before the next one's rename.
TEST(TrashWaves, AStopBetweenTwoMovesLeavesTheRestWhereTheyAre) {
  ThreeSources t;
  const std::string& home = t.home;
  auto& env = t.env;
  const std::vector<std::string>& sources = t.sources;
  std::vector<std::string> log;
  env.steps.hook = [&](fs::steps::Op op, std::string_view a, std::string_view) {
    if (op == fs::steps::Op::Rename && std::find(sources.begin(), sources.end(), a) != sources.end()) {
      log.push_back("rename " + std::string(a));
    }
  };
  std::vector<std::optional<Result<TrashEntry>>> results(3);
  bool stopping = false;
  MoveWatch watch{[&](std::size_t i, const Result<void>& r) {
                    log.push_back(fmt::format("moved {} {}", i, r.ok() ? "ok" : r.error().message()));
                    stopping = true;
                  },
                  [&](std::size_t) { return stopping; }};
  {
    MoveBatch batch(
        env, [&](std::size_t i, Result<TrashEntry> r) { results[i] = std::move(r); }, watch);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(batch.begin(i, MoveItem{sources[i], "rule", "Title", std::nullopt, RiskLevel::Safe}).ok());
    }
  }
  env.steps.hook = nullptr;
  EXPECT_EQ(log,
            (std::vector<std::string>{"rename " + sources[0],
                                      "moved 0 ok",
                                      "moved 1 move stopped before it began: " + sources[1],
                                      "moved 2 move stopped before it began: " + sources[2]}));
  ASSERT_TRUE(results[0] && results[0]->ok());
  for (const std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(results[i] && !results[i]->ok());
    EXPECT_EQ(results[i]->error().message(), "move stopped before it began: " + sources[i]);
    EXPECT_EQ(read_file(sources[i]), sources[i]);
  }
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().original_path, sources[0]);
  EXPECT_EQ(leftovers(home, *listed, sources[1]), "");
  EXPECT_EQ(leftovers(home, *listed, sources[2]), "");
}

// Where a sync of the file system is no barrier every item goes as the single
// operation takes it, with a sync of each file and folder it changed, when
// it begins; where it is one the items wait for one sync per step.
TEST(TrashWaves, WhereASyncOfTheFileSystemIsNoBarrierEachItemGoesWholeWhenItBegins) {
  for (const bool barrier : {false, true}) {
    SCOPED_TRACE(barrier ? "a barrier" : "no barrier");
    ThreeSources t;
    auto& env = t.env;
    env.steps.fs_barrier = barrier;
    const std::vector<std::string>& sources = t.sources;
    std::size_t fs_syncs = 0;
    env.steps.hook = [&](fs::steps::Op op, std::string_view, std::string_view) {
      fs_syncs += op == fs::steps::Op::SyncEach;
    };
    std::vector<bool> heard(3);
    std::vector<std::optional<Result<TrashEntry>>> results(3);
    {
      MoveBatch batch(
          env,
          [&](std::size_t i, Result<TrashEntry> r) { results[i] = std::move(r); },
          MoveWatch{[&](std::size_t i, const Result<void>&) { heard[i] = true; }, {}});
      for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(batch.begin(i, MoveItem{sources[i], "rule", "Title", std::nullopt, RiskLevel::Safe}).ok());
        EXPECT_EQ(heard[i], !barrier) << i;  // moved inside begin
      }
    }
    std::vector<std::string> ids;
    for (const auto& r : results) {
      ASSERT_TRUE(r && r->ok());
      ids.push_back((*r)->id);
    }
    EXPECT_EQ(fs_syncs, barrier ? 5u : 0u);
    {
      RestoreBatch batch(env, [&](std::size_t i, Result<TrashEntry> r) { results[i] = std::move(r); });
      for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(batch.begin(i, ids[i]).ok());
    }
    env.steps.hook = nullptr;
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(results[i] && results[i]->ok());
      EXPECT_EQ(read_file(sources[i]), sources[i]);
    }
    EXPECT_EQ(fs_syncs, barrier ? 5u + 4u : 0u);
    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
  }
}

// A wave's barrier syncs each file and folder its step changed, not the
// whole file system: every change announced before a barrier (a folder
// made, a rename, a record staged, placed or removed, a mode set) is covered
// by the next one's list, and nothing of the restore area waits for a sync
// of what other programs write. Changes after the last barrier only remove
// tombstones, which recovery finishes anyway.
TEST(TrashWaves, EachBarrierSyncsEveryFileAndFolderItsStepChanged) {
  ThreeSources t;
  auto& env = t.env;
  env.steps.fs_barrier = true;
  std::vector<std::string> sources = t.sources;
  const std::string locked = t.home + "/r/locked";  // its rename needs its mode lifted and set again
  write_file(locked + "/f", "f");
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  sources.push_back(locked);

  struct Barrier {
    std::vector<std::string> listed;
    // What each change since the barrier before needs synced: (path, "") or
    // (folder, the name a file is staged for).
    std::vector<std::pair<std::string, std::string>> before;
  };
  std::vector<Barrier> barriers(1);
  env.steps.hook = [&](fs::steps::Op op, std::string_view a, std::string_view b) {
    using fs::steps::Op;
    const auto parent = [](std::string_view p) { return std::string(*pathx::parent(p)); };
    auto& need = barriers.back().before;
    switch (op) {
      case Op::SyncEach: {
        for (std::size_t at = 0, end; (end = b.find('\n', at)) != std::string_view::npos; at = end + 1) {
          barriers.back().listed.emplace_back(b.substr(at, end - at));
        }
        barriers.emplace_back();
        break;
      }
      case Op::MakeDir:
      case Op::RemoveOwn:
        need.emplace_back(parent(a), "");
        break;
      case Op::Renamed:  // a change to what moved is now one to its new path
        for (auto& n : need) {
          if (pathx::starts_with(n.first, a)) n.first = std::string(b) + n.first.substr(a.size());
        }
        need.emplace_back(parent(a), "");
        need.emplace_back(parent(b), "");
        break;
      case Op::SyncDir:  // synced as it was made
        std::erase_if(need, [&](const auto& n) { return n.first == a && n.second.empty(); });
        break;
      case Op::PlaceOwn:
        need.emplace_back(parent(b), "");
        break;
      case Op::StageOwn:  // the staged file itself, under a temporary name beside `a`
        need.emplace_back(parent(a), std::string(*pathx::file_name(a)));
        break;
      case Op::SetMode:
        need.emplace_back(std::string(a), "");
        break;
      default:
        break;
    }
  };
  const auto uncovered = [&](const char* what) {
    std::string out;
    ASSERT_GE(barriers.size(), 2u) << what;
    for (std::size_t k = 0; k + 1 < barriers.size(); ++k) {
      const auto& listed = barriers[k].listed;
      for (const auto& [folder, staged] : barriers[k].before) {
        const bool covered =
            std::any_of(listed.begin(), listed.end(), [&listed_folder = folder, &name = staged](const std::string& l) {
              if (name.empty()) return l == listed_folder;
              return *pathx::parent(l) == listed_folder && fs::is_replace_temp_name(*pathx::file_name(l), name);
            });
        if (!covered) out += fmt::format("{}: barrier {} misses {} {}; ", what, k, folder, staged);
      }
    }
    EXPECT_EQ(out, "");
  };

  std::vector<std::string> ids;
  {
    MoveBatch batch(env, [&](std::size_t, Result<TrashEntry> r) {
      ASSERT_TRUE(r.ok()) << r.error().full_text();
      ids.push_back(r->id);
    });
    for (std::size_t i = 0; i < sources.size(); ++i) {
      ASSERT_TRUE(batch.begin(i, MoveItem{sources[i], "rule", "Title", std::nullopt, RiskLevel::Safe}).ok());
    }
  }
  EXPECT_EQ(barriers.size(), 6u);  // five barriers, then what follows the last
  uncovered("move");
  barriers.assign(1, {});
  {
    RestoreBatch batch(env, [&](std::size_t, Result<TrashEntry> r) { ASSERT_TRUE(r.ok()) << r.error().full_text(); });
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(batch.begin(i, ids[i]).ok());
  }
  EXPECT_EQ(barriers.size(), 5u);
  uncovered("restore");
  env.steps.hook = nullptr;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(sources[i]), sources[i]);
  EXPECT_EQ(read_file(locked + "/f"), "f");
  struct stat st {};
  ASSERT_EQ(::lstat(locked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ::chmod(locked.c_str(), 0755);
}

// More items than one wave holds, and items at or below one in flight: each
// waits for the wave that holds the other, so the results are those of one
// item after the other.
TEST(TrashWaves, ManyItemsAndNestedPlacesGoInTurn) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const auto env = platform::Environment::for_home(home);
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < kWaveSize + 6; ++i) sources.push_back(fmt::format("{}/p{}/f{}", home, i % 7, i));
  for (const auto& s : sources) write_file(s, s);
  write_file(home + "/nest/in/f", "nested");
  sources.push_back(home + "/nest/in/f");
  sources.push_back(home + "/nest");     // above the one before
  sources.push_back(home + "/nest/in");  // went with the one before
  std::vector<std::optional<Result<TrashEntry>>> results(sources.size());
  {
    MoveBatch batch(env, [&](std::size_t i, Result<TrashEntry> r) { results[i] = std::move(r); });
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (auto begun = batch.begin(i, MoveItem{sources[i], "rule", "Title", std::nullopt, RiskLevel::Safe}); !begun) {
        results[i] = begun.error();
      }
    }
  }
  for (std::size_t i = 0; i + 1 < sources.size(); ++i) {
    ASSERT_TRUE(results[i]);
    EXPECT_TRUE(results[i]->ok()) << sources[i] << ": " << results[i]->error().full_text();
  }
  ASSERT_TRUE(results.back());
  EXPECT_EQ(results.back()->error().message(), "source path does not exist: " + home + "/nest/in");
  auto listed = list_entries(env);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), sources.size() - 1);

  // "nest" before "nest/in/f", whose folders it brings back.
  std::sort(
      listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.original_path < b.original_path; });
  std::vector<std::string> ids;
  for (const auto& e : *listed) ids.push_back(e.id);
  std::vector<std::optional<Result<TrashEntry>>> back(ids.size());
  {
    RestoreBatch batch(env, [&](std::size_t i, Result<TrashEntry> r) { back[i] = std::move(r); });
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (auto begun = batch.begin(i, ids[i]); !begun) back[i] = begun.error();
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(back[i]);
    EXPECT_TRUE(back[i]->ok()) << ids[i] << ": " << back[i]->error().full_text();
  }
  for (std::size_t i = 0; i + 3 < sources.size(); ++i) EXPECT_EQ(read_file(sources[i]), sources[i]);
  EXPECT_EQ(read_file(home + "/nest/in/f"), "nested");
  listed = list_entries(env);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

// A tool goes on writing into a folder while it is copied to another file
// system: afterwards every file it made is in exactly one place.
TEST(TrashCopyRoute, FilesWrittenDuringTheMoveAreNeverLost) {
  PrivateTmpfs fs;  // first, while this process has one thread
  ORLO_REQUIRE_TMPFS(fs);
  TempDir tmp;
  int moved_count = 0, refused_count = 0;
  for (const bool home_on_tmpfs : {false, true}) {
    for (int run = 0; run < 12; ++run) {
      SCOPED_TRACE(fmt::format("home on tmpfs: {}, run {}", home_on_tmpfs, run));
      const std::string home = home_on_tmpfs ? fs / fmt::format("home{}", run) : tmp / fmt::format("home{}", run);
      const std::string source =
          home_on_tmpfs ? tmp / fmt::format("src{}/cache", run) : fs / fmt::format("src{}/cache", run);
      auto env = platform::Environment::for_home(home);
      env.steps.syncs = false;  // no crash here: only the race matters
      make_dirs(home);
      for (int i = 0; i < 300; ++i)
        write_file(pathx::join(source, fmt::format("seed/{}/f{}", i % 10, i)), std::string(512, 'x'));
      std::atomic<bool> stop{false};
      std::atomic<int> made{0};
      std::vector<std::string> created;
      std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
          const std::string name = fmt::format("w{}", i);
          const int fd = ::open(pathx::join(source, name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) continue;  // the folder is away meanwhile
          ::close(fd);
          created.push_back(name);
          made.fetch_add(1);
        }
      });
      while (made.load() == 0) std::this_thread::yield();
      auto moved = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
      stop = true;
      writer.join();
      auto listed = list_entries(env);
      ASSERT_TRUE(listed.ok()) << listed.error().full_text();
      std::string payload;
      if (moved.ok()) {
        ++moved_count;
        ASSERT_EQ(listed->size(), 1u);
        // What was written after the compare is back at the source, as new files there.
        EXPECT_EQ(leftovers(home, *listed, source), "");
        payload = payload_of(home, listed->front());
      } else {
        ++refused_count;
        EXPECT_EQ(moved.error().message(), "source changed while it was being moved: " + source);
        EXPECT_EQ(leftovers(home, *listed, source), "");
        EXPECT_TRUE(listed->empty());
      }
      for (const auto& name : created) {
        const int copies =
            int(exists(pathx::join(source, name))) + int(!payload.empty() && exists(pathx::join(payload, name)));
        ASSERT_EQ(copies, 1) << name << " of " << created.size();
      }
    }
  }
  RecordProperty("moved", moved_count);
  RecordProperty("refused", refused_count);
}

// Fills the file system of `file` with that one file until nothing is left,
// then gives `left` bytes of it back.
void fill_leaving(const std::string& file, off_t left) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(64 * 1024, 'f');
  off_t size = 0;
  ssize_t n = 0;
  while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) size += n;
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::ftruncate(fd, size - left), 0);
  ::close(fd);
}

// A disk with one page left: the marker takes it and the manifest finds none
// once the item is renamed into the payload. The move fails, so the item must
// be back at its place, not held out of every listing until space comes back.
TEST(TrashFullDisk, AMoveThatCannotRecordItsEntryPutsTheItemBack) {
  PrivateTmpfs fs("1m");  // while this process has one thread
  ORLO_REQUIRE_TMPFS(fs);
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "a read-only folder" : "a folder");
    const std::string home = fs / (locked ? "home-locked" : "home");
    auto env = platform::Environment::for_home(home);
    env.steps.syncs = false;
    const std::string source = pathx::join(home, "proj/cache");
    if (locked) {
      build_tricky(source);
    } else {
      build_small(source);
    }
    const Snapshot want = snapshot(source);
    const std::string filler = fs / "filler";
    fill_leaving(filler, 4096);
    auto moved = move_to_trash(env, source, "r", "t", 1, 1, RiskLevel::Safe);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(), "No space left on device (os error 28)");
    EXPECT_EQ(snapshot(source), want);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    // With space again nothing turns up: no entry was left to finish.
    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(leftovers(home, *listed, source), "");
    EXPECT_EQ(snapshot(source), want);
  }
}

// ---- A folder on the way swapped for a link out of the home.

// Calls `swap` once, at the first step `op` announces (none: at once).
fs::steps::Hook swapping_at(std::optional<Op> op, std::function<void()> swap) {
  auto done = std::make_shared<bool>(false);
  return [op, swap = std::move(swap), done](Op at, std::string_view, std::string_view) {
    if (*done || !op || at != *op) return;
    *done = true;
    swap();
  };
}

TEST(TrashSwaps, AProjectSwappedForALinkBeforeItsMoveSendsNothingOutsideTheHome) {
  struct Case {
    const char* name;
    std::optional<Op> at;  // none: the single operation, swapped before it begins
    bool all_refused;
    bool across = false;  // the projects on another file system: the copy route
  };
  const Case cases[] = {
      {"before the wave's markers are in place", Op::PlaceOwn, true},
      {"once the wave's renames begin", Op::Rename, false},
      {"before a single move", std::nullopt, true},
      {"across file systems, while the first item is copied", Op::CreateFile, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShmDir shm;
    if (c.across && shm.path().empty()) continue;  // the copy route's own suites require it
    SwapScene scene(6, true, c.across ? shm.path() : "");
    const auto swap_all = [&] {
      for (std::size_t i = 0; i < scene.count; ++i) ASSERT_TRUE(scene.swap(i));
    };
    Results results;
    if (c.at) {
      scene.env.steps.hook = swapping_at(c.at, swap_all);
      MoveBatch batch(scene.env, recording(results));
      for (std::size_t i = 0; i < scene.count; ++i) {
        // An item across file systems is carried whole as it begins.
        auto begun = batch.begin(i, MoveItem{scene.item(i), "r", "t", std::pair{1, 1}, RiskLevel::Safe});
        if (!begun.ok()) results[i] = begun.error().message();
      }
    } else {
      swap_all();
      for (std::size_t i = 0; i < scene.count; ++i) {
        auto moved = move_to_trash(scene.env, scene.item(i), "r", "t", 1, 1, RiskLevel::Safe);
        results[i] = moved.ok() ? "" : moved.error().message();
      }
    }
    EXPECT_EQ(scene.outside_untouched(), "");
    std::size_t refused = 0;
    for (std::size_t i = 0; i < scene.count; ++i) {
      const std::string stashed = pathx::join(pathx::join(scene.stash, SwapScene::name(i)), SwapScene::rel(i));
      if (results[i].empty()) {
        EXPECT_FALSE(exists(stashed)) << i;  // the project's own item went, from where it was
        continue;
      }
      ++refused;
      EXPECT_EQ(results[i], "reclaim blocked: unsafe path " + scene.item(i));
      EXPECT_TRUE(exists(pathx::join(stashed, "a.txt"))) << i;
    }
    EXPECT_EQ(refused == scene.count, c.all_refused) << refused;
    EXPECT_GT(refused, 0u);
    auto listed = list_entries(scene.env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_EQ(listed->size() + refused, scene.count);
    EXPECT_EQ(names_in(trash_dir(scene.home)).size(), listed->size());  // no entry folder left over
  }
}

// One project swapped for a link as the barrier after a wave's renames
// begins: the sync of its folder fails, and only its own item fails with it
// (held, since its way back now leaves the home); the others of the wave,
// their folders synced all the same, are moved.
TEST(TrashSwaps, AProjectSwappedAtABarrierFailsOnlyItsOwnItem) {
  constexpr std::size_t kVictim = 37;  // its node_modules lies right in the project
  SwapScene scene(100);
  scene.env.steps.syncs = true;  // the barrier's syncs are the subject
  const std::string listed_line = scene.project(kVictim) + "\n";
  bool swapped = false;
  scene.env.steps.hook = [&](Op op, std::string_view, std::string_view b) {
    if (swapped || op != Op::SyncEach || b.find(listed_line) == std::string_view::npos) return;
    swapped = scene.swap(kVictim);
  };
  Results results;
  {
    MoveBatch batch(scene.env, recording(results));
    for (std::size_t i = 0; i < scene.count; ++i) {
      ASSERT_TRUE(batch.begin(i, MoveItem{scene.item(i), "r", "t", std::pair{1, 1}, RiskLevel::Safe}).ok());
    }
  }
  scene.env.steps.hook = nullptr;
  ASSERT_TRUE(swapped);
  EXPECT_EQ(scene.outside_untouched(), "");
  for (std::size_t i = 0; i < scene.count; ++i) {
    EXPECT_EQ(results[i], i == kVictim ? "sync of " + scene.project(kVictim) : "") << i;
  }
  auto listed = list_entries(scene.env);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  EXPECT_EQ(listed->size(), scene.count);
  const std::string stashed = pathx::join(pathx::join(scene.stash, SwapScene::name(kVictim)), SwapScene::rel(kVictim));
  EXPECT_FALSE(exists(stashed));
}

TEST(TrashSwaps, AProjectSwappedForALinkBeforeItsRestoreWritesNothingOutsideTheHome) {
  struct Case {
    const char* name;
    std::optional<Op> at;  // none: swapped before the restores begin
    bool batch;
    bool all_refused;
  };
  const Case cases[] = {
      {"before a single restore", std::nullopt, false, true},
      {"before the batch begins", std::nullopt, true, true},
      {"once the wave's renames begin", Op::Rename, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwapScene scene(6, false);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < scene.count; ++i) {
      auto moved = move_to_trash(scene.env, scene.item(i), "r", "t", 1, 1, RiskLevel::Safe);
      ASSERT_TRUE(moved.ok()) << moved.error().full_text();
      ids.push_back(moved->id);
      // A deeper item's folder is gone too: the restore would make it again.
      if (SwapScene::rel(i) != "node_modules") {
        ASSERT_EQ(::rmdir(pathx::join(scene.project(i), "sub").c_str()), 0);
      }
    }
    const auto swap_all = [&] {
      for (std::size_t i = 0; i < scene.count; ++i) ASSERT_TRUE(scene.swap(i));
    };
    Results results;
    if (c.at) {
      scene.env.steps.hook = swapping_at(c.at, swap_all);
    } else {
      swap_all();
    }
    if (c.batch) {
      RestoreBatch batch(scene.env, recording(results));
      for (std::size_t i = 0; i < scene.count; ++i) {
        if (auto begun = batch.begin(i, ids[i]); !begun.ok()) results[i] = begun.error().message();
      }
    } else {
      for (std::size_t i = 0; i < scene.count; ++i) {
        auto restored = restore_entry(scene.env, ids[i]);
        results[i] = restored.ok() ? "" : restored.error().message();
      }
    }
    EXPECT_EQ(scene.outside_untouched(), "");
    std::size_t refused = 0;
    for (std::size_t i = 0; i < scene.count; ++i) {
      if (results[i].empty()) continue;
      ++refused;
      EXPECT_EQ(results[i], "restore blocked: unsafe path " + scene.item(i));
    }
    EXPECT_EQ(refused == scene.count, c.all_refused) << refused;
    auto listed = list_entries(scene.env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_EQ(listed->size(), refused);  // each refused entry still held, whole
    for (const TrashEntry& e : *listed) {
      EXPECT_TRUE(exists(pathx::join(pathx::join(pathx::join(trash_dir(scene.home), e.id), e.payload_path), "a.txt")));
    }
  }
}

}  // namespace
}  // namespace orlo::trash
