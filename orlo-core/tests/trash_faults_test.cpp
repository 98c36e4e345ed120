#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fs_steps.h"
#include "scan/trash.h"
#include "support.h"
#include "trash_support.h"
#include "util/moves.h"
#include "util/pathx.h"

namespace orlo::scan::trash {
namespace {

using platform::steps::Op;
using namespace orlo::testing;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ---- Stopping a child at step k.

int kill_at = -1;
int steps_seen = 0;

void kill_hook(Op, std::string_view, std::string_view) {
  if (steps_seen++ == kill_at) ::raise(SIGKILL);
}

// Runs `body` in a child that is killed right before its step k. True when
// the child was killed, false when it finished first (k is past the last step).
bool killed_at(int k, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    kill_at = k;
    steps_seen = 0;
    platform::steps::set_syncs(false);
    platform::steps::set_hook(kill_hook);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

constexpr int kMaxSteps = 400;

// The kill tables run without syncs in the parent too (see sync_fd).
struct NoSyncs {
  NoSyncs() { platform::steps::set_syncs(false); }
  ~NoSyncs() { platform::steps::set_syncs(true); }
};

// Where the item must be after a recovery: whole at the source and not held,
// or whole in one held entry and gone from the source.
std::string one_place(const std::string& home, const std::string& source, const Snapshot& want) {
  auto listed = list_entries(home);
  if (!listed.ok()) return "listing failed: " + listed.error().full_text();
  std::string out = leftovers(home, *listed, source);
  const bool at_source = snapshot(source) == want;
  if (listed->empty()) {
    if (!at_source) out += "item is not whole at the source and no entry holds it; ";
  } else if (listed->size() == 1) {
    if (exists(source)) out += "item is both held and at the source; ";
    if (snapshot(payload_of(home, listed->front())) != want) out += "held payload is not whole; ";
  } else {
    out += "more than one entry; ";
  }
  return out;
}

struct Route {
  const char* name;
  bool across;  // source on another file system than the home
};
const Route kRoutes[] = {{"rename", false}, {"copy", true}};

// One fixture: a home on /tmp, the item either in it or on /dev/shm.
//
// The kill tables (`fast`) swap the two: the home on /dev/shm, the item in it
// or on /tmp. A SIGKILL leaves the page cache as it was, so what the tables
// see does not depend on the medium, and a synced write on tmpfs costs
// nothing; the sync order itself is the durability test's subject.
struct Scene {
  TempDir tmp;
  ShmDir shm;
  std::string home, source;
  Snapshot want;
  explicit Scene(bool across, bool fast = false) {
    if (fast && !shm.path().empty()) {
      home = shm / "home";
      make_dirs(home);
      source = across ? tmp / "proj/cache" : shm / "home/proj/cache";
      build_small(source);
      want = snapshot(source);
      return;
    }
    home = tmp / "home";
    make_dirs(home);
    source = across ? (shm.path().empty() ? std::string() : shm / "proj/cache") : tmp / "home/proj/cache";
    if (source.empty()) return;
    build_small(source);
    want = snapshot(source);
  }
  bool usable() const { return !source.empty(); }
};

void do_move(const Scene& s) {
  (void)move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
}

bool shm_available() { return !ShmDir().path().empty(); }

TEST(TrashFaults, MoveKilledAtEveryStepLeavesTheItemWholeInOnePlace) {
  NoSyncs no_syncs;
  for (const Route& r : kRoutes) {
    if (r.across && !shm_available()) continue;
    int k = 0;
    for (; k < kMaxSteps; ++k) {
      Scene s(r.across, true);
      const bool killed = killed_at(k, [&] { do_move(s); });
      EXPECT_EQ(one_place(s.home, s.source, s.want), "") << r.name << " route, killed at step " << k;
      if (!killed) break;
    }
    EXPECT_GT(k, 5) << r.name;
    EXPECT_LT(k, kMaxSteps) << r.name;
  }
}

TEST(TrashFaults, RestoreKilledAtEveryStepLeavesTheItemWholeInOnePlace) {
  NoSyncs no_syncs;
  for (const Route& r : kRoutes) {
    if (r.across && !shm_available()) continue;
    int k = 0;
    for (; k < kMaxSteps; ++k) {
      Scene s(r.across, true);
      auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ASSERT_TRUE(moved.ok()) << moved.error().full_text();
      const bool killed = killed_at(k, [&] { (void)restore_entry(s.home, moved->id); });
      EXPECT_EQ(one_place(s.home, s.source, s.want), "") << r.name << " route, killed at step " << k;
      if (!killed) {
        EXPECT_EQ(snapshot(s.source), s.want);
        break;
      }
    }
    EXPECT_GT(k, 3) << r.name;
  }
}

TEST(TrashFaults, DeleteKilledAtEveryStepLeavesTheEntryWholeOrGone) {
  NoSyncs no_syncs;
  int k = 0;
  for (; k < kMaxSteps; ++k) {
    Scene s(false, true);
    auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    const bool killed = killed_at(k, [&] { (void)delete_entry(s.home, moved->id); });
    auto listed = list_entries(s.home);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "") << "killed at step " << k;
    EXPECT_FALSE(exists(s.source));
    if (!listed->empty()) {
      EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want) << k;
    }
    if (!killed) {
      EXPECT_TRUE(listed->empty());
      break;
    }
  }
  EXPECT_GT(k, 3);
}

std::vector<std::tuple<Op, std::string, std::string>> recorded;
void record_hook(Op op, std::string_view a, std::string_view b) { recorded.emplace_back(op, a, b); }

// The steps of `body` right before and right after each change of a record
// and each rename: every phase an interrupted operation can leave behind
// (the states inside one copy or removal differ only in how much is done).
std::vector<int> phase_points(bool across, const std::function<void(const Scene&)>& body) {
  Scene s(across, true);
  recorded.clear();
  platform::steps::set_hook(record_hook);
  body(s);
  platform::steps::set_hook(nullptr);
  std::vector<int> out;
  for (int k = 0; k < static_cast<int>(recorded.size()); ++k) {
    const Op op = std::get<0>(recorded[static_cast<std::size_t>(k)]);
    if (op == Op::WriteOwn || op == Op::RemoveOwn || op == Op::Rename || op == Op::Renamed) {
      if (out.empty() || out.back() != k) out.push_back(k);
      out.push_back(k + 1);
    }
  }
  out.push_back(static_cast<int>(recorded.size()) + 1);  // runs through
  return out;
}

// A crash at k1, then a crash of the recovery at each of its steps k2, then
// a recovery that runs through.
void recovery_table(bool across, const std::function<void(const Scene&)>& setup,
                    const std::function<void(const Scene&)>& body, const char* what) {
  for (const int k1 : phase_points(across, [&](const Scene& s) { setup(s); body(s); })) {
    for (int k2 = 0; k2 < kMaxSteps; ++k2) {
      Scene s(across, true);
      setup(s);
      const bool killed = killed_at(k1, [&] { body(s); });
      const bool recovery_killed = killed_at(k2, [&] { (void)list_entries(s.home); });
      EXPECT_EQ(one_place(s.home, s.source, s.want), "") << what << " killed at " << k1 << ", recovery at " << k2;
      if (!recovery_killed || !killed) break;
    }
  }
}

TEST(TrashFaults, RecoveryKilledAtEveryStepIsSettledByTheNextOne) {
  NoSyncs no_syncs;
  const auto nothing = [](const Scene&) {};
  for (const Route& r : kRoutes) {
    if (r.across && !shm_available()) continue;
    SCOPED_TRACE(r.name);
    recovery_table(r.across, nothing, do_move, "move");
  }
  if (!shm_available()) return;
  // The restore by copy: the move in is done whole first, in the parent.
  static std::string id;
  const auto move_whole = [](const Scene& s) {
    auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    id = moved->id;
  };
  recovery_table(true, move_whole, [](const Scene& s) { (void)restore_entry(s.home, id); }, "restore");
}

// ---- Interference: someone else acts at one step.

std::function<bool(Op, std::string_view, std::string_view)> interfere;  // true once it has acted
bool interfered = false;

void interfere_hook(Op op, std::string_view a, std::string_view b) {
  if (interfered || !interfere) return;
  interfered = interfere(op, a, b);
}

struct Interference {
  explicit Interference(std::function<bool(Op, std::string_view, std::string_view)> f) {
    interfere = std::move(f);
    interfered = false;
    platform::steps::set_hook(interfere_hook);
  }
  ~Interference() {
    platform::steps::set_hook(nullptr);
    interfere = nullptr;
  }
};

TEST(TrashFaults, InterferenceTable) {
  struct Case {
    const char* name;
    bool across;
    // Acts when the hook sees the step it waits for; true once it acted.
    std::function<bool(const Scene&, Op, std::string_view, std::string_view)> act;
    bool restore;        // the step is in the restore (else in the move)
    const char* failure;  // the operation's message begins so ("" = any error)
  };
  // Just before the rename that places the item: from the payload, or from the temporary copy.
  const auto make_target = [](const Scene& s, Op op, std::string_view a, std::string_view b) {
    if (op != Op::Rename || b != s.source || contains(a, "/payload/") == contains(s.source, "/dev/shm/")) return false;
    write_file(s.source, "someone else's");
    return true;
  };
  const std::vector<Case> cases = {
      {"target created before the restore rename", false, make_target, true, "restore target already exists: "},
      {"target created before the copy is placed", true, make_target, true, "restore target already exists: "},
      {"temporary copy removed before it is placed", true,
       [](const Scene& s, Op op, std::string_view a, std::string_view b) {
         if (op != Op::Rename || b != s.source || !contains(a, ".vantor-restore-")) return false;
         EXPECT_TRUE(moves::remove_tree(std::string(a)).ok());
         return true;
       },
       true, ""},
      {"source replaced during the copy", true,
       [](const Scene& s, Op op, std::string_view, std::string_view) {
         if (op != Op::CreateFile) return false;
         EXPECT_EQ(::rename(s.source.c_str(), (s.source + ".old").c_str()), 0);
         write_file(pathx::join(s.source, "new.txt"), "new");
         return true;
       },
       false, "source path changed while it was being moved: "},
  };
  for (const auto& c : cases) {
    Scene s(c.across);
    if (!s.usable()) continue;
    SCOPED_TRACE(c.name);
    if (!c.restore) {
      Interference in([&](Op op, std::string_view a, std::string_view b) { return c.act(s, op, a, b); });
      auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ASSERT_FALSE(moved.ok());
      EXPECT_TRUE(contains(moved.error().message(), c.failure)) << moved.error().full_text();
      platform::steps::set_hook(nullptr);
      auto listed = list_entries(s.home);
      ASSERT_TRUE(listed.ok());
      EXPECT_TRUE(listed->empty());
      EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
      EXPECT_EQ(snapshot(s.source + ".old"), s.want);  // the original, where its owner put it
      EXPECT_EQ(read_file(pathx::join(s.source, "new.txt")), "new");
      continue;
    }
    auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    {
      Interference in([&](Op op, std::string_view a, std::string_view b) { return c.act(s, op, a, b); });
      auto restored = restore_entry(s.home, moved->id);
      ASSERT_FALSE(restored.ok());
      EXPECT_TRUE(contains(restored.error().message(), c.failure)) << restored.error().full_text();
      EXPECT_TRUE(interfered);
    }
    auto listed = list_entries(s.home);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want);
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
  }
}

