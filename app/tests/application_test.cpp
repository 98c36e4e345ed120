/*
 * Checks how the application turns shell events into window, tray and exit operations, how
 * quitting waits for running moves, and what setup does in which order. The handlers run against a
 * fake shell, and the cases compare its log with the expected operations. The quit cases also use
 * real job threads: a hook holds chosen commands at their start, the test quits while they are
 * held, then lets them go and watches for the exit. Log entries made while preparing a case are
 * cleared before the step under test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "reclaim_fixture.h"
#include "shell/fake.h"
#include "state_fixture.h"

namespace vantor::application {
namespace {

using shell::FakeShell;
using shell::IconEvent;
using testing::CleanupHarness;
using testing::Harness;
using Strings = std::vector<std::string>;

// The first row is the one accepted event; each later row changes a single field of it, so a
// failure points at the kind, button or state that was wrongly let through.
TEST(Application, OnlyAReleasedLeftClickOnTheIconShowsTheWindow) {
  using K = IconEvent::Kind;
  using B = IconEvent::Button;
  using S = IconEvent::State;
  struct Case {
    IconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{K::Click, B::Left, S::Released}, true},
      {{K::Click, B::Left, S::Pressed}, false},
      {{K::Click, B::Right, S::Released}, false},
      {{K::Click, B::Middle, S::Released}, false},
      {{K::DoubleClick, B::Left, S::Released}, false},
      {{K::Enter, B::Left, S::Released}, false},
      {{K::Move, B::Left, S::Released}, false},
      {{K::Leave, B::Left, S::Released}, false},
  };
  for (const Case& c : cases) {
    FakeShell fake;
    on_menu_bar_icon_event(fake, c.event);
    EXPECT_EQ(fake.log(), c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{})
        << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button) << " "
        << static_cast<int>(c.event.state);
  }
}

// Ids are matched whole and with case: "Open_main" and "quit_app " with its trailing space do
// nothing. A new harness for each row keeps the exit of one choice out of the next row's log.
TEST(Application, MenuChoicesByExactId) {
  struct Case {
    std::string_view id;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"open_main", {"show"}},
      {"quit_app", {"exit 0"}},
      {"Open_main", {}},
      {"quit_app ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Harness h;
    on_menu_event(h.app(), c.id);
    EXPECT_EQ(h.fake.log(), c.log) << c.id;
  }
}

TEST(Application, ALinkShowsTheWindowOnlyWhenItsPayloadIsAListOfUrls) {
  struct Case {
    std::string_view payload;
    bool shows;
  };
  const Case cases[] = {
      {"[]", true},
      {R"(["vantor://open"])", true},
      {R"(["vantor://a", "https://example.com/x"])", true},
      {"not json", false},
      {"[1]", false},
      {R"(["no scheme"])", false},
      {R"(["vantor://a", "relative/path"])", false},
      {"{}", false},
      {R"("vantor://a")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    FakeShell fake;
    on_deep_link_opened(fake, c.payload);
    EXPECT_EQ(fake.log(), c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{}) << c.payload;
  }
}

TEST(Application, ASecondLaunchShowsTheWindowAndClosingMainOnlyHidesItWhileTheIconIsShown) {
  Harness h;
  ASSERT_TRUE(h.fake.create_tray({}).ok());
  ASSERT_TRUE(h.fake.set_tray_visible(true).ok());
  // Making the icon and showing it are logged too; clearing here leaves just the entries of the
  // events below.
  h.fake.clear_log();
  on_second_instance(h.fake, {"--x", "vantor://y"}, "/somewhere");
  // True means the application dealt with the close itself. The window labelled "other", and an
  // event of another kind for "main", give false and log nothing.
  EXPECT_TRUE(on_run_event(h.app(), {RunEvent::Kind::CloseRequested, "main"}));
  EXPECT_FALSE(on_run_event(h.app(), {RunEvent::Kind::CloseRequested, "other"}));
  EXPECT_FALSE(on_run_event(h.app(), {RunEvent::Kind::Other, "main"}));
  EXPECT_EQ(h.fake.log(), (Strings{"show", "hide"}));
}

// Hiding needs an icon that was made, is set visible and has a host to show it. The first row has
// all three; the others lack at least one, and there the close must exit, or the user would have
// no icon to bring the window back with.
TEST(Application, ClosingMainWhereNoIconIsShownQuits) {
  struct Case {
    const char* label;
    bool made;
    bool visible;
    bool host;
    Strings log;
  };
  const Case cases[] = {
      {"shown", true, true, true, {"hide"}},
      {"no icon made", false, false, true, {"exit 0"}},
      {"hidden by the setting", true, false, true, {"exit 0"}},
      {"no host on the bus", true, true, false, {"exit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    if (c.made) {
      ASSERT_TRUE(h.fake.create_tray({}).ok());
    }
    // Also called in the row that made no icon, where it must still succeed.
    ASSERT_TRUE(h.fake.set_tray_visible(c.visible).ok());
    h.fake.set_tray_host(c.host);
    h.fake.clear_log();
    EXPECT_TRUE(on_run_event(h.app(), {RunEvent::Kind::CloseRequested, "main"}));
    EXPECT_FALSE(on_run_event(h.app(), {RunEvent::Kind::CloseRequested, "other"}));
    EXPECT_EQ(h.fake.log(), c.log);
  }
}

// Holds each job of the commands named at its start until let go, and
// records every job that began. Declared after the harness, so it lets go
// of every job before the harness joins its pool.
class HeldJobs {
 public:
  // The state sits behind a shared pointer because the hook given to the harness is copied about
  // and may be called after this object is gone.
  explicit HeldJobs(std::set<std::string> held) : shared_(std::make_shared<Shared>()) {
    shared_->held = std::move(held);
  }
  // Emptying the set makes the wait condition true for every held job at once, and for jobs that
  // begin later.
  ~HeldJobs() {
    std::lock_guard lock(shared_->mu);
    shared_->held.clear();
    shared_->cv.notify_all();
  }
  HeldJobs(const HeldJobs&) = delete;
  HeldJobs& operator=(const HeldJobs&) = delete;

  // The returned function holds its own reference to the shared state and none to this object.
  std::function<void(std::string_view)> hook() const {
    return [shared = shared_](std::string_view command) {
      std::unique_lock lock(shared->mu);
      // Recorded before the wait, so wait_begun can see a job that is still held.
      shared->begun.emplace_back(command);
      shared->cv.notify_all();
      // The wait gives up the mutex, so other jobs can be recorded and release can change the set
      // meanwhile. A command that was not named passes straight through.
      shared->cv.wait(lock, [&] { return !shared->held.contains(std::string(command)); });
    };
  }
  // Counts jobs of all commands together, held or not. False means the time ran out first.
  bool wait_begun(std::size_t count) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, testing::kCommandHang, [&] { return shared_->begun.size() >= count; });
  }
  Strings begun() const {
    std::lock_guard lock(shared_->mu);
    return shared_->begun;
  }
  // Lets go of the jobs of this command that are waiting now and of those that begin later, since
  // the name leaves the set for good.
  void release(const std::string& command) {
    std::lock_guard lock(shared_->mu);
    shared_->held.erase(command);
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> held;
    Strings begun;
  };
  std::shared_ptr<Shared> shared_;
};

// Whether `done` holds before the deadline a hung run would reach.
bool soon(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kCommandHang;
  while (!done()) {
    // Looked at after `done` has failed, so the condition is tried at least once however late the
    // thread is scheduled.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One command name with its arguments as JSON text, in the form the harness's start takes.
struct MoveCase {
  std::string command;
  std::string args;
};

// The commands that move the user's items or the restore area's, each with
// a request that works in a home holding ~/work/a as the stored scan.
std::vector<MoveCase> move_cases() {
  // Both release commands take the same selection, so it is built once. The restore rows use an
  // empty id list, which needs nothing in the restore area.
  const std::string selection = CleanupHarness::selection_args({"a"});
  return {
      {"reclaim_apply", selection},
      {"reclaim_apply_with_progress", selection},
      {"restore_apply", R"({"request":{"trash_ids":[]}})"},
      {"restore_delete", R"({"request":{"trash_ids":[]}})"},
      {"restore_delete_by_risk", R"({"request":{"risk_level":"Safe"}})"},
  };
}

// The user's ways out; the close is of a window with no icon to come back by.
struct Way {
  const char* label;
  std::function<void(App)> quit;
};
std::vector<Way> quit_ways() {
  return {
      {"Quit Vantor", [](App app) { on_menu_event(app, kQuitAppItem); }},
      {"Ctrl+Q", [](App app) { quit(app); }},
      {"close",
       [](App app) {
         // No icon is made in these runs, so closing the main window takes the exit path and not
         // the hiding one.
         EXPECT_TRUE(on_run_event(app, {RunEvent::Kind::CloseRequested, "main"}));
       }},
  };
}

// Runs five commands against three ways out, fifteen combinations, each with a new harness so that
// no quit already asked for carries over to the next.
TEST(Application, QuitWaitsForTheReleaseOrRestoreThatRunsAndLetsNoneBegin) {
  for (const MoveCase& move : move_cases()) {
    for (const Way& way : quit_ways()) {
      SCOPED_TRACE(move.command + " / " + way.label);
      CleanupHarness h;
      h.store({h.folder_item("a", 100)});
      ASSERT_TRUE(h.selection_inside({"a"}));
      HeldJobs jobs({move.command});
      h.hooks.before_job = jobs.hook();
      auto running = h.start(move.command, move.args);
      // The quit must find the move already running; without this wait it could come first and
      // exit at once.
      ASSERT_TRUE(jobs.wait_begun(1));

      // Asked twice on purpose: the check at the end wants one "exit 0", so a repeated request
      // must not add another.
      way.quit(h.app());
      way.quit(h.app());
      // A move asked for after the quit is turned away before its job begins. It gets an error as
      // its answer, and the list of begun jobs still has the single first entry.
      auto late = h.start(move.command, move.args);
      EXPECT_EQ(testing::error_of(late->wait()), "command ended without an answer");
      EXPECT_EQ(jobs.begun(), Strings{move.command});
      // The window stays as it is while the move runs.
      EXPECT_EQ(h.fake.log_of("exit"), Strings{});
      EXPECT_EQ(h.fake.log_of("hide"), Strings{});

      jobs.release(move.command);
      EXPECT_TRUE(running->wait().ok());
      // The move's answer does not show that the exit has been logged yet, so the log is polled.
      EXPECT_TRUE(soon([&] { return !h.fake.log_of("exit").empty(); }));
      EXPECT_EQ(h.fake.log_of("exit"), Strings{"exit 0"});
    }
  }
}

// Three commands are held, two of them moves. The exit must wait until the count of moves falls
// from 2 through 1 to 0, and the listing must not add to that count.
TEST(Application, QuitWaitsForTheLastOfTwoMovesAndForNoOtherCommand) {
  CleanupHarness h;
  HeldJobs jobs({"restore_list", "restore_apply", "restore_delete"});
  h.hooks.before_job = jobs.hook();
  const std::string none = R"({"request":{"trash_ids":[]}})";
  auto listing = h.start("restore_list");
  auto restoring = h.start("restore_apply", none);
  auto deleting = h.start("restore_delete", none);
  ASSERT_TRUE(jobs.wait_begun(3));

  quit(h.app());
  jobs.release("restore_apply");
  EXPECT_TRUE(restoring->wait().ok());
  // Waits until the finished move has left the count. Checking for the missing exit earlier would
  // prove little, as the application might not have noticed the end yet.
  EXPECT_TRUE(soon([&] { return h.state->moves().running() == 1; }));
  EXPECT_EQ(h.fake.log_of("exit"), Strings{});
  jobs.release("restore_delete");
  EXPECT_TRUE(deleting->wait().ok());
  EXPECT_TRUE(soon([&] { return !h.fake.log_of("exit").empty(); }));
  EXPECT_EQ(h.fake.log_of("exit"), Strings{"exit 0"});
  // The listing never held the quit back.
  EXPECT_FALSE(listing->answered());
}

// Collects the names of the background tasks in the order they are started. The recorders keep a
// pointer to this object, so it has to stay in place for as long as they can be called.
struct Started {
  std::vector<std::string> tasks;
  BackgroundTasks recorders() {
    return {[this](App) { tasks.push_back("disk_monitor"); }, [this](App) { tasks.push_back("scheduled_scan"); }};
  }
};

// The icon is created under both settings and the setting decides just its visibility, so the log
// differs in its last entry alone. The tasks start either way.
TEST(Application, SetupMakesTheIconAsTheSettingSaysThenStartsTheTasks) {
  for (bool enabled : {true, false}) {
    testing::Harness h;
    FakeShell& fake = h.fake;
    Started started;
    ASSERT_TRUE(setup_application(h.app(), enabled, started.recorders()).ok());
    EXPECT_EQ(fake.log(),
              (std::vector<std::string>{"tray-create van-tor-tray Vantor open_main=Open Vantor "
                                        "quit_app=Quit Vantor",
                                        enabled ? "tray true" : "tray false"}));
    EXPECT_EQ(started.tasks, (std::vector<std::string>{"disk_monitor", "scheduled_scan"}));

    // The icon's own handlers are this module's.
    auto tray = fake.tray();
    ASSERT_TRUE(tray);
    // Drops the entries of setup, leaving what the icon's handlers do.
    fake.clear_log();
    tray->on_menu("open_main");
    tray->on_icon({IconEvent::Kind::Click, IconEvent::Button::Left, IconEvent::State::Released});
    tray->on_menu("quit_app");
    EXPECT_EQ(fake.log(), (std::vector<std::string>{"show", "show", "exit 0"}));
  }
}

// Covers both steps that can fail, making the icon and setting its visibility. The shell's message
// must come back unchanged, and no task may have been started.
TEST(Application, AFailingIconEndsSetupBeforeAnyTaskStarts) {
  for (const char* op : {"tray-create", "tray"}) {
    testing::Harness h;
    h.fake.fail(op, "no icon here");
    Started started;
    auto result = setup_application(h.app(), true, started.recorders());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "no icon here");
    EXPECT_TRUE(started.tasks.empty()) << op;
  }
}

}  // namespace
}  // namespace vantor::application
