/*
 * Checks how the commands about the disk choose a volume, work out its figures and word their
 * failures. The path runs from the home folder, resolved and folded, over the list of mount points
 * to the one volume that is measured, and the fake shell's log shows which of these steps took
 * place. The first tests call the single functions with made-up volumes; the later ones run the
 * commands by name through the harness. The home folder and access status commands are covered
 * here as well, mainly for which lock they need.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "command/disk_overview.h"
#include "command/disk_records.h"
#include "command_fixture.h"
#include "fs/files.h"
#include "platform/platform.h"
#include "serial/json.h"

namespace vantor::testing {
namespace {

using command::DiskOverviewSource;
using orlo::platform::FullDiskAccessStatus;
using Strings = std::vector<std::string>;

// The overview's JSON, or the failure text.
std::string shown(const orlo::Result<command::DiskOverviewCommandResponse>& overview) {
  // A failure and a result come out as the same kind of text, so one expected string per row
  // covers both.
  if (!overview.ok()) return overview.error().message();
  return value_of(orlo::serial::to_json(*overview));
}

// Resolving needs the path to exist, folding works on the text alone; the table has rows for each
// so that neither hides the other.
TEST(DiskCommands, ComparablePathResolvesTheFileSystemThenFoldsTheDataVolume) {
  const Home fixture;
  const std::string real = fixture.home;
  orlo::testing::make_dirs(real + "/Users/a");
  orlo::testing::make_symlink(real + "/Users", fixture.root / "link");
  struct Case {
    std::string path;
    std::string want;
  };
  // Folding drops "." parts, doubled and trailing slashes, but leaves ".." standing when the path
  // cannot be resolved. The prefix must end at a whole component, so "/System/Volumes/DataX" is
  // not touched.
  const std::vector<Case> cases = {
      // Nothing of these exists here: kept as given, then folded.
      {"/System/Volumes/Data/Users/a", "/Users/a"},
      {"/System/Volumes/Data", "/"},
      {"/System/Volumes/Data/", "/"},
      {"/System/Volumes/Data//Users/./a/", "/Users/a"},
      {"/System/Volumes/DataX/a", "/System/Volumes/DataX/a"},
      {"/System/Volumes", "/System/Volumes"},
      {"/Users/a/../b", "/Users/a/../b"},
      {"relative/x", "relative/x"},
      // Links and dot parts are resolved where the path exists.
      {fixture.root / "link/a", real + "/Users/a"},
      {real + "/Users/./a/../a/", real + "/Users/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command::comparable_disk_path(c.path), c.want) << c.path;
  }
}

// A volume holds the home if its folded path does, but volumes are ranked by the length of the
// mount point as reported. The data volume folds to "/" and so holds any absolute path, while it
// ranks with 20 characters: it beats "/Volumes/Backup" with 15 and loses to
// "/Volumes/ExternalDisk01" with 23.
TEST(DiskCommands, ChoosesTheVolumeByReportedMountPointLength) {
  struct Case {
    std::string label;
    std::string home;
    std::vector<DiskOverviewSource> sources;
    std::string want;  // the chosen source's total, or the failure text
  };
  // The totals differ within each row, so the total alone identifies the chosen source. In the
  // last row the longest match has no capacity, and the choice does not fall back to the next
  // volume.
  const std::vector<Case> cases = {
      {"the data volume over root", "/Users/a", {{"/", 1, 0}, {"/System/Volumes/Data", 2, 0}}, "2"},
      {"the data volume over root in either order", "/Users/a", {{"/System/Volumes/Data", 2, 0}, {"/", 1, 0}}, "2"},
      {"the data volume matches a home on another volume",
       "/Volumes/Backup/u",
       {{"/", 1, 0}, {"/System/Volumes/Data", 2, 0}, {"/Volumes/Backup", 3, 0}},
       "2"},
      {"without the data volume the holding volume",
       "/Volumes/Backup/u",
       {{"/", 1, 0}, {"/Volumes/Backup", 3, 0}},
       "3"},
      {"a mount point longer than the data volume's",
       "/Volumes/ExternalDisk01/u",
       {{"/System/Volumes/Data", 2, 0}, {"/Volumes/ExternalDisk01", 4, 0}},
       "4"},
      {"a volume under /Volumes never holds /Users", "/Users/a", {{"/", 1, 0}, {"/Volumes/Backup", 3, 0}}, "1"},
      {"whole components only", "/Volumes/Backup2/u", {{"/", 1, 0}, {"/Volumes/Backup", 3, 0}}, "1"},
      {"a tie goes to the later", "/srv/x", {{"/srv", 5, 0}, {"/", 1, 0}, {"/srv", 6, 0}}, "6"},
      {"a tie between spellings goes to the later", "/srv/x", {{"/srv/", 5, 0}, {"//srv", 6, 0}}, "6"},
      {"a home under the data volume is compared folded", "/System/Volumes/Data/Users/a", {{"/Users", 7, 0}}, "7"},
      {"nothing mounted", "/Users/a", {}, "no disk found for path /Users/a"},
      {"the missing path is shown folded", "/System/Volumes/Data/Users/a", {}, "no disk found for path /Users/a"},
      {"nothing holds it", "/Users/a", {{"/Volumes/Backup", 3, 0}}, "no disk found for path /Users/a"},
      {"the chosen volume without capacity, though another has it",
       "/home/u",
       {{"/", 1, 0}, {"/home", 0, 0}},
       "failed to read disk capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto overview = command::disk_overview_for_path(c.home, c.sources);
    EXPECT_EQ(overview.ok() ? fmt::format("{}", overview->total_bytes) : overview.error().message(), c.want);
  }
}

TEST(DiskCommands, UsedShareIsTheUnroundedDivisionInItsShortestForm) {
  struct Case {
    std::uint64_t total, available;
    std::string want;
  };
  // The share is divided first and multiplied by 100 afterwards: a third gives 33.33333333333333,
  // where 100 / 3 would print 33.333333333333336. More available than total, 150 of 100, counts as
  // 0 used instead of wrapping around, and a total of 0 is a failure, not a division.
  const std::vector<Case> cases = {
      {1000, 250, R"({"total_bytes":1000,"available_bytes":250,"used_bytes":750,"used_percent":75.0})"},
      {3, 2, R"({"total_bytes":3,"available_bytes":2,"used_bytes":1,"used_percent":33.33333333333333})"},
      {3, 1, R"({"total_bytes":3,"available_bytes":1,"used_bytes":2,"used_percent":66.66666666666666})"},
      {100, 150, R"({"total_bytes":100,"available_bytes":150,"used_bytes":0,"used_percent":0.0})"},
      {7, 0, R"({"total_bytes":7,"available_bytes":0,"used_bytes":7,"used_percent":100.0})"},
      {UINT64_MAX,
       0,
       R"({"total_bytes":18446744073709551615,"available_bytes":0,"used_bytes":18446744073709551615,"used_percent":100.0})"},
      {0, 0, "failed to read disk capacity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(command::disk_overview_of(c.total, c.available)), c.want) << c.total << " " << c.available;
  }
}

TEST(DiskCommands, ListsTheVolumesAfreshAndMeasuresOnlyTheChosenOne) {
  struct Case {
    std::string label;
    std::string failing;  // the fake's seam that fails, if any
    std::string want;
    Strings log;
  };
  const std::vector<Case> cases = {
      {"measured",
       "",
       R"({"total_bytes":40,"available_bytes":10,"used_bytes":30,"used_percent":75.0})",
       {"mounts", "measure /home"}},
      {"the chosen volume cannot be measured", "measure", "failed to read disk capacity", {"mounts", "measure /home"}},
      {"the volumes cannot be listed", "mounts", "failed to read disk capacity", {"mounts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shell::FakeShell fake;
    const Seams seams = fake.seams();
    // Three volumes are mounted but only two have figures. "/srv" needs none, as it does not hold
    // the home and is never measured.
    fake.set_mounts({"/", "/home", "/srv"});
    fake.set_volume("/", DiskSnapshot{.available_bytes = 1, .total_bytes = 2});
    fake.set_volume("/home", DiskSnapshot{.available_bytes = 10, .total_bytes = 40});
    // The seam's own text, "refused", does not appear in the answer; both faults give the same
    // fixed message and only the log tells them apart.
    if (!c.failing.empty()) fake.fail(c.failing, "refused");
    EXPECT_EQ(shown(command::read_disk_overview("/home/u", seams)), c.want);
    EXPECT_EQ(fake.log(), c.log);
  }
}

TEST(DiskCommands, OverviewAnswersTheFiguresOfTheHomeFoldersVolume) {
  CommandHarness h;
  // The folder above the home is mounted as a volume of its own, so it is the longest match and
  // wins over "/" on whatever machine the test runs.
  h.fake.set_mounts({"/", h.home.root.path(), "/srv"});
  h.fake.set_volume(h.home.root.path(), DiskSnapshot{.available_bytes = 2, .total_bytes = 3});
  EXPECT_EQ(value_of(h.run("disk_overview")),
            R"({"total_bytes":3,"available_bytes":2,"used_bytes":1,"used_percent":33.33333333333333})");
  EXPECT_EQ(h.fake.log(), (Strings{"mounts", "measure " + h.home.root.path()}));

  // Every call measures afresh.
  h.fake.clear_log();
  // With the free space gone, a remembered first answer would still say 33 percent; the new one
  // has to say 100.
  h.fake.set_volume(h.home.root.path(), DiskSnapshot{.available_bytes = 0, .total_bytes = 3});
  EXPECT_EQ(value_of(h.run("disk_overview", R"({"request":{"ignored":1}})")),
            R"({"total_bytes":3,"available_bytes":0,"used_bytes":3,"used_percent":100.0})");
  EXPECT_EQ(h.fake.log(), (Strings{"mounts", "measure " + h.home.root.path()}));
}

// The log in each row shows how far the command got. The lock and the job fail before the mounts
// are listed, a missing volume fails before anything is measured.
TEST(DiskCommands, OverviewFailures) {
  struct Case {
    std::string label;
    std::function<void(CommandHarness&)> arrange;
    std::string want;  // "{home}" stands for the resolved home folder
    Strings log;
  };
  const std::vector<Case> cases = {
      {"poisoned service lock",
       [](CommandHarness& h) { poison(AppStateAccess::service(*h.state)); },
       "failed to lock service: poisoned lock: another task failed inside",
       {}},
      {"the job ends abnormally",
       [](CommandHarness& h) {
         // The hook throws for this command only, and the answer puts the name of the task in
         // front of the exception's text.
         h.hooks.before_job = [](std::string_view command) {
           if (command == "disk_overview") throw std::runtime_error("worker lost");
         };
       },
       "failed to join disk overview task: worker lost",
       {}},
      {"nothing mounted holds the home folder",
       [](CommandHarness& h) { h.fake.set_mounts({"/srv"}); },
       "no disk found for path {home}",
       {"mounts"}},
      {"the volume reports no capacity",
       [](CommandHarness& h) { h.fake.set_volume("/", DiskSnapshot{}); },
       "failed to read disk capacity",
       {"mounts", "measure /"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CommandHarness h;
    // The base is a setup that would succeed, so each row's change is the sole cause of its
    // failure.
    h.fake.set_mounts({"/"});
    h.fake.set_volume("/", DiskSnapshot{.available_bytes = 1, .total_bytes = 2});
    c.arrange(h);
    // The failure names the resolved home, which differs from the harness's spelling when the
    // temporary folder is reached through a link.
    const std::string real_home = *orlo::fs::real_path(h.home.home);
    EXPECT_EQ(error_of(h.run("disk_overview")), fmt::format(fmt::runtime(c.want), fmt::arg("home", real_home)));
    EXPECT_EQ(h.fake.log(), c.log);
  }
}

// The home folder as the engine service holds it, unresolved, as a JSON
// string; the command takes nothing of its request.
TEST(DiskCommands, HomeFolderAnswersTheServicesHome) {
  CommandHarness h;
  const std::string want = fmt::format("\"{}\"", h.home.home);
  EXPECT_EQ(value_of(h.run("home_folder")), want);
  EXPECT_EQ(value_of(h.run("home_folder", R"({"request":{"ignored":1}})")), want);
  // The answer comes from the service alone: no mounts are listed and no volume is measured, and
  // the lock on the service is the one thing that can fail it below.
  EXPECT_TRUE(h.fake.log().empty());

  poison(AppStateAccess::service(*h.state));
  EXPECT_EQ(error_of(h.run("home_folder")), fmt::format("failed to lock service: {}", kPoisoned));
}

TEST(DiskCommands, FullDiskAccessStatusAnswersTheProbeAndTheSystemAndNeverFails) {
  using orlo::platform::System;
  struct Case {
    std::shared_ptr<const orlo::platform::Platform> platform;
    std::string want;
  };
  // The flag "granted" is true for a clear grant only; denied and unknown both give false and
  // differ just in the status text. A missing home ends as unknown, not as a failed call.
  const std::vector<Case> cases = {
      {std::make_shared<orlo::platform::LinuxPlatform>(), R"({"status":"granted","granted":true,"platform":"linux"})"},
      {std::make_shared<FixedPlatform>(FullDiskAccessStatus::Granted),
       R"({"status":"granted","granted":true,"platform":"linux"})"},
      {std::make_shared<FixedPlatform>(FullDiskAccessStatus::Denied),
       R"({"status":"denied","granted":false,"platform":"linux"})"},
      {std::make_shared<FixedPlatform>(FullDiskAccessStatus::Unknown, System::MacOs),
       R"({"status":"unknown","granted":false,"platform":"macos"})"},
      // No home folder to probe.
      {std::make_shared<orlo::platform::MacOsPlatform>(std::nullopt),
       R"({"status":"unknown","granted":false,"platform":"macos"})"},
  };
  for (const auto& c : cases) {
    CommandHarness h;
    // The platform is swapped before the call, so the answer reflects the row's status and system
    // and not the machine the test runs on.
    h.platform = c.platform;
    poison(AppStateAccess::service(*h.state));  // takes no lock
    EXPECT_EQ(value_of(h.run("full_disk_access_status")), c.want);
  }
}

}  // namespace
}  // namespace vantor::testing