// The move stops for good right after the source went aside; then someone acts.
TEST(TrashFaults, InterferenceBeforeRecovery) {
  struct Case {
    const char* name;
    std::function<void(const Scene&, const std::string& aside)> act;
    bool aside_kept_at;  // the aside's content must still be found in the renamed folder
  };
  const std::vector<Case> cases = {
      {"aside deleted", [](const Scene&, const std::string& aside) { EXPECT_TRUE(moves::remove_tree(aside).ok()); },
       false},
      {"source's folder renamed",
       [](const Scene& s, const std::string&) {
         const std::string parent(*pathx::parent(s.source));
         EXPECT_EQ(::rename(parent.c_str(), (parent + ".moved").c_str()), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    Scene s(true);
    if (!s.usable()) GTEST_SKIP() << "/dev/shm is missing or on the same file system as /tmp";
    SCOPED_TRACE(c.name);
    // Find the step right after the rename to the aside, and die there.
    static std::string aside;
    static bool after_aside;
    aside.clear();
    after_aside = false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      platform::steps::set_hook([](Op op, std::string_view, std::string_view b) {
        if (after_aside) ::raise(SIGKILL);
        if (op == Op::Rename && b.find(".vantor-aside-") != std::string_view::npos) after_aside = true;
      });
      do_move(s);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string parent(*pathx::parent(s.source));
    std::string aside_name;
    for (const auto& n : names_in(parent)) {
      if (n.rfind(".vantor-aside-", 0) == 0) aside_name = n;
    }
    ASSERT_FALSE(aside_name.empty());
    c.act(s, pathx::join(parent, aside_name));
    auto listed = list_entries(s.home);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want);
    if (c.aside_kept_at) {
      EXPECT_EQ(snapshot(pathx::join(parent + ".moved", aside_name)), s.want);
    }
  }
}

TEST(TrashFaults, MarkerNamingAnOutsideFolderTouchesNothing) {
  struct Case {
    const char* name;
    const char* marker;
    std::string (*content)(const TrashEntry& e, const std::string& outside, const struct stat& st);
  };
  const std::vector<Case> cases = {
      {"aside", ".in-progress",
       [](const TrashEntry& e, const std::string& outside, const struct stat& st) {
         return fmt::format(R"({{"id":"{}","original_path":"{}","payload_path":"{}","rule_id":"r","title":"t",)"
                            R"("size_bytes":1,"file_count":1,"deleted_at":1,"phase":"removing","aside":"{}",)"
                            R"("source_dev":{},"source_ino":{}}})",
                            e.id, e.original_path, e.payload_path, outside, st.st_dev, st.st_ino);
       }},
      {"temp", ".restoring",
       [](const TrashEntry& e, const std::string& outside, const struct stat&) {
         return fmt::format(R"({{"id":"{}","phase":"copying","temp":"{}"}})", e.id, outside);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(false);
    auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    const std::string outside = s.tmp / "outside";
    build_small(outside);
    const Snapshot before = snapshot(outside);
    struct stat st;
    ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
    const std::string marker = pathx::join(pathx::join(trash_dir(s.home), moved->id), c.marker);
    write_file(marker, c.content(*moved, outside, st));
    auto listed = list_entries(s.home);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), "failed to parse marker: " + marker);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(snapshot(payload_of(s.home, *moved)), s.want);
  }
}

// ---- Durability: every rename and new folder is synced before the next record changes.

std::string unsynced(const std::vector<std::tuple<Op, std::string, std::string>>& steps) {
  std::string out;
  std::vector<std::string> owed;  // folders that must be synced before the next record change
  const auto owe = [&](std::string_view p) { owed.emplace_back(pathx::parent(p).value_or(".")); };
  for (const auto& [op, a, b] : steps) {
    if (op == Op::Renamed) {
      owe(a);
      owe(b);
    } else if (op == Op::MakeDir) {
      owe(a);
    } else if (op == Op::SyncDir) {
      std::erase_if(owed, [&](const std::string& p) { return pathx::equal(p, a); });
    } else if (op == Op::WriteOwn || op == Op::RemoveOwn) {
      for (const auto& p : owed) out += fmt::format("{} not synced before the change of {}; ", p, a);
      owed.clear();
    }
  }
  return out;
}

TEST(TrashFaults, EveryRenameIsSyncedOnBothSidesBeforeTheNextRecordChange) {
  for (const Route& r : kRoutes) {
    Scene s(r.across);
    if (!s.usable()) continue;
    SCOPED_TRACE(r.name);
    recorded.clear();
    platform::steps::set_hook(record_hook);
    auto moved = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    auto restored = restore_entry(s.home, moved->id);
    ASSERT_TRUE(restored.ok());
    auto again = move_to_trash(s.home, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(again.ok()) << again.error().full_text();
    ASSERT_TRUE(delete_entry(s.home, again->id).ok());
    platform::steps::set_hook(nullptr);
    const bool renamed_user_data = std::any_of(recorded.begin(), recorded.end(), [&](const auto& t) {
      return std::get<0>(t) == Op::Renamed && std::get<1>(t) == s.source;
    });
    EXPECT_TRUE(renamed_user_data);
    EXPECT_EQ(unsynced(recorded), "");
  }
}

// The property itself catches a missing sync.
TEST(TrashFaults, DurabilityCheckSeesAMissingSync) {
  const std::vector<std::tuple<Op, std::string, std::string>> steps = {
      {Op::Renamed, "/a/x", "/b/x"}, {Op::SyncDir, "/a", ""}, {Op::RemoveOwn, "/t/e/.in-progress", ""}};
  EXPECT_EQ(unsynced(steps), "/b not synced before the change of /t/e/.in-progress; ");
}

// ---- Round trip of a tricky tree.

bool round_trip(const std::string& home, const std::string& source, std::string& why) {
  const Snapshot want = snapshot(source);
  auto moved = move_to_trash(home, source, "rule", "Title", 1, 2, RiskLevel::Caution);
  if (!moved.ok()) return why = "move: " + moved.error().full_text(), false;
  if (exists(source)) return why = "source still there", false;
  if (snapshot(payload_of(home, *moved)) != want) return why = "payload differs", false;
  auto restored = restore_entry(home, moved->id);
  if (!restored.ok()) return why = "restore: " + restored.error().full_text(), false;
  if (snapshot(source) != want) return why = "restored tree differs", false;
  auto listed = list_entries(home);
  if (!listed.ok() || !listed->empty()) return why = "entry left", false;
  return true;
}

TEST(TrashFaults, TrickyTreeRoundTrip) {
  for (const Route& r : kRoutes) {
    for (const bool unprivileged : {false, true}) {
      SCOPED_TRACE(fmt::format("{} route{}", r.name, unprivileged ? ", uid 65534" : ""));
      TempDir tmp;
      ShmDir shm;
      if (r.across && shm.path().empty()) continue;
      const std::string home = tmp / "home";
      const std::string base = r.across ? shm / "work" : tmp / "home/work";
      make_dirs(home);
      make_dirs(base);
      if (unprivileged) {
        ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
        const int status = run_unprivileged([&] {
          build_tricky(pathx::join(base, "tree"));
          std::string why;
          const bool ok = round_trip(home, pathx::join(base, "tree"), why);
          if (!ok) fmt::print(stderr, "{}\n", why);
          return ok;
        });
        if (status == -1) continue;
        EXPECT_EQ(status, 0);
      } else {
        build_tricky(pathx::join(base, "tree"));
        std::string why;
        EXPECT_TRUE(round_trip(home, pathx::join(base, "tree"), why)) << why;
      }
    }
  }
}

}  // namespace
}  // namespace orlo::scan::trash
