/*
 * Checks the low-space monitor from its parts up to the running task: choosing the mount that
 * holds a path, measuring that mount, turning the measurement into a whole percentage, and the
 * loop that notifies from it. A fake system records calls as text, so the tests can compare the
 * order of calls as well as the results. The loop tests drive one pass at a time, and a latch
 * carried between passes keeps a long low period to one notification. The mount-table tests at the
 * end parse fixed text and then query the real machine.
 */
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "disk_monitor.h"
#include "mounts.h"
#include "state_fixture.h"

namespace vantor::disk_monitor {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using state::AppStateAccess;
using testing::Harness;

TEST(SelectVolume, TheLongestWholeComponentPrefixWinsAndTheLastOfATie) {
  struct Case {
    std::string label;
    std::string path;
    Strings mounts;
    std::string want;  // a mount point, or the error text
  };
  // A shared start is not enough: "/Volumes/x" begins with the letters of "/Vol", but the next
  // character is "u" and not a slash, so "/" wins. Spellings such as "/a//" and "/a/." rank as
  // equal, yet the answer is the text exactly as it was listed.
  const std::vector<Case> cases = {
      {"root holds everything", "/home/u", {"/"}, "/"},
      {"not a whole component", "/Volumes/x", {"/", "/Vol"}, "/"},
      {"whole component", "/Vol/x", {"/", "/Vol"}, "/Vol"},
      {"the mount point itself", "/home", {"/home", "/"}, "/home"},
      {"longest wins whatever the order", "/home/u/a", {"/home/u", "/", "/home"}, "/home/u"},
      {"a trailing slash counts as the same point", "/data/x", {"/", "/data/"}, "/data/"},
      {"tie: last listed", "/home/u", {"/", "/home", "/home"}, "/home"},
      {"tie between spellings: last listed", "/a/b", {"/a//", "/a/."}, "/a/."},
      {"none", "/home/u", {"/srv", "/home/v"}, "no disk found for path /home/u"},
      {"nothing mounted", "/x", {}, "no disk found for path /x"},
      {"not UTF-8", "/d\xff", {"/e"}, "no disk found for path /d\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto chosen = select_volume(c.path, c.mounts);
    // One column serves both outcomes: the mount point on success, the message on failure. The
    // byte 0xff is not valid UTF-8, so the message shows the replacement character in its place.
    EXPECT_EQ(chosen.ok() ? *chosen : chosen.error().message(), c.want);
  }
}

TEST(ReadDiskSnapshot, MeasuresOnlyTheChosenVolume) {
  shell::FakeShell fake;
  Seams seams = fake.seams();
  fake.set_mounts({"/", "/home", "/srv"});
  // /srv stays without a volume, which is what makes the second call below fail.
  fake.set_volume("/home", DiskSnapshot{.available_bytes = 1, .total_bytes = 2});
  auto snapshot = read_disk_snapshot("/home/u", seams);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(*snapshot, (DiskSnapshot{1, 2}));
  EXPECT_EQ(fake.log(), (Strings{"mounts", "measure /home"}));

  // The chosen volume failing to measure is its error; no other is tried.
  fake.clear_log();
  auto failed = read_disk_snapshot("/srv/x", seams);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(fake.log(), (Strings{"mounts", "measure /srv"}));
}

TEST(FreePercent, RoundsDownAndIsZeroWhenItCannotBeComputed) {
  struct Case {
    std::uint64_t available, total;
    unsigned want;
  };
  // 159 of 1000 is 15.9 % and gives 15. UINT64_MAX / 100 + 1 is the smallest amount whose product
  // with 100 no longer fits in 64 bits; the answer is then 0, although the true share is just over
  // 1 %. One less still fits and rounds down to 0. More available than total is capped at 100.
  const std::vector<Case> cases = {
      {15, 100, 15},
      {159, 1000, 15},
      {0, 0, 0},
      {5, 0, 0},
      {UINT64_MAX / 100 + 1, UINT64_MAX, 0},
      {UINT64_MAX / 100, UINT64_MAX, 0},
      {100, 100, 100},
      {300, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.available, c.total));
    EXPECT_EQ(unsigned{free_percent(DiskSnapshot{c.available, c.total})}, c.want);
  }
}

// One pass of a story: what is set before it, and what it must do.
struct Step {
  std::string label;
  // May be null: the pass then runs on whatever the step before left in place.
  std::function<void(Harness&)> before;
  // True means exactly one notification in this pass, false means none.
  bool alerts;
  // The latch after the pass; it can stay set without a new alert.
  bool latched;
  std::chrono::nanoseconds sleep;
};

// With a total of 100 bytes the available bytes are the percentage itself, so rounding plays no
// part in the stories.
void free_share(Harness& h, std::uint64_t percent) {
  h.fake.set_volume("/", DiskSnapshot{.available_bytes = percent, .total_bytes = 100});
}

// The threshold is an 8-bit number, so a story can also set one above 100. The default interval is
// the 300 s that the stories expect back from a pass.
void monitor(Harness& h, bool enabled, std::uint8_t threshold, std::uint64_t interval = 300) {
  testing::change_settings(*h.state, [&](auto& c) {
    c.monitor.enabled = enabled;
    c.monitor.threshold_percent = threshold;
    c.monitor.interval_seconds = interval;
  });
}

// Plays all steps against one Loop, so the latch left by one step is where the next begins. Each
// story has its own harness and starts unlatched.
void run_story(const std::string& name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  Harness h;
  ASSERT_TRUE(h.state);
  h.fake.set_mounts({"/", "/nowhere"});
  Loop loop(h.app());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    h.fake.clear_log();
    if (step.before) step.before(h);
    // Counted after the set-up, so that the difference below holds only what the pass itself sent.
    const auto before_notes = h.fake.log_of("notify").size();
    EXPECT_EQ(loop.pass(), step.sleep);
    EXPECT_EQ(h.fake.log_of("notify").size() - before_notes, step.alerts ? 1u : 0u);
    EXPECT_EQ(loop.alerted(), step.latched);
  }
}

