#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fs/files.h"
#include "fs/moves.h"
#include "fs/steps.h"
#include "support.h"
#include "trash/trash.h"
#include "trash_support.h"
#include "tree_shape.h"
#include "util/pathx.h"

namespace orlo::trash {
namespace {

using fs::steps::Op;
using namespace orlo::testing;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The steps of what someone else does to the files meanwhile: seen by no hook.
const fs::steps::Steps kSomeoneElse;

// ---- Stopping a child at step k.

// Steps without syncs that kill the process right before its step k. With
// `log` set, each step it announces is appended there, the one it dies at
// included.
fs::steps::Steps killing_steps(int k, int log) {
  fs::steps::Steps steps;
  steps.syncs = false;
  steps.hook = [k, log, seen = 0](Op op, std::string_view a, std::string_view b) mutable {
    if (log >= 0) {
      const std::string line = fmt::format("{}\t{}\t{}\n", static_cast<int>(op), a, b);
      if (::write(log, line.data(), line.size()) < 0) ::_exit(3);
    }
    if (seen++ == k) ::raise(SIGKILL);
  };
  return steps;
}

// Runs `body` in a child whose `env` takes killing_steps(k, log), so that it is
// killed right before its step k. True when the child was killed, false when
// it finished first (k is past the last step).
bool killed_at(int k, platform::Environment& env, const std::function<void()>& body, int log = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    env.steps = killing_steps(k, log);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

constexpr int kMaxSteps = 400;

// A body to run in a child killed right before step k of the steps of `env`,
// the environment the body acts through.
struct KilledRun {
  int k;
  platform::Environment* env;
  std::function<void()> body;
};

// Runs each body in a child of its own, all at the same time, each killed
// right before its step k; whether each was killed. The bodies must work in
// separate homes (each process has its own locks).
std::vector<bool> killed_together(const std::vector<KilledRun>& runs) {
  std::vector<pid_t> pids;
  for (const auto& run : runs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      run.env->steps = killing_steps(run.k, -1);
      run.body();
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  std::vector<bool> out;
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.push_back(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  return out;
}

// Where the item must be after a recovery: whole at the source and not held,
// or whole in one held entry and gone from the source.
std::string one_place(const platform::Environment& env, const std::string& source, const Snapshot& want) {
  const std::string& home = env.home;
  auto listed = list_entries(env);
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
  bool across;                     // source on another file system than the home
  const char* rel = "proj/cache";  // the source below its base folder
};
const Route kRoutes[] = {{"rename", false}, {"copy", true}};
// Names that are not UTF-8 are shown lossily in the records; recovery must still find the real places.
const Route kOddRoutes[] = {{"rename, folder not UTF-8", false, "caf\xe9/cache"},
                            {"copy, name not UTF-8", true, "proj/caf\xe9"},
                            {"copy, folder not UTF-8 (refused)", true, "caf\xe9/cache"}};

// One fixture: a home on /tmp, the item either in it or on /dev/shm, and the
// environment of that home every store call of the scene goes through.
//
// The kill tables (`fast`) swap the two: the home on /dev/shm, the item in it
// or on /tmp; and they run without syncs in the parent too (see
// fs::steps::Steps::syncs). A SIGKILL leaves the page cache as it was, so
// what the tables see does not depend on the medium, and a synced write on
// tmpfs costs nothing; the sync order itself is the durability test's subject.
struct Scene {
  TempDir tmp;
  ShmDir shm;
  std::string home, source;
  Snapshot want;
  platform::Environment env;
  explicit Scene(bool across, bool fast = false, std::string_view rel = "proj/cache") {
    if (fast && !shm.path().empty()) {
      home = shm / "home";
      source = across ? tmp / rel : pathx::join(shm / "home", rel);
    } else {
      home = tmp / "home";
      source = across ? (shm.path().empty() ? std::string() : shm / rel) : pathx::join(tmp / "home", rel);
    }
    make_dirs(home);
    env = platform::Environment::for_home(home);
    // A source on the other file system lies in the temporary folder, as
    // the restore area only moves from the home and the temporary roots.
    if (!shm.path().empty()) env.temp = shm.path();
    env.steps.syncs = !fast;
    if (source.empty()) return;
    build_small(source);
    want = snapshot(source);
  }
  bool usable() const { return !source.empty(); }
};

void do_move(const Scene& s) { (void)move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe); }

TEST(TrashFaults, MoveKilledAtEveryStepLeavesTheItemWholeInOnePlace) {
  ORLO_REQUIRE_SHM();
  std::vector<Route> routes(std::begin(kRoutes), std::end(kRoutes));
  routes.insert(routes.end(), std::begin(kOddRoutes), std::end(kOddRoutes));
  constexpr int kBatch = 6;  // consecutive steps killed at once, each in a scene of its own
  for (const Route& r : routes) {
    int last = kMaxSteps;  // the first step the move ran through
    for (int first = 0; first < kMaxSteps && last == kMaxSteps; first += kBatch) {
      std::vector<std::unique_ptr<Scene>> scenes;
      std::vector<KilledRun> runs;
      for (int i = 0; i < kBatch; ++i) {
        scenes.push_back(std::make_unique<Scene>(r.across, true, r.rel));
        Scene* s = scenes.back().get();
        runs.push_back({first + i, &s->env, [s] { do_move(*s); }});
      }
      const std::vector<bool> killed = killed_together(runs);
      for (int i = 0; i < kBatch && last == kMaxSteps; ++i) {
        const Scene& s = *scenes[static_cast<std::size_t>(i)];
        EXPECT_EQ(one_place(s.env, s.source, s.want), "") << r.name << " route, killed at step " << first + i;
        if (!killed[static_cast<std::size_t>(i)]) last = first + i;
      }
    }
    EXPECT_GT(last, 5) << r.name;
    EXPECT_LT(last, kMaxSteps) << r.name;
  }
}

TEST(TrashFaults, RestoreKilledAtEveryStepLeavesTheItemWholeInOnePlace) {
  ORLO_REQUIRE_SHM();
  for (const Route& r : kRoutes) {
    int k = 0;
    for (; k < kMaxSteps; ++k) {
      Scene s(r.across, true);
      auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ASSERT_TRUE(moved.ok()) << moved.error().full_text();
      const bool killed = killed_at(k, s.env, [&] { (void)restore_entry(s.env, moved->id); });
      EXPECT_EQ(one_place(s.env, s.source, s.want), "") << r.name << " route, killed at step " << k;
      if (!killed) {
        EXPECT_EQ(snapshot(s.source), s.want);
        break;
      }
    }
    EXPECT_GT(k, 3) << r.name;
  }
}

TEST(TrashFaults, DeleteKilledAtEveryStepLeavesTheEntryWholeOrGone) {
  int k = 0;
  for (; k < kMaxSteps; ++k) {
    Scene s(false, true);
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    const bool killed = killed_at(k, s.env, [&] { (void)delete_entry(s.env, moved->id); });
    auto listed = list_entries(s.env);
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

using StepLog = std::vector<std::tuple<Op, std::string, std::string>>;

// A hook that appends each step to `log`.
fs::steps::Hook recording(StepLog& log) {
  return [&log](Op op, std::string_view a, std::string_view b) { log.emplace_back(op, a, b); };
}

// The steps of `recorded` right before and right after each change of a
// record and each rename.
std::vector<int> record_points(const StepLog& recorded) {
  std::vector<int> out;
  for (int k = 0; k < static_cast<int>(recorded.size()); ++k) {
    const Op op = std::get<0>(recorded[static_cast<std::size_t>(k)]);
    if (op == Op::WriteOwn || op == Op::RemoveOwn || op == Op::Rename || op == Op::Renamed) {
      if (out.empty() || out.back() != k) out.push_back(k);
      out.push_back(k + 1);
    }
  }
  return out;
}

// The steps of `body` right before and right after each change of a record
// and each rename: every phase an interrupted operation can leave behind
// (the states inside one copy or removal differ only in how much is done).
std::vector<int> phase_points(bool across, const std::function<void(const Scene&)>& setup,
                              const std::function<void(const Scene&)>& body, std::string_view rel = "proj/cache") {
  Scene s(across, true, rel);
  setup(s);  // not counted: the kills count the body's steps only
  StepLog recorded;
  s.env.steps.hook = recording(recorded);
  body(s);
  s.env.steps.hook = nullptr;
  std::vector<int> out = record_points(recorded);
  out.push_back(static_cast<int>(recorded.size()) + 1);  // runs through
  return out;
}

// A crash at k1, then a crash of the recovery at each of its steps k2, then
// a recovery that runs through. Every (k1, k2) has a scene of its own; a
// batch of consecutive k2 runs at once, since forks dominate the time.
void recovery_table(bool across, const std::function<void(const Scene&)>& setup,
                    const std::function<void(const Scene&)>& body, const char* what) {
  constexpr int kBatch = 6;
  for (const int k1 : phase_points(across, setup, body)) {
    bool settled = false;
    for (int first = 0; first < kMaxSteps && !settled; first += kBatch) {
      std::vector<std::unique_ptr<Scene>> scenes;
      std::vector<KilledRun> crashes, recoveries;
      for (int i = 0; i < kBatch; ++i) {
        scenes.push_back(std::make_unique<Scene>(across, true));
        Scene& s = *scenes.back();
        setup(s);
        crashes.push_back({k1, &s.env, [&body, &s] { body(s); }});
        recoveries.push_back({first + i, &s.env, [&s] { (void)list_entries(s.env); }});
      }
      const std::vector<bool> killed = killed_together(crashes);
      const std::vector<bool> recovery_killed = killed_together(recoveries);
      for (int i = 0; i < kBatch && !settled; ++i) {
        const Scene& s = *scenes[static_cast<std::size_t>(i)];
        EXPECT_EQ(one_place(s.env, s.source, s.want), "")
            << what << " killed at " << k1 << ", recovery at " << first + i;
        settled = !recovery_killed[static_cast<std::size_t>(i)] || !killed[static_cast<std::size_t>(i)];
      }
    }
  }
}

TEST(TrashFaults, RecoveryKilledAtEveryStepIsSettledByTheNextOne) {
  ORLO_REQUIRE_SHM();
  const auto nothing = [](const Scene&) {};
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    recovery_table(r.across, nothing, do_move, "move");
  }
  // The restore by copy: the move in is done whole first, in the parent.
  static std::string id;
  const auto move_whole = [](const Scene& s) {
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    id = moved->id;
  };
  recovery_table(
      true, move_whole, [](const Scene& s) { (void)restore_entry(s.env, id); }, "restore");
}

// ---- Interference: someone else acts at one step.

// Gives `env` a hook that asks `act` at each step until it has acted (answered
// true), and takes the hook away again when it goes.
class Interference {
 public:
  Interference(platform::Environment& env, std::function<bool(Op, std::string_view, std::string_view)> act)
      : env_(env) {
    env_.steps.hook = [this, f = std::move(act)](Op op, std::string_view a, std::string_view b) {
      if (!acted_) acted_ = f(op, a, b);
    };
  }
  ~Interference() { env_.steps.hook = nullptr; }
  Interference(const Interference&) = delete;
  Interference& operator=(const Interference&) = delete;
  bool acted() const { return acted_; }

 private:
  platform::Environment& env_;
  bool acted_ = false;
};

TEST(TrashFaults, InterferenceTable) {
  ORLO_REQUIRE_SHM();
  struct Case {
    const char* name;
    bool across;
    // Acts when the hook sees the step it waits for; true once it acted.
    std::function<bool(const Scene&, Op, std::string_view, std::string_view)> act;
    bool restore;         // the step is in the restore (else in the move)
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
      {"temporary copy removed before it is placed",
       true,
       [](const Scene& s, Op op, std::string_view a, std::string_view b) {
         if (op != Op::Rename || b != s.source || !contains(a, ".vantor-restore-")) return false;
         EXPECT_TRUE(fs::moves::remove_tree(kSomeoneElse, std::string(a)).ok());
         return true;
       },
       true,
       ""},
      {"source replaced during the copy",
       true,
       [](const Scene& s, Op op, std::string_view, std::string_view) {
         if (op != Op::CreateFile) return false;
         EXPECT_EQ(::rename(s.source.c_str(), (s.source + ".old").c_str()), 0);
         write_file(pathx::join(s.source, "new.txt"), "new");
         return true;
       },
       false,
       "source path changed while it was being moved: "},
  };
  for (const auto& c : cases) {
    Scene s(c.across);
    ASSERT_TRUE(s.usable());
    SCOPED_TRACE(c.name);
    if (!c.restore) {
      std::optional<Interference> in;
      in.emplace(s.env, [&](Op op, std::string_view a, std::string_view b) { return c.act(s, op, a, b); });
      auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ASSERT_FALSE(moved.ok());
      EXPECT_TRUE(contains(moved.error().message(), c.failure)) << moved.error().full_text();
      in.reset();
      auto listed = list_entries(s.env);
      ASSERT_TRUE(listed.ok());
      EXPECT_TRUE(listed->empty());
      EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
      EXPECT_EQ(snapshot(s.source + ".old"), s.want);  // the original, where its owner put it
      EXPECT_EQ(read_file(pathx::join(s.source, "new.txt")), "new");
      continue;
    }
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    {
      Interference in(s.env, [&](Op op, std::string_view a, std::string_view b) { return c.act(s, op, a, b); });
      auto restored = restore_entry(s.env, moved->id);
      ASSERT_FALSE(restored.ok());
      EXPECT_TRUE(contains(restored.error().message(), c.failure)) << restored.error().full_text();
      EXPECT_TRUE(in.acted());
    }
    auto listed = list_entries(s.env);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want);
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
  }
}

// The move stops for good right after the source went aside; then someone acts.
TEST(TrashFaults, InterferenceBeforeRecovery) {
  ORLO_REQUIRE_SHM();
  struct Case {
    const char* name;
    std::function<void(const Scene&, const std::string& aside)> act;
    bool aside_kept_at;  // the aside's content must still be found in the renamed folder
  };
  const std::vector<Case> cases = {
      {"aside deleted",
       [](const Scene&, const std::string& aside) { EXPECT_TRUE(fs::moves::remove_tree(kSomeoneElse, aside).ok()); },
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
    ASSERT_TRUE(s.usable());
    SCOPED_TRACE(c.name);
    // Find the step right after the rename to the aside, and die there.
    const pid_t pid = ::fork();
    if (pid == 0) {
      s.env.steps.hook = [after_aside = false](Op op, std::string_view, std::string_view b) mutable {
        if (after_aside) ::raise(SIGKILL);
        if (op == Op::Rename && b.find(".vantor-aside-") != std::string_view::npos) after_aside = true;
      };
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
    auto listed = list_entries(s.env);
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
      {"aside",
       ".in-progress",
       [](const TrashEntry& e, const std::string& outside, const struct stat& st) {
         return fmt::format(R"({{"id":"{}","original_path":"{}","payload_path":"{}","rule_id":"r","title":"t",)"
                            R"("size_bytes":1,"file_count":1,"deleted_at":1,"phase":"removing","aside":"{}",)"
                            R"("source_dev":{},"source_ino":{}}})",
                            e.id,
                            e.original_path,
                            e.payload_path,
                            outside,
                            st.st_dev,
                            st.st_ino);
       }},
      {"temp",
       ".restoring",
       [](const TrashEntry& e, const std::string& outside, const struct stat&) {
         return fmt::format(R"({{"id":"{}","phase":"copying","temp":"{}"}})", e.id, outside);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(false);
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    const std::string outside = s.tmp / "outside";
    build_small(outside);
    const Snapshot before = snapshot(outside);
    struct stat st;
    ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
    const std::string marker = pathx::join(pathx::join(trash_dir(s.home), moved->id), c.marker);
    write_file(marker, c.content(*moved, outside, st));
    WarningLines warnings;
    s.env.warnings = warnings.sink();
    auto listed = list_entries(s.env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_TRUE(listed->empty());  // the entry is left as it is, out of the listing
    EXPECT_EQ(warnings.about("failed to parse marker: " + marker), 1u);
    EXPECT_EQ(restore_entry(s.env, moved->id).error().message(), "failed to parse marker: " + marker);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(snapshot(payload_of(s.home, *moved)), s.want);
  }
}

// ---- A source that changes while it is copied.

// Killed at the comparison of the aside with its copy: the next store call
// compares again, finishes the move only when they are equal, and otherwise
// puts the source back whole with what was written into it.
TEST(TrashFaults, MoveKilledAtTheCompareOnASecondFileSystem) {
  PrivateTmpfs fs;  // first, while this process has one thread
  ORLO_REQUIRE_TMPFS(fs);
  TempDir tmp;
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "the aside written into" : "the aside unchanged");
    const std::string home = tmp / (written ? "home1" : "home0");
    const std::string source = fs / (written ? "p1/cache" : "p0/cache");
    make_dirs(home);
    build_small(source);
    const Snapshot want = snapshot(source);
    auto env = platform::Environment::for_home(home);
    env.steps.syncs = false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      env.steps.hook = [written](Op op, std::string_view a, std::string_view) {
        if (op != Op::CompareTree) return;
        // A running tool wrote into the folder after the copy passed it.
        if (written) write_file(pathx::join(a, "late"), "late");
        ::raise(SIGKILL);
      };
      (void)move_to_trash(env, source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached the compare step";

    auto listed = list_entries(env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_EQ(leftovers(home, *listed, source), "");
    if (!written) {
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_FALSE(exists(source));
      EXPECT_EQ(snapshot(payload_of(home, listed->front())), want);
      continue;
    }
    EXPECT_TRUE(listed->empty());
    Snapshot back = snapshot(source);
    EXPECT_EQ(back.erase("late"), 1u);
    EXPECT_EQ(read_file(pathx::join(source, "late")), "late");
    EXPECT_EQ(back, want);
  }
}

// A tool whose open resolved the source's folder before it went aside writes
// into the aside after the compare passed. The aside loses only what the entry
// holds a copy of: the move succeeds and the late file is at its place again,
// also when the move is killed right after the file appeared and a recovery
// settles it. Should the source's place be taken meanwhile, the rest stays aside.
TEST(TrashFaults, FileWrittenIntoTheAsideAfterTheCompareGoesBackToItsPlace) {
  ORLO_REQUIRE_SHM();
  struct Case {
    const char* name;
    const char* late;     // below the source
    bool at_nested;       // written right before the removal of the folder "sub", else right after the compare
    bool kill;            // the move dies at the step after the file appeared
    bool taken;           // someone else also puts a file at the source's path then
    bool locked = false;  // "sub" is read-only: opened for the removal, it keeps its mode when it stays
  };
  const Case cases[] = {
      {"after the compare", "late", false, false, false},
      {"after the compare, killed", "late", false, true, false},
      {"before the nested folder's removal", "sub/late", true, false, false},
      {"before the nested folder's removal, killed", "sub/late", true, true, false},
      {"before the removal of a read-only nested folder", "sub/late", true, false, false, true},
      {"after the compare, the source's place taken", "late", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(true);
    ASSERT_TRUE(s.usable());
    if (c.locked) {
      ASSERT_EQ(::chmod(pathx::join(s.source, "sub").c_str(), 0555), 0);
      s.want = snapshot(s.source);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      s.env.steps.hook =
          [&c, &s, aside = std::string(), written = false](Op op, std::string_view a, std::string_view) mutable {
            if (written) {
              if (c.kill) ::raise(SIGKILL);
              return;
            }
            if (op == Op::CompareTree) {
              aside = a;
              return;
            }
            if (aside.empty() || (c.at_nested && (op != Op::RemoveDir || a != pathx::join(aside, "sub")))) return;
            write_file(pathx::join(aside, c.late), "late bytes");
            if (c.taken) write_file(s.source, "someone else's");
            written = true;
          };
      auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      if (!moved.ok()) std::fprintf(stderr, "%s\n", moved.error().full_text().c_str());
      ::_exit(moved.ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (c.kill) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "never reached the step after the file";
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the move failed";
    }

    auto listed = list_entries(s.env);  // settles the killed move
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want);
    const std::string want_late = s.tmp / "late";
    make_dirs(want_late);
    write_file(pathx::join(want_late, c.late), "late bytes");
    if (c.locked) {
      ASSERT_EQ(::chmod(pathx::join(want_late, "sub").c_str(), 0555), 0);
    }
    const std::string parent(*pathx::parent(s.source));
    if (!c.taken) {
      EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
      EXPECT_EQ(snapshot(s.source), snapshot(want_late));
      continue;
    }
    EXPECT_EQ(read_file(s.source), "someone else's");
    std::string aside_name;
    for (const auto& n : names_in(parent)) {
      if (n.rfind(".vantor-aside-", 0) == 0) aside_name = n;
    }
    ASSERT_FALSE(aside_name.empty());
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "beside the source: " + aside_name + "; ");
    EXPECT_EQ(snapshot(pathx::join(parent, aside_name)), snapshot(want_late));
  }
}

// ---- Durability: every rename and new folder is synced before the next record changes.

// `owed`: folders a run before these steps left unsynced.
std::string unsynced(const StepLog& steps, std::vector<std::string> owed = {}) {
  std::string out;  // owed: folders that must be synced before the next record change or removal
  const auto owe = [&](std::string_view p) { owed.emplace_back(pathx::parent(p).value_or(".")); };
  for (const auto& [op, a, b] : steps) {
    if (op == Op::Renamed) {
      owe(a);
      owe(b);
    } else if (op == Op::MakeDir) {
      owe(a);
    } else if (op == Op::SyncDir) {
      std::erase_if(owed, [&synced = a](const std::string& p) { return pathx::equal(p, synced); });
    } else if (op == Op::WriteOwn || op == Op::RemoveOwn || op == Op::Unlink || op == Op::RemoveDir) {
      for (const auto& p : owed) out += fmt::format("{} not synced before the change of {}; ", p, a);
      owed.clear();
    }
  }
  return out;
}

// The folders of the renames in `steps` that no later step synced.
std::vector<std::string> owed_after(const StepLog& steps) {
  std::vector<std::string> owed;
  for (const auto& [op, a, b] : steps) {
    if (op == Op::Renamed) {
      owed.emplace_back(pathx::parent(a).value_or("."));
      owed.emplace_back(pathx::parent(b).value_or("."));
    } else if (op == Op::SyncDir) {
      std::erase_if(owed, [&synced = a](const std::string& p) { return pathx::equal(p, synced); });
    }
  }
  return owed;
}

// What a child killed at step k had done, from its log: the step it died at
// was not carried out, unless it only reported a rename that was.
StepLog steps_done(const std::string& log) {
  StepLog out;
  std::string_view rest = log;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    out.emplace_back(static_cast<Op>(std::stoi(std::string(line.substr(0, t1)))),
                     std::string(line.substr(t1 + 1, t2 - t1 - 1)),
                     std::string(line.substr(t2 + 1)));
  }
  if (!out.empty() && std::get<0>(out.back()) != Op::Renamed) out.pop_back();
  return out;
}

// A run killed between a rename and its syncs leaves them to the recovery:
// it syncs both folders before it changes a record or removes anything.
TEST(TrashFaults, RecoverySyncsTheRenamesAKilledRunLeftUnsynced) {
  ORLO_REQUIRE_SHM();
  static std::string id;
  const auto nothing = [](const Scene&) {};
  const auto move_whole = [](const Scene& s) {
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    id = moved->id;
  };
  const auto restore = [](const Scene& s) { (void)restore_entry(s.env, id); };
  const auto remove = [](const Scene& s) { (void)delete_entry(s.env, id); };
  struct Case {
    const char* name;
    bool across;
    std::function<void(const Scene&)> setup, body;
  };
  const std::vector<Case> cases = {{"move by rename", false, nothing, do_move},
                                   {"move by copy", true, nothing, do_move},
                                   {"restore by rename", false, move_whole, restore},
                                   {"restore by copy", true, move_whole, restore},
                                   {"delete", false, move_whole, remove}};
  int owing = 0;
  for (const auto& c : cases) {
    for (const int k : phase_points(c.across, c.setup, c.body)) {
      Scene s(c.across, true);
      c.setup(s);
      const std::string log = s.tmp / "steps.log";
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const bool killed = killed_at(
          k, s.env, [&] { c.body(s); }, fd);
      ::close(fd);
      if (!killed) continue;
      const std::vector<std::string> owed = owed_after(steps_done(read_file(log)));
      if (!owed.empty()) ++owing;
      StepLog recorded;
      s.env.steps.hook = recording(recorded);
      auto listed = list_entries(s.env);
      s.env.steps.hook = nullptr;
      ASSERT_TRUE(listed.ok()) << listed.error().full_text();
      EXPECT_EQ(unsynced(recorded, owed), "") << c.name << ", killed at step " << k;
    }
  }
  EXPECT_GT(owing, 4);  // the kills did fall between renames and their syncs
}

// The recovery of a rename that was done is not stopped by a folder the user
// removed since: the item went with it, and the restore area stays usable.
TEST(TrashFaults, RecoveryOutlivesAFolderItsOwnerRemoved) {
  struct Case {
    const char* name;
    bool restore;  // killed in the restore (else in the move), right after the rename out of the folder
  };
  for (const Case& c : {Case{"source's folder after the move's rename", false},
                        Case{"target's folder after the restore's rename", true}}) {
    SCOPED_TRACE(c.name);
    Scene s(false);
    s.env.steps.syncs = false;
    std::string id;
    if (c.restore) {
      auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ASSERT_TRUE(moved.ok());
      id = moved->id;
    }
    const std::string target = c.restore ? s.source : std::string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      s.env.steps.hook = [&target, renamed = false](Op op, std::string_view, std::string_view b) mutable {
        if (renamed) ::raise(SIGKILL);
        if (op == Op::Renamed && (target.empty() ? b.find("/payload/") != std::string_view::npos : b == target)) {
          renamed = true;
        }
      };
      if (c.restore) {
        (void)restore_entry(s.env, id);
      } else {
        do_move(s);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::moves::remove_tree(kSomeoneElse, std::string(*pathx::parent(s.source))).ok());
    auto listed = list_entries(s.env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    // After the move the item is held; after the restore it went with its folder.
    EXPECT_EQ(listed->size(), c.restore ? 0u : 1u);
    if (!c.restore && !listed->empty()) {
      EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want);
    }
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
  }
}

// A record is written as one step, which a kill may still cut short inside:
// its temporary file written, the rename over the record not done. At every
// record write of a move and of a restore, on both routes, the process dies
// there; the next store call settles the entry and leaves no temporary file.
TEST(TrashFaults, RecordWriteCutShortLeavesNoTemporaryFile) {
  ORLO_REQUIRE_SHM();
  for (const Route& r : kRoutes) {
    for (const bool restore : {false, true}) {
      SCOPED_TRACE(fmt::format("{} route, {}", r.name, restore ? "restore" : "move"));
      std::string id;
      const auto setup = [&](const Scene& s) {
        if (!restore) return;
        auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
        ASSERT_TRUE(moved.ok()) << moved.error().full_text();
        id = moved->id;
      };
      const auto body = [&](const Scene& s) {
        if (restore) {
          (void)restore_entry(s.env, id);
        } else {
          do_move(s);
        }
      };
      std::vector<std::pair<int, std::string>> writes;  // step, record written
      {
        Scene s(r.across, true);
        setup(s);
        StepLog recorded;
        s.env.steps.hook = recording(recorded);
        body(s);
        s.env.steps.hook = nullptr;
        for (std::size_t k = 0; k < recorded.size(); ++k) {
          const auto& [op, a, b] = recorded[k];
          if (op == Op::WriteOwn) writes.emplace_back(static_cast<int>(k), std::string(*pathx::file_name(a)));
        }
      }
      EXPECT_FALSE(writes.empty());
      for (const auto& [k, record] : writes) {
        Scene s(r.across, true);
        setup(s);
        ASSERT_TRUE(killed_at(k, s.env, [&] { body(s); })) << "step " << k;
        const auto folders = names_in(trash_dir(s.home));
        ASSERT_EQ(folders.size(), 1u) << "step " << k;
        // How far the cut-short write got: its temporary file, whole.
        write_file(pathx::join(pathx::join(trash_dir(s.home), folders.front()), fs::replace_temp_name(record, 0x5eed)),
                   "{}");
        EXPECT_EQ(one_place(s.env, s.source, s.want), "") << "the write of " << record << " cut short at step " << k;
      }
    }
  }
}

TEST(TrashFaults, EveryRenameIsSyncedOnBothSidesBeforeTheNextRecordChange) {
  ORLO_REQUIRE_SHM();
  for (const Route& r : kRoutes) {
    Scene s(r.across);
    ASSERT_TRUE(s.usable());
    SCOPED_TRACE(r.name);
    StepLog recorded;
    s.env.steps.hook = recording(recorded);
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(moved.ok());
    auto restored = restore_entry(s.env, moved->id);
    ASSERT_TRUE(restored.ok());
    auto again = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(again.ok()) << again.error().full_text();
    ASSERT_TRUE(delete_entry(s.env, again->id).ok());
    s.env.steps.hook = nullptr;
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

// ---- Waves: several items in flight, killed at every step.

// Items of one home moved or restored as one wave: two beside each other in
// one folder, one a read-only folder (unlocked for its move), all on the
// home's file system. Without syncs, as the kill tables above.
struct WaveScene {
  TempDir tmp;
  ShmDir shm;
  std::string home;
  std::vector<std::string> sources;
  std::vector<Snapshot> want;
  platform::Environment env;
  WaveScene() : home(shm.path().empty() ? tmp / "home" : shm / "home") {
    for (const char* rel : {"proj0/cache", "proj0/logs", "proj1/cache", "proj2/cache"}) {
      sources.push_back(pathx::join(home, rel));
      build_small(sources.back());
    }
    ::chmod(sources[2].c_str(), 0555);
    for (const auto& s : sources) want.push_back(snapshot(s));
    env = platform::Environment::for_home(home);
    env.steps.syncs = false;
  }
};

void move_wave(const WaveScene& s) {
  MoveBatch batch(s.env, [](std::size_t, Result<TrashEntry>) {});
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    (void)batch.begin(i, MoveItem{s.sources[i], "rule", "Title", std::pair{1u, 2u}, RiskLevel::Safe});
  }
  batch.end_wave();
}

void restore_wave(const WaveScene& s) {
  auto listed = list_entries(s.env);
  ASSERT_TRUE(listed.ok());
  RestoreBatch batch(s.env, [](std::size_t, Result<TrashEntry>) {});
  for (std::size_t i = 0; i < listed->size(); ++i) (void)batch.begin(i, (*listed)[i].id);
  batch.end_wave();
}

// After a recovery: each item whole at its source and held by no entry, or
// whole in the one entry that holds it and gone from its source; nothing of
// ours left anywhere.
std::string every_item_in_one_place(const WaveScene& s) {
  auto listed = list_entries(s.env);
  if (!listed.ok()) return "listing failed: " + listed.error().full_text();
  std::string out = leftovers(s.home, *listed, s.sources.front());
  for (std::size_t i = 0; i < s.sources.size(); ++i) {
    const std::string& source = s.sources[i];
    for (const auto& n : names_in(std::string(*pathx::parent(source)))) {
      if (n.rfind(".vantor-", 0) == 0) out += "beside " + source + ": " + n + "; ";
    }
    std::vector<const TrashEntry*> holding;
    for (const auto& e : *listed) {
      if (e.original_path == source) holding.push_back(&e);
    }
    if (holding.empty() && snapshot(source) != s.want[i]) out += source + " is neither whole there nor held; ";
    if (holding.size() == 1 && (exists(source) || snapshot(payload_of(s.home, *holding.front())) != s.want[i])) {
      out += source + " is held but not whole in one place; ";
    }
    if (holding.size() > 1) out += source + " is held twice; ";
  }
  return out;
}

TEST(TrashFaults, WaveKilledAtEveryStepLeavesEveryItemWholeInOnePlace) {
  const auto nothing = [](const WaveScene&) {};
  const auto moved = [](const WaveScene& s) { move_wave(s); };
  struct Case {
    const char* name;
    std::function<void(const WaveScene&)> setup, body;
    int barriers;      // the syncs of the file system one wave takes
    std::size_t held;  // entries once it ran through
  };
  const std::vector<Case> cases = {{"move", nothing, move_wave, 5, 4}, {"restore", moved, restore_wave, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps of a run that is not killed: every boundary of the wave is one of them.
    StepLog recorded;
    {
      WaveScene s;
      c.setup(s);
      s.env.steps.hook = recording(recorded);
      c.body(s);
      s.env.steps.hook = nullptr;
      ASSERT_TRUE(list_entries(s.env).ok());
      EXPECT_EQ(every_item_in_one_place(s), "");
      EXPECT_EQ(list_entries(s.env)->size(), c.held);
    }
    const auto count = [&](Op op) {
      return std::count_if(recorded.begin(), recorded.end(), [op](const auto& t) { return std::get<0>(t) == op; });
    };
    EXPECT_EQ(count(Op::SyncEach), c.barriers);
    // Every marker is written before the first barrier: the items are in flight together.
    const auto first_barrier =
        std::find_if(recorded.begin(), recorded.end(), [](const auto& t) { return std::get<0>(t) == Op::SyncEach; });
    EXPECT_EQ(
        std::count_if(recorded.begin(), first_barrier, [](const auto& t) { return std::get<0>(t) == Op::StageOwn; }),
        4);
    constexpr int kBatch = 6;
    const int steps = static_cast<int>(recorded.size());
    for (int first = 0; first <= steps; first += kBatch) {
      std::vector<std::unique_ptr<WaveScene>> scenes;
      std::vector<KilledRun> runs;
      for (int i = 0; i < kBatch; ++i) {
        scenes.push_back(std::make_unique<WaveScene>());
        WaveScene* s = scenes.back().get();
        c.setup(*s);
        runs.push_back({first + i, &s->env, [s, &c] { c.body(*s); }});
      }
      const std::vector<bool> killed = killed_together(runs);
      for (int i = 0; i < kBatch; ++i) {
        const int k = first + i;
        const std::string at =
            k < steps
                ? fmt::format("step {} ({})", k, static_cast<int>(std::get<0>(recorded[static_cast<std::size_t>(k)])))
                : "the end";
        EXPECT_EQ(killed[static_cast<std::size_t>(i)], k < steps) << at;
        EXPECT_EQ(every_item_in_one_place(*scenes[static_cast<std::size_t>(i)]), "") << "killed before " << at;
      }
    }
  }
}

// ---- Round trip of a tricky tree.

bool round_trip(const std::string& home, const std::string& temp, const std::string& source, std::string& why) {
  auto env = platform::Environment::for_home(home);
  env.temp = temp;
  const Snapshot want = snapshot(source);
  auto moved = move_to_trash(env, source, "rule", "Title", 1, 2, RiskLevel::Caution);
  if (!moved.ok()) return why = "move: " + moved.error().full_text(), false;
  if (exists(source)) return why = "source still there", false;
  if (snapshot(payload_of(home, *moved)) != want) return why = "payload differs", false;
  auto restored = restore_entry(env, moved->id);
  if (!restored.ok()) return why = "restore: " + restored.error().full_text(), false;
  if (snapshot(source) != want) return why = "restored tree differs", false;
  auto listed = list_entries(env);
  if (!listed.ok() || !listed->empty()) return why = "entry left", false;
  return true;
}

TEST(TrashFaults, TrickyTreeRoundTrip) {
  ORLO_REQUIRE_SHM();
  bool unrun = false;  // a route that could not drop to the unprivileged user
  for (const Route& r : kRoutes) {
    for (const bool unprivileged : {false, true}) {
      SCOPED_TRACE(fmt::format("{} route{}", r.name, unprivileged ? ", uid 65534" : ""));
      TempDir tmp;
      ShmDir shm;
      ASSERT_FALSE(r.across && shm.path().empty());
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
          const bool ok = round_trip(home, base, pathx::join(base, "tree"), why);
          if (!ok) fmt::print(stderr, "{}\n", why);
          return ok;
        });
        unrun |= status == -1;
        if (status != -1) {
          EXPECT_EQ(status, 0);
        }
      } else {
        build_tricky(pathx::join(base, "tree"));
        std::string why;
        EXPECT_TRUE(round_trip(home, base, pathx::join(base, "tree"), why)) << why;
      }
    }
  }
  if (unrun) GTEST_SKIP() << "cannot drop to an unprivileged user";
}

// Across file systems both ways: names of one file inside the tree stay one
// file, a name shared with a file outside becomes a file of its own, and
// holes take no space, in the restore area and back at the source.
TEST(TrashFaults, LinkedSparseTreeRoundTripKeepsItsShape) {
  PrivateTmpfs fs;  // first: it needs a single-threaded process
  ORLO_REQUIRE_TMPFS(fs);
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "uid 65534" : "root");
    TempDir tmp;
    const std::string home = tmp / "home";
    const std::string base = fs / (unprivileged ? "unprivileged" : "root");
    const std::string tree = pathx::join(base, "tree"), outside = pathx::join(base, "outside.txt");
    make_dirs(home);
    make_dirs(base);
    const auto env = platform::Environment::for_home(home);
    const auto trip = [&]() -> std::string {
      if (!build_linked_sparse(tree, outside)) return "cannot build the tree";
      const Shape want = shape_of(tree);
      auto moved = move_to_trash(env, tree, "rule", "Title", 1, 2, RiskLevel::Caution);
      if (!moved.ok()) return "move: " + moved.error().full_text();
      std::string out;
      if (const auto held = shape_diff(want, shape_of(payload_of(home, *moved))); !held.empty()) out += "held: " + held;
      auto restored = restore_entry(env, moved->id);
      if (!restored.ok()) return out + "restore: " + restored.error().full_text();
      if (const auto back = shape_diff(want, shape_of(tree)); !back.empty()) out += "restored: " + back;
      struct stat st;
      if (::lstat(outside.c_str(), &st) != 0 || st.st_nlink != 1 || read_file(outside) != "outside") {
        out += "the outside file changed; ";
      }
      return out;
    };
    if (!unprivileged) {
      EXPECT_EQ(trip(), "");
      continue;
    }
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    const int status = run_unprivileged([&] {
      const std::string why = trip();
      if (!why.empty()) fmt::print(stderr, "{}\n", why);
      return why.empty();
    });
    if (status == -1) GTEST_SKIP() << "cannot drop to an unprivileged user";  // the last case
    EXPECT_EQ(status, 0);
  }
}

// ---- The copy route meets what it cannot remove.

// A node_modules of 44 files at four depths, with a read-only folder and a
// link; `small`: 7 files at three depths, for the kill tables.
void build_modules(const std::string& root, bool small = false) {
  const int n = small ? 2 : 8;
  for (int i = 0; i < n; ++i) write_file(pathx::join(root, fmt::format("f{}.js", i)), fmt::format("root {}", i));
  for (int i = 0; i < n; ++i) write_file(pathx::join(root, fmt::format("a/g{}.js", i)), fmt::format("a {}", i));
  for (int i = 0; i < n + 1; ++i) write_file(pathx::join(root, fmt::format("a/b/h{}.js", i)), fmt::format("b {}", i));
  if (small) return;
  for (int i = 0; i < 8; ++i) write_file(pathx::join(root, fmt::format("a/b/c/k{}.js", i)), fmt::format("c {}", i));
  for (int i = 0; i < 10; ++i) write_file(pathx::join(root, fmt::format("ro/r{}.js", i)), "r", 0444);
  make_symlink("a/g1.js", pathx::join(root, "main.js"));
  ::chmod(pathx::join(root, "ro").c_str(), 0555);
}

// An item on an ext4 image, another file system than its home's (its move
// takes the copy route), with one file or folder made immutable: `locked`,
// relative to the item ("" the item itself, ".." the folder holding it).
struct LockedScene {
  TempDir tmp;
  std::string home = tmp / "home";
  std::string source;
  Snapshot want;
  platform::Environment env = platform::Environment::for_home(home);
  WarningLines warnings;
  std::optional<ImmutableFlag> flag;

  LockedScene(const PrivateExt4& fs, std::string_view name, std::string_view locked, bool small = false)
      : source(fs / pathx::join(name, "proj/node_modules")) {
    make_dirs(home);
    build_modules(source, small);
    want = snapshot(source);
    env.temp = fs.path();  // the restore area moves from the home and the temporary roots
    env.steps.syncs = false;
    env.warnings = warnings.sink();
    flag.emplace(locked == ".." ? std::string(*pathx::parent(source)) : pathx::join(source, locked));
  }
};

bool beside_aside(std::string_view path) { return contains(path, "/.vantor-aside-"); }

// Fills the file system of the folder `filler` (made here) until nothing
// is left, not even room for a small file (again, should some be freed since).
void fill_up(const std::string& filler) {
  ::mkdir(filler.c_str(), 0700);
  const int fd = ::open(pathx::join(filler, "blocks").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Blocks freed since the last commit come free only as it is made, which
  // could be right after the filling: made now.
  ::syncfs(fd);
  const std::string chunk(64 * 1024, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
  // What a full disk still finds for a few small files.
  for (int i = 0; i < 100000; ++i) {
    const int small =
        ::open(pathx::join(filler, fmt::format("s{}", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (small < 0) break;
    const bool wrote = ::write(small, "s", 1) == 1;
    ::close(small);
    if (!wrote) break;
  }
}

// A hook that fills the file system of `filler` as the first thing is put
// back into an aside: a disk that is full by the time putting back is tried.
fs::steps::Hook filling_at_put_back(const std::string& filler) {
  return [filler, filled = false](Op op, std::string_view, std::string_view b) mutable {
    if (filled || !beside_aside(b) || (op != Op::CreateFile && op != Op::MakeDir && op != Op::MakeLink)) return;
    filled = true;
    fill_up(filler);
  };
}

// A file or folder that cannot be removed, at each depth: the move fails with
// the removal's own error, and what the removal took before it stopped is
// put back from the copy, so the item is whole where it was, no entry is
// left (listed or not) and nothing of ours sits beside it. Once the flag is
// cleared the item moves as any other.
TEST(TrashFaults, CopyRouteThatCannotRemoveTheSourcePutsItBackWhole) {
  PrivateExt4 ext4;  // first, while this process has one thread
  if (ext4.path().empty()) ORLO_MISSING_LOOP_DEVICE(ext4.why());
  struct Case {
    const char* name;
    const char* locked;
  };
  const Case cases[] = {
      {"the project holding it", ".."},
      {"the item itself", ""},
      {"a file in it", "f3.js"},
      {"a file two folders down", "a/b/h5.js"},
      {"a folder three down", "a/b/c"},
      {"a file four down", "a/b/c/k2.js"},
      {"a file in a read-only folder", "ro/r4.js"},
  };
  int put_back_cases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockedScene s(ext4, c.name, c.locked);
    ASSERT_TRUE(s.flag->ok()) << "chattr +i";
    int removed = 0, put_back = 0;
    s.env.steps.hook = [&](Op op, std::string_view a, std::string_view b) {
      // Announced before it is tried: the locked one's own removal is no loss.
      removed += (op == Op::Unlink || op == Op::RemoveDir) && beside_aside(a) && !(*c.locked && contains(a, c.locked));
      put_back += (op == Op::CreateFile || op == Op::MakeDir || op == Op::MakeLink) && beside_aside(b);
    };
    auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    s.env.steps.hook = nullptr;
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message(), "Operation not permitted (os error 1)");
    EXPECT_EQ(snapshot(s.source), s.want);
    auto listed = list_entries(s.env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
    EXPECT_EQ(s.warnings.lines, std::vector<std::string>{});
    if (removed > 0) {
      EXPECT_GT(put_back, 0);
    }
    put_back_cases += put_back > 0;

    s.flag->clear();
    auto again = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
    ASSERT_TRUE(again.ok()) << again.error().full_text();
    EXPECT_FALSE(exists(s.source));
    EXPECT_EQ(snapshot(payload_of(s.home, *again)), s.want);
  }
  // The removal took part of the item first in most cases (the image lists
  // names in one order on every run).
  EXPECT_GE(put_back_cases, 3);
  RecordProperty("put_back_cases", put_back_cases);
}

// The removal stops part-way and putting back fails too (the item's file
// system is full by then): the entry stays, whole and listed, the failure
// names it, and what is left of the item is at its place, not hidden beside
// it. Once there is room, that rest removed and the flag cleared, the entry
// restores the item whole.
TEST(TrashFaults, CopyRouteThatCannotPutTheSourceBackKeepsItsEntryListed) {
  PrivateExt4 ext4("32M");  // first, while this process has one thread
  if (ext4.path().empty()) ORLO_MISSING_LOOP_DEVICE(ext4.why());
  LockedScene s(ext4, "full", "a/b/h5.js");
  ASSERT_TRUE(s.flag->ok()) << "chattr +i";
  const std::string filler = ext4 / "filler";
  s.env.steps.hook = filling_at_put_back(filler);
  auto moved = move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
  s.env.steps.hook = nullptr;
  ASSERT_TRUE(exists(filler)) << "nothing was put back";
  ASSERT_FALSE(moved.ok());
  auto listed = list_entries(s.env);
  ASSERT_TRUE(listed.ok()) << listed.error().full_text();
  ASSERT_EQ(listed->size(), 1u);
  const TrashEntry& held = listed->front();
  EXPECT_EQ(moved.error().message(),
            "source could not be removed completely nor put back; its copy is held in the restore area: " + held.id);
  EXPECT_EQ(moved.error().full_text(), moved.error().message() + ": Operation not permitted (os error 1)");
  EXPECT_EQ(held.original_path, s.source);
  EXPECT_EQ(snapshot(payload_of(s.home, held)), s.want);
  EXPECT_TRUE(exists(pathx::join(s.source, "a/b/h5.js")));
  EXPECT_EQ(leftovers(s.home, *listed, s.source), "");
  EXPECT_EQ(s.warnings.lines, std::vector<std::string>{});

  ASSERT_TRUE(fs::moves::remove_tree(kSomeoneElse, filler).ok());
  s.flag->clear();
  ASSERT_TRUE(fs::moves::remove_tree(kSomeoneElse, s.source).ok());
  auto restored = restore_entry(s.env, held.id);
  ASSERT_TRUE(restored.ok()) << restored.error().full_text();
  EXPECT_EQ(snapshot(s.source), s.want);
}

// The same route killed at every step, and the recovery of a move killed
// at each of its phases killed at every step of its own: after the next
// recovery the item is whole at its place and the restore area holds
// nothing of it (the file cannot be removed, so the move can never finish).
TEST(TrashFaults, CopyRouteThatCannotRemoveTheSourceKilledAtEveryStep) {
  PrivateExt4 ext4("256M");  // first, while this process has one thread
  if (ext4.path().empty()) ORLO_MISSING_LOOP_DEVICE(ext4.why());
  constexpr const char* kLocked = "a/b/h1.js";
  constexpr int kBatch = 6;
  int scene_count = 0;
  const auto scene = [&] {
    auto made = std::make_unique<LockedScene>(ext4, fmt::format("s{}", scene_count++), kLocked, true);
    EXPECT_TRUE(made->flag->ok()) << "chattr +i";
    return made;
  };
  const auto move = [](const LockedScene& s) {
    (void)move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
  };
  const auto whole = [](const LockedScene& s) {
    std::string out = one_place(s.env, s.source, s.want);
    if (!s.warnings.lines.empty()) out += "warned: " + s.warnings.lines.front();
    return out;
  };

  // The move, killed at step k.
  int last = kMaxSteps;
  for (int first = 0; first < kMaxSteps && last == kMaxSteps; first += kBatch) {
    std::vector<std::unique_ptr<LockedScene>> scenes;
    std::vector<KilledRun> runs;
    for (int i = 0; i < kBatch; ++i) {
      scenes.push_back(scene());
      LockedScene* s = scenes.back().get();
      runs.push_back({first + i, &s->env, [s, &move] { move(*s); }});
    }
    const std::vector<bool> killed = killed_together(runs);
    for (int i = 0; i < kBatch && last == kMaxSteps; ++i) {
      EXPECT_EQ(whole(*scenes[static_cast<std::size_t>(i)]), "") << "killed at step " << first + i;
      if (!killed[static_cast<std::size_t>(i)]) last = first + i;
    }
  }
  EXPECT_GT(last, 20);
  EXPECT_LT(last, kMaxSteps);

  // The recovery of a move killed right before and after each change of a
  // record and each rename, itself killed at each of its steps.
  StepLog recorded;
  {
    auto s = scene();
    s->env.steps.hook = recording(recorded);
    move(*s);
  }
  int recoveries = 0;
  for (const int k1 : record_points(recorded)) {
    bool settled = false;
    for (int first = 0; first < kMaxSteps && !settled; first += kBatch) {
      std::vector<std::unique_ptr<LockedScene>> scenes;
      std::vector<KilledRun> crashes, runs;
      for (int i = 0; i < kBatch; ++i) {
        scenes.push_back(scene());
        LockedScene* s = scenes.back().get();
        crashes.push_back({k1, &s->env, [s, &move] { move(*s); }});
        runs.push_back({first + i, &s->env, [s] { (void)list_entries(s->env); }});
      }
      const std::vector<bool> killed = killed_together(crashes);
      const std::vector<bool> recovery_killed = killed_together(runs);
      for (int i = 0; i < kBatch && !settled; ++i) {
        EXPECT_EQ(whole(*scenes[static_cast<std::size_t>(i)]), "")
            << "move killed at " << k1 << ", recovery at " << first + i;
        ++recoveries;
        settled = !recovery_killed[static_cast<std::size_t>(i)] || !killed[static_cast<std::size_t>(i)];
      }
    }
  }
  RecordProperty("move_steps", last);
  RecordProperty("killed_recoveries", recoveries);
}

// Putting back failing too (the item's file system full by then), killed at
// every step: after the next recovery, still on a full disk, the item is
// whole at its place with nothing held, or whole in one listed entry with
// what is left of it at its place; nothing of ours beside it, no warning.
TEST(TrashFaults, CopyRouteThatCannotPutTheSourceBackKilledAtEveryStep) {
  PrivateExt4 ext4("32M");  // first, while this process has one thread
  if (ext4.path().empty()) ORLO_MISSING_LOOP_DEVICE(ext4.why());
  const std::string filler = ext4 / "filler";
  int k = 0, kept = 0;
  for (; k < kMaxSteps; ++k) {
    LockedScene s(ext4, fmt::format("s{}", k), "a/b/h1.js", true);
    ASSERT_TRUE(s.flag->ok()) << "chattr +i";
    const pid_t pid = ::fork();
    if (pid == 0) {
      s.env.steps.syncs = false;
      s.env.steps.hook =
          [k, fill = filling_at_put_back(filler), seen = 0](Op op, std::string_view a, std::string_view b) mutable {
            fill(op, a, b);
            if (seen++ == k) ::raise(SIGKILL);
          };
      (void)move_to_trash(s.env, s.source, "rule", "Title", 1, 2, RiskLevel::Safe);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // The recovery finds the disk full as it puts back, too (what its
    // removal freed taken again).
    s.env.steps.hook = filling_at_put_back(filler);
    auto listed = list_entries(s.env);
    s.env.steps.hook = nullptr;
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    EXPECT_EQ(leftovers(s.home, *listed, s.source), "") << "killed at step " << k;
    EXPECT_EQ(s.warnings.lines, std::vector<std::string>{}) << k;
    if (listed->empty()) {
      EXPECT_EQ(snapshot(s.source), s.want) << k;
    } else {
      ++kept;
      ASSERT_EQ(listed->size(), 1u) << k;
      EXPECT_EQ(snapshot(payload_of(s.home, listed->front())), s.want) << k;
      EXPECT_TRUE(exists(pathx::join(s.source, "a/b/h1.js"))) << k;
    }
    ASSERT_TRUE(fs::moves::remove_tree(kSomeoneElse, filler).ok());
    if (!killed) break;
  }
  EXPECT_GT(k, 20);
  EXPECT_LT(k, kMaxSteps);
  EXPECT_GT(kept, 0);
  RecordProperty("move_steps", k);
  RecordProperty("kept", kept);
}

}  // namespace
}  // namespace orlo::trash