TEST(DiskMonitor, TheLatchAlertsOncePerLowPeriod) {
  const auto interval = std::chrono::seconds(300);
  // The share is captured by value because the step runs later, inside run_story, when this call
  // has long returned.
  const auto at = [](std::uint64_t p) { return [p](Harness& h) { free_share(h, p); }; };
  const auto settings = [](bool on, std::uint8_t threshold, std::uint64_t p) {
    return [=](Harness& h) {
      monitor(h, on, threshold);
      free_share(h, p);
    };
  };
  // A share equal to the threshold is low already: 15 alerts, 16 does not. Falling further to 3
  // stays silent, and only a pass that sees 16 again arms the next alert, which 10 then sets off.
  run_story("threshold edges and re-arming",
            {
                {"16 % is above 15", settings(true, 15, 16), false, false, interval},
                {"15 % alerts", at(15), true, true, interval},
                {"still low: no second alert", at(3), false, true, interval},
                {"still low", at(15), false, true, interval},
                {"rises above", at(16), false, false, interval},
                {"falls again: second alert", at(10), true, true, interval},
            });
  // 7 bytes of 0 count as 0 % free, so a volume without a size is treated as low and latches like
  // any other.
  run_story("total 0",
            {
                {"alerts once",
                 [](Harness& h) { h.fake.set_volume("/", DiskSnapshot{.available_bytes = 7, .total_bytes = 0}); },
                 true,
                 true,
                 interval},
                {"not again", nullptr, false, true, interval},
            });
  // The share stays at 5 % throughout; the disabled pass alone clears the latch, which is why
  // switching on again alerts a second time.
  run_story("switched off while low",
            {
                {"alerts", at(5), true, true, interval},
                {"off: latch reset, the interval still kept", settings(false, 15, 5), false, false, interval},
                {"on again: alerts again", settings(true, 15, 5), true, true, interval},
            });
  run_story("threshold 0",
            {
                {"1 % is not low", settings(true, 0, 1), false, false, interval},
                {"below 1 % is", at(0), true, true, interval},
            });
  // The free share is capped at 100, so with a threshold of 100 or more no measurement can rise
  // above it and the latch stays set.
  run_story("threshold 100 and more",
            {
                {"100: all free still alerts", settings(true, 100, 100), true, true, interval},
                {"200: stays low", settings(true, 200, 100), false, true, interval},
            });
  run_story("poisoned service lock",
            {
                {"alerts", at(5), true, true, interval},
                {"poisoned: 5 s, latch kept",
                 [](Harness& h) {
                   // 50 % would clear the latch if the pass got as far as measuring; that it stays
                   // set shows the pass stopped at the lock.
                   free_share(h, 50);
                   testing::poison(AppStateAccess::service(*h.state));
                 },
                 false,
                 true,
                 background::kRetryPause},
            });
  // The volume's space is high now, but the pass cannot see it.
  const auto failing = [](std::string op) {
    return [op](Harness& h) {
      free_share(h, 50);
      // Drops the failure of the step before, so that just one operation fails at a time.
      h.fake.clear_failures();
      h.fake.fail(op, "Input/output error (os error 5)");
    };
  };
  run_story("the chosen volume cannot be measured",
            {
                {"alerts", at(5), true, true, interval},
                {"measure fails: latch kept", failing("measure"), false, true, interval},
                {"listing fails: latch kept", failing("mounts"), false, true, interval},
                {"no volume holds the home: latch kept",
                 [](Harness& h) {
                   // Without this the listing would still fail from the step before and the
                   // missing mount would go untested.
                   h.fake.clear_failures();
                   h.fake.set_mounts({"/nowhere"});
                 },
                 false,
                 true,
                 interval},
                {"measurable again and high", [](Harness& h) { h.fake.set_mounts({"/"}); }, false, false, interval},
            });
}

TEST(DiskMonitor, ThePassReadsSettingsAfreshAndTellsTheShareAndThreshold) {
  Harness h;
  ASSERT_TRUE(h.state);
  h.fake.set_mounts({"/"});
  h.fake.set_volume("/", DiskSnapshot{.available_bytes = 9, .total_bytes = 100});
  // Built before the settings change, so the 42 s and the 12 % below can only come from reading
  // them during the pass.
  Loop loop(h.app());
  monitor(h, true, 12, 42);
  h.fake.clear_log();
  EXPECT_EQ(loop.pass(), 42s);
  EXPECT_EQ(h.fake.log(),
            (Strings{"mounts",
                     "measure /",
                     "notify Vantor Disk Space Alert | Free space is at 9% (threshold 12%). Open Vantor to clean up "
                     "space."}));

  // Disabled, it measures nothing and still wakes once per interval.
  for (const auto& c : testing::interval_cases()) {
    SCOPED_TRACE(c.seconds);
    // The expected sleep is the same for both values; only the number of measurements differs.
    for (bool enabled : {false, true}) {
      monitor(h, enabled, 12, c.seconds);
      h.fake.clear_log();
      EXPECT_EQ(loop.pass(), c.sleep);
      EXPECT_EQ(h.fake.log_of("measure").size(), enabled ? 1u : 0u);
    }
  }
}

TEST(DiskMonitor, SpawnedItChecksAtOnceAndSleepsTheInterval) {
  // The task never ends, so what it uses lives until the process does.
  static auto* h = new Harness();
  static auto* parked = new std::promise<void>();
  ASSERT_TRUE(h->state);
  h->fake.set_mounts({"/"});
  h->fake.set_volume("/", DiskSnapshot{.available_bytes = 1, .total_bytes = 100});
  // The promise is never fulfilled, so the task stops in its first sleep and the log holds one
  // single pass. A second sleep could not use this hook, since a promise hands out its future
  // once.
  h->fake.on_sleep([](std::chrono::nanoseconds) { parked->get_future().wait(); });
  spawn(h->app());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The sleep is the last thing a pass logs, so once it appears the entries before it are
  // complete. The deadline keeps a task that never sleeps from hanging the test.
  while (h->fake.log_of("sleep").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // No settings were changed, so this also fixes the defaults: threshold 15 % and 300 s, written
  // in nanoseconds.
  EXPECT_EQ(h->fake.log(),
            (Strings{"mounts",
                     "measure /",
                     "notify Vantor Disk Space Alert | Free space is at 1% (threshold 15%). Open Vantor to clean up "
                     "space.",
                     "sleep 300000000000ns"}));
}

TEST(Mountinfo, MountPointsInOrderWithEscapesUndoneAndKernelFileSystemsLeftOut) {
  // The file system type follows the lone "-", and the number of optional fields before that
  // varies from none to two, so it has no fixed position. Escapes are three octal digits: 040 is a
  // space, 011 a tab, 012 a newline, 134 a backslash. The last line has no newline at its end.
  const std::string text = "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
                           "23 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                           "24 23 0:22 / /sys rw - sysfs sysfs rw\n"
                           "25 23 8:2 / /mnt/my\\040disk rw,relatime shared:3 master:1 - ext4 /dev/sdb1 rw\n"
                           "26 23 0:23 / /dev/pts rw - devpts devpts rw\n"
                           "27 23 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
                           "28 23 0:25 / /tab\\011new\\012slash\\134 rw - tmpfs tmpfs rw\n"
                           "29 23 0:26 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw\n"
                           "30 23 0:27 / /run/user/1000/doc rw - fuse.portal portal rw\n"
                           "31 23 0:28 / /odd\\\\x rw - tmpfs tmpfs rw\n"
                           "malformed line\n"
                           "32 23 0:29 / /no-separator rw ext4\n"
                           "33 23 0:30 / /efi rw - efivarfs efivarfs rw";
  // The order is that of the text. The two backslashes in "/odd" are followed by no octal digits
  // and stay as they are; lines without the separator are passed over.
  EXPECT_EQ(mounts::parse_mountinfo(text),
            (Strings{"/", "/mnt/my disk", "/tab\tnew\nslash\\", "/run/user/1000/doc", "/odd\\\\x"}));
  EXPECT_TRUE(mounts::parse_mountinfo("").empty());
}

TEST(Mountinfo, TheRunningSystemListsAndMeasuresItsRoot) {
  auto points = mounts::read_mount_points();
  ASSERT_TRUE(points.ok()) << points.error().full_text();
  EXPECT_NE(std::find(points->begin(), points->end(), "/"), points->end());
  auto root = mounts::measure_volume("/");
  ASSERT_TRUE(root.ok());
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_LE(root->available_bytes, root->total_bytes);
  auto missing = mounts::measure_volume("/no/such/mount");
  ASSERT_FALSE(missing.ok());
  // The same text the fake gives for a mount without a volume, which keeps the fake and the real
  // call alike.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantor::disk_monitor
