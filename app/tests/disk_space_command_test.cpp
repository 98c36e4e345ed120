/*
 * Builds small home folders on disk, runs the disk space analysis over them and compares the
 * answers, mostly as complete JSON text with the home path replaced by "~". The expected text is
 * put together from entry and section helpers, so field order, entry order and totals are all
 * checked at once. The full command runs through a harness with a fake volume and a fixed access
 * status, while the tests for the memo, the entry limit, huge sizes and unreadable folders call
 * the measuring functions directly. Measurements are kept in a memo, so a test that changes the
 * disk needs a fresh one to see the change.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/disk_space.h"
#include "command_fixture.h"
#include "fs/files.h"
#include "platform/places.h"
#include "serial/json.h"

namespace vantor::testing {
namespace {

using command::MeasuredPaths;
using command::MeasuredSize;
using orlo::platform::FullDiskAccessStatus;
using orlo::testing::make_dirs;
using orlo::testing::make_symlink;
using orlo::testing::write_file;
using Strings = std::vector<std::string>;

// Writes real bytes, so the size given here is the size an expected answer counts. Callers pass
// nested paths without making the folders first.
void file_of(const std::string& path, std::size_t size) { write_file(path, std::string(size, 'x')); }

// `count` files named f0, f1, … in `dir`, each `size` bytes long (a hole:
// nothing is written), made as fast as the system allows.
void many_files(const std::string& dir, std::size_t count, off_t size = 1) {
  make_dirs(dir);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = fmt::format("{}/f{}", dir, i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Sets the length without writing, which is what lets a test ask for files far larger than the
    // disk.
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
  }
}

// The answer's JSON with the home folder written "~".
std::string tilde_home(std::string json, const std::string& home) {
  // The search goes on one character after the "~" just written, so replaced text is not looked at
  // again: with home "/tmp/h", "/tmp/h/.npm" becomes "~/.npm". The home must not be empty, because
  // an empty string is found at every position and the text would grow without end.
  for (std::size_t at = json.find(home); at != std::string::npos; at = json.find(home, at + 1)) {
    json.replace(at, home.size(), "~");
  }
  return json;
}

// A harness whose home lies on a volume of 4 bytes with 1 available.
struct AnalysisHarness : CommandHarness {
  explicit AnalysisHarness(FullDiskAccessStatus status = FullDiskAccessStatus::Granted) {
    platform = std::make_shared<FixedPlatform>(status);
    // The root mount holds any home folder, wherever the fixture puts it. A test that needs a
    // failing volume overrides these two calls afterwards.
    fake.set_mounts({"/"});
    fake.set_volume("/", DiskSnapshot{.available_bytes = 1, .total_bytes = 4});
  }
  std::string analysis() { return tilde_home(value_of(run("disk_space_analysis")), home.home); }
};

// Used is 4 - 1 = 3, and 3 of 4 is 75 %. These numbers come from the fake volume alone and do not
// depend on the files a test creates.
constexpr std::string_view kOverview = R"({"total_bytes":4,"available_bytes":1,"used_bytes":3,"used_percent":75.0})";

// Rows of every kind of outcome: nested files, equal sizes, a link at a row
// path (to a large folder, and dangling), a regular file as a row, folders
// that are empty or hold only empty folders, a path shared by two sections.
void build_mixed_home(const std::string& home) {
  // With the two bytes of the link text "..", this folder measures 300 + 200 + 2 = 502.
  file_of(home + "/Projects/a", 300);
  file_of(home + "/Projects/sub/b", 200);
  make_symlink("..", home + "/Projects/up");  // its own 2 bytes; never entered
  // Three rows of exactly 100 bytes make the order among equal sizes visible: the expected answers
  // put .cache first, then .npm, then Desktop.
  file_of(home + "/.npm/x", 100);
  file_of(home + "/.cache/c", 100);
  file_of(home + "/Desktop/d", 100);
  // The Library rows measure their Linux places; a macOS Library folder here is no row's.
  file_of(home + "/Library/Caches/x", 50);
  file_of(home + "/.var/app/y", 50);
  file_of(home + "/.xsession-errors", 7);
  // Counts as the 8 characters of its own text "Projects", not as the 502 bytes of the folder it
  // points to.
  make_symlink("Projects", home + "/.colima");
  // A dangling link gives no entry at all, although its own text has 7 bytes; no expected answer
  // lists it.
  make_symlink("missing", home + "/.ollama");
  // Folders with 0 bytes and nothing skipped give no entry, however deep the empty folders go.
  make_dirs(home + "/.rustup/toolchains/empty");
  make_dirs(home + "/.rustup/downloads");
  make_dirs(home + "/Documents");
  file_of(home + "/.vantor/trash/t", 10);
}

// Produces one entry as the exact JSON text, so the order of the fields matters. The path is given
// without "~/", and the skipped count is fixed at 0; the test with unreadable folders writes its
// JSON by hand for that reason. Doubled braces stand for single ones in the format string.
std::string entry(std::string_view key, std::string_view label, std::string_view path, std::uint64_t size,
                  std::string_view kind, std::string_view note) {
  return fmt::format(R"({{"key":"{}","label":"{}","path":"~/{}","size_bytes":{},"skipped_entries":0,)"
                     R"("kind":"{}","note":"{}"}})",
                     key,
                     label,
                     path,
                     size,
                     kind,
                     note);
}

// The total is passed in and not added up from the entries, so a wrong sum in the answer cannot be
// repeated here.
std::string section(std::string_view key, std::string_view title, std::string_view subtitle, std::uint64_t total,
                    const Strings& entries) {
  return fmt::format(R"({{"key":"{}","title":"{}","subtitle":"{}","total_bytes":{},"skipped_entries":0,)"
                     R"("entries":[{}]}})",
                     key,
                     title,
                     subtitle,
                     total,
                     fmt::join(entries, ","));
}

const std::string kProjects = entry("projects", "Projects", "Projects", 502, "workspace",
                                    "Code repositories, build outputs, and dependency folders");
// The same folder appears in three sections under different keys, labels and notes, each time with
// the same 100 bytes.
const std::string kCache = entry("cache", ".cache", ".cache", 100, "cache", "User-level cache folders");
const std::string kNpm = entry("npm", ".npm", ".npm", 100, "cache", "npm package cache");
const std::string kDesktop = entry("desktop", "Desktop", "Desktop", 100, "personal", "Desktop files");
const std::string kRestore = entry("vantor_restore", "Van Tor Restore Center", ".vantor/trash", 10, "cache",
                                   "Items kept for restore after cleanup");
const std::string kColima =
    entry("colima", ".colima", ".colima", 8, "container", "Colima virtual machine and container data");
const std::string kCaches = entry("caches", "Caches", ".cache", 100, "cache", "User Library caches");
const std::string kContainers =
    entry("containers", "Containers", ".var/app", 50, "application_data", "Sandboxed app containers");
const std::string kLogs = entry("logs", "Logs", ".xsession-errors", 7, "cache", "Application and service logs");
const std::string kDevProjects =
    entry("projects", "Projects", "Projects", 502, "workspace", "Repositories and project build artifacts");
const std::string kNpmCache = entry("npm_cache", "npm cache", ".npm", 100, "cache", "Node package manager cache");
const std::string kLibraryCaches = entry("library_caches", "Library caches", ".cache", 100, "cache",
                                         "User Library caches used by developer tools and apps");
const std::string kColimaContainers =
    entry("colima", "Colima containers", ".colima", 8, "container", "Container images, volumes, and VM disk data");

// The total counts only the entries given, so it has to change whenever a case leaves one out.
std::string home_section(std::uint64_t total, const Strings& entries) {
  return section("home", "Home folders", "Common large locations inside the user folder", total, entries);
}
std::string library_section(std::uint64_t total, const Strings& entries) {
  return section("library", "Library", "Application data, containers, package stores, and caches", total, entries);
}
std::string developer_section(std::uint64_t total, const Strings& entries) {
  return section(
      "developer", "Development and tools", "Candidates that are useful for later cleanup review", total, entries);
}

TEST(DiskSpaceCommand, AnswersTheOverviewAndTheSortedSectionsOfAFixtureHome) {
  struct Case {
    FullDiskAccessStatus status;
    std::string want;
  };
  // Without Full Disk Access, whether it is refused or not known.
  const std::string without_access =
      fmt::format(R"({{"overview":{},"sections":[{},{},{}]}})",
                  kOverview,
                  home_section(720, {kProjects, kCache, kNpm, kRestore, kColima}),
                  library_section(7, {kLogs}),
                  developer_section(620, {kDevProjects, kNpmCache, kRestore, kColimaContainers}));
  const std::vector<Case> cases = {
      {FullDiskAccessStatus::Granted,
       fmt::format(R"({{"overview":{},"sections":[{},{},{}]}})",
                   kOverview,
                   home_section(820, {kProjects, kCache, kNpm, kDesktop, kRestore, kColima}),
                   library_section(157, {kCaches, kContainers, kLogs}),
                   developer_section(720, {kDevProjects, kLibraryCaches, kNpmCache, kRestore, kColimaContainers}))},
      {FullDiskAccessStatus::Denied, without_access},
      {FullDiskAccessStatus::Unknown, without_access},
  };
  for (const auto& c : cases) {
    AnalysisHarness h(c.status);
    // The harness has to exist first, since it owns the home folder that is filled here.
    build_mixed_home(h.home.home);
    EXPECT_EQ(h.analysis(), c.want) << static_cast<int>(c.status);
  }
}

TEST(DiskSpaceCommand, LeavesOutSectionsWithoutEntries) {
  struct Case {
    std::string label;
    // Fills the home folder before the command runs; whatever it does not create is missing.
    std::function<void(const std::string& home)> build;
    FullDiskAccessStatus status;
    // The JSON between the brackets of "sections", with a comma between sections when there is
    // more than one.
    std::string sections;
  };
  const std::vector<Case> cases = {
      {"nothing of the table exists", [](const std::string&) {}, FullDiskAccessStatus::Granted, ""},
      {"only empty folders",
       [](const std::string& home) {
         // The inner folder is an entry of Projects but holds no bytes, so the row is left out as
         // if it were missing.
         make_dirs(home + "/Projects/empty");
         make_dirs(home + "/.local/share/xorg");
       },
       FullDiskAccessStatus::Granted,
       ""},
      {"only macOS Library folders, which have no place here",
       [](const std::string& home) {
         file_of(home + "/Library/Logs/l", 7);
         file_of(home + "/Library/Developer/d", 7);
       },
       FullDiskAccessStatus::Granted,
       ""},
      {"only a folder that needs Full Disk Access, without it",
       [](const std::string& home) { file_of(home + "/Documents/d", 1); },
       FullDiskAccessStatus::Denied,
       ""},
      {"only a Library row: home and developer left out",
       [](const std::string& home) { file_of(home + "/.xsession-errors", 7); },
       FullDiskAccessStatus::Granted,
       library_section(7, {kLogs})},
      {"a row of several places sums them and shows the first",
       [](const std::string& home) {
         // The logs row adds this file and Xorg.0.log, 3 + 2 = 5, and shows the path of the first.
         file_of(home + "/.xsession-errors", 3);
         file_of(home + "/.local/share/xorg/Xorg.0.log", 2);
         // Not one of the logs row's places, so it counts only under .local/share: 2 + 2 = 4
         // there. Xorg.0.log is in both rows, and the section total adds both, 5 + 4 = 9.
         file_of(home + "/.local/share/xorg/Xorg.0.log.old", 2);
       },
       FullDiskAccessStatus::Granted,
       // The X server's logs lie in the XDG data folder, which Application Support shows too.
       library_section(9,
                       {entry("logs", "Logs", ".xsession-errors", 5, "cache", "Application and service logs"),
                        entry("application_support",
                              "Application Support",
                              ".local/share",
                              4,
                              "application_data",
                              "Per-app state, databases, and support files")})},
      {"only a developer row's folder: listed under home and developer",
       [](const std::string& home) { file_of(home + "/.npm/x", 100); },
       FullDiskAccessStatus::Denied,
       home_section(100, {kNpm}) + "," + developer_section(100, {kNpmCache})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnalysisHarness h(c.status);
    c.build(h.home.home);
    EXPECT_EQ(h.analysis(), fmt::format(R"({{"overview":{},"sections":[{}]}})", kOverview, c.sections));
  }
}

TEST(DiskSpaceCommand, FullDiskAccessGatesSevenRows) {
  // Every distinct place of the table here holds a byte.
  Home fixture;
  const auto places = orlo::platform::places::Places::for_home(fixture.home);
  for (const auto& s : command::disk_space_sections()) {
    for (const auto& row : s.rows) {
      // A row can resolve to several places or to none. The loop works on a copy because a pattern
      // is replaced by a real name below.
      for (std::string p : places.resolve("~/" + std::string(row.path))) {
        // A pattern cannot be created as such, so a name that should match it takes its place:
        // "x.log" in the same folder. It becomes a folder itself, holding the one byte.
        if (orlo::platform::places::is_pattern(p)) p = std::string(*orlo::pathx::parent(p)) + "/x.log";
        file_of(p + "/byte", 1);
      }
    }
  }
  // Group Containers, and Developer (Xcode's) in two sections, have no place on Linux.
  const std::vector<Strings> gated = {
      {"desktop", "documents", "downloads"}, {"caches", "containers"}, {"library_caches"}};
  // Rows that have a place on Linux, in section order: 18 + 6 + 13 = 37 of the 40 rows in the
  // table. Without access the sections list 15, 4 and 12.
  const std::vector<std::size_t> row_counts = {18, 6, 13};
  for (const bool granted : {false, true}) {
    // Each pass gets its own memo, so the answer without access cannot lend its measurements to
    // the one with access.
    MeasuredPaths memo;
    const auto answer = command::build_disk_space_analysis(fixture.home, {}, granted, memo);
    // Stops the test here if the number is wrong, because the loop below indexes three sections
    // and the two lists beside them.
    ASSERT_EQ(answer.sections.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(fmt::format("{} granted={}", answer.sections[i].key, granted));
      Strings keys;
      for (const auto& e : answer.sections[i].entries) keys.push_back(e.key);
      EXPECT_EQ(keys.size(), row_counts[i] - (granted ? 0 : gated[i].size()));
      for (const auto& key : gated[i]) {
        // Expecting exactly 1 also catches a row that is listed twice.
        EXPECT_EQ(std::count(keys.begin(), keys.end(), key), granted ? 1 : 0) << key;
      }
    }
  }
  EXPECT_EQ(command::disk_space_sections()[0].rows.size() + command::disk_space_sections()[1].rows.size() +
                command::disk_space_sections()[2].rows.size(),
            40u);
}

TEST(DiskSpaceCommand, EachPathIsMeasuredOncePerAnalysis) {
  Home fixture;
  const std::string npm = fixture.home + "/.npm";
  file_of(npm + "/x", 100);
  MeasuredPaths memo;
  EXPECT_EQ(command::measure_disk_path(npm, memo), (MeasuredSize{100, 0}));
  // Added after the first measurement: reading the folder again would give 150, so an answer of
  // 100 can only come from the memo.
  file_of(npm + "/y", 50);
  // Held by the memo, also in another spelling of the same components.
  EXPECT_EQ(command::measure_disk_path(npm + "//./", memo), (MeasuredSize{100, 0}));
  MeasuredPaths fresh;
  EXPECT_EQ(command::measure_disk_path(npm, fresh), (MeasuredSize{150, 0}));
  // A missing path is kept too.
  EXPECT_EQ(command::measure_disk_path(fixture.home + "/missing", memo), (MeasuredSize{}));
  // One key for .npm, whichever way it was spelled, and one for the missing path.
  EXPECT_EQ(memo.size(), 2u);
}

// A folder of many one-byte entries, all hard links of one file (one
// system call each), named f0, f1, … in the root and in its sub-folders.
class WideFolder {
 public:
  // The seed and the links lie in the same temporary folder, as a hard link cannot cross file
  // systems.
  WideFolder() : dir_(orlo::testing::shm_available() ? "/dev/shm" : "/tmp") {
    file_of(seed_, 1);
    make_dirs(root_);
  }
  ~WideFolder() {
    // Unlinked here by name: cheaper than the temporary folder's own sweep.
    for (const auto& [dir, count] : counts_) unlink_files(dir, 0, count);
  }
  // A copy would unlink the same names a second time and keep its own, soon outdated, counts.
  WideFolder(const WideFolder&) = delete;
  WideFolder& operator=(const WideFolder&) = delete;

  const std::string& root() const { return root_; }

  // Gives the folder `sub` ("" for the root) entries f0 … f<count - 1>,
  // making it when it is missing.
  void resize(const std::string& sub, std::size_t count) {
    const std::string dir = path_of(sub);
    make_dirs(dir);
    // A folder seen for the first time starts at 0. The reference lets the last line of this
    // function store the new count.
    std::size_t& now = counts_[dir];
    for (std::size_t i = now; i < count; ++i) {
      const std::string name = fmt::format("{}/f{}", dir, i);
      ASSERT_EQ(::link(seed_.c_str(), name.c_str()), 0) << name;
    }
    // Growing and shrinking share this code: when the folder grew, this range is empty, and when
    // it shrinks, the loop above does nothing. From 10 to 1 it unlinks f1 to f9.
    unlink_files(dir, count, now);
    now = count;
  }

  void remove(const std::string& sub) {
    // rmdir takes only an empty folder. The count stays in the map as 0, so the destructor has
    // nothing to do for it.
    resize(sub, 0);
    ASSERT_EQ(::rmdir(path_of(sub).c_str()), 0) << sub;
  }

  // Of the root's sub-folders, the one its listing gives last.
  std::string listed_last() const {
    // The order of a listing is up to the file system, so it is asked for and not assumed. Files
    // start with "f" and folders with "d", which tells them apart. Without a sub-folder the result
    // is empty.
    std::string last;
    for (const auto& name : orlo::testing::listing_order(root_)) {
      if (name.front() == 'd') last = name;
    }
    return last;
  }

 private:
  std::string path_of(const std::string& sub) const { return sub.empty() ? root_ : root_ + "/" + sub; }
  // Covers from up to but not including to, and does nothing when to is not larger.
  static void unlink_files(const std::string& dir, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) ::unlink(fmt::format("{}/f{}", dir, i).c_str());
  }

  orlo::testing::TempDir dir_;  // memory-backed where there is such a file system
  // Built from dir_, so these two members must stay declared after it.
  std::string seed_ = dir_ / "seed";
  std::string root_ = dir_ / "root";
  // Full folder path to number of entries. Names run from f0 without gaps, so the number alone
  // says which files exist.
  std::map<std::string, std::size_t> counts_;
};

TEST(DiskSpaceCommand, AWalkStopsAfterFiftyThousandEntries) {
  struct Step {
    std::string label;
    std::function<void(WideFolder&)> change;
    MeasuredSize want;
  };
  // The steps share one folder and each starts from what the one before left, so their order
  // matters and none can run alone.
  const std::vector<Step> steps = {
      // Root lists 49,994 entries. The folder found last is listed next and
      // reaches the limit after 6 of its 10 entries, the other three (empty)
      // still waiting: 1 for the entry met at the limit, 1 for each of them.
      {"the limit inside a listing, three folders waiting",
       [](WideFolder& f) {
         // 49,990 files and four folders make 49,994 entries. Folders use up the limit but add no
         // bytes, so the sum is 49,990 + 6 = 49,996.
         f.resize("", 49'990);
         for (const char* d : {"d1", "d2", "d3", "d4"}) f.resize(d, 0);
         // Must come after the folders exist, because their place in the listing decides which one
         // gets the ten entries.
         f.resize(f.listed_last(), 10);
       },
       {49'996, 4}},
      // The limit falls exactly at the end of root's listing: only the three
      // waiting folders count.
      {"the limit at the end of a listing",
       [](WideFolder& f) {
         f.remove("d4");
         // Also shrinks the folder that got ten entries, if it is still there. The single file in
         // each must not show up in the bytes.
         for (const char* d : {"d1", "d2", "d3"}) f.resize(d, 1);
         // 49,997 files and three folders are exactly 50,000 entries.
         f.resize("", 49'997);
       },
       {49'997, 3}},
      {"one entry short of the limit",
       [](WideFolder& f) {
         f.remove("d2");
         f.remove("d3");
         // Root lists 49,998 files and d1, and the file inside d1 is entry 50,000: 49,999 bytes.
         // Reaching the limit skips nothing when no folder is left waiting.
         f.resize("", 49'998);
       },
       {49'999, 0}},
      // The first 50,000 entries read, and the one met at the limit.
      {"60,000 entries in one folder",
       [](WideFolder& f) {
         f.remove("d1");
         // The 10,000 files not read add 1 to the skipped count, so that count says that something
         // is missing, not how much.
         f.resize("", 60'000);
       },
       {50'000, 1}},
  };
  WideFolder folder;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.change(folder);
    // The path is the same in every step, so a memo kept between them would repeat the first
    // result.
    MeasuredPaths memo;
    EXPECT_EQ(command::measure_disk_path(folder.root(), memo), step.want);
  }
}

TEST(DiskSpaceCommand, SumsStopAtTheLargestValue) {
  ORLO_REQUIRE_SHM();
  // tmpfs holds files of any length up to the largest offset as holes.
  orlo::testing::ShmDir dir;
  const std::string home = dir / "home";
  constexpr off_t kLargest = std::numeric_limits<off_t>::max();
  // Three files are needed: with a 64-bit offset, two of them add up to 2^64 - 2, which still
  // fits, and the third passes the largest value.
  many_files(home + "/.cache", 3, kLargest);
  many_files(home + "/.npm", 1, kLargest);
  MeasuredPaths memo;
  const auto& rows = command::disk_space_sections()[0];
  // Builds the home section alone, with access granted, since only its two rows have files here.
  const auto home_rows =
      command::build_analysis_section(home, rows.key, rows.title, rows.subtitle, rows.rows, true, memo);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(home_rows.entries.size(), 2u);
  EXPECT_EQ(home_rows.entries[0].size_bytes, kMax);
  EXPECT_EQ(home_rows.entries[1].size_bytes, static_cast<std::uint64_t>(kLargest));
  // The .cache row is at the largest value already, so adding .npm must leave the total there and
  // not wrap round to a small number.
  EXPECT_EQ(home_rows.total_bytes, kMax);
}

TEST(DiskSpaceCommand, CountsWhatCannotBeReadAsSkipped) {
  Home fixture;
  const std::string home = fixture.home;
  file_of(home + "/.cache/a", 5);
  file_of(home + "/.cache/locked/x", 9);                        // cannot be listed: 1
  file_of(home + "/.cache/unsearchable/p", 9);                  // listed, but no entry can be
  file_of(home + "/.cache/unsearchable/q", 9);                  // examined: 2
  file_of(home + "/.npm/locked/x", 9);                          // 0 bytes, 1 skipped: still an entry
  file_of(home + "/.local/share/pnpm/x", 9);                    // the row path cannot be examined:
  ASSERT_EQ(::chmod((home + "/.cache/locked").c_str(), 0), 0);  // no entry, nothing skipped
  // Read permission without search permission: the names can be listed, but looking at either of
  // them fails.
  ASSERT_EQ(::chmod((home + "/.cache/unsearchable").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((home + "/.npm/locked").c_str(), 0), 0);
  // The permissions go last, because the files above could no longer be created below a closed
  // folder. This one closes the parent of the pnpm path, so the row looks as if it were missing.
  ASSERT_EQ(::chmod((home + "/.local").c_str(), 0600), 0);
  // .cache skips 1 + 2 = 3 entries and .npm 1, so home and developer report 4 and the library
  // section 3. The .npm row shows that 0 bytes with something skipped is still listed.
  const std::string want = fmt::format(
      R"({{"overview":{},"sections":[)"
      R"({{"key":"home","title":"Home folders","subtitle":"Common large locations inside the user folder",)"
      R"("total_bytes":5,"skipped_entries":4,"entries":[)"
      R"({{"key":"cache","label":".cache","path":"~/.cache","size_bytes":5,"skipped_entries":3,)"
      R"("kind":"cache","note":"User-level cache folders"}},)"
      R"({{"key":"npm","label":".npm","path":"~/.npm","size_bytes":0,"skipped_entries":1,)"
      R"("kind":"cache","note":"npm package cache"}}]}},)"
      R"({{"key":"library","title":"Library","subtitle":"Application data, containers, package stores, and caches",)"
      R"("total_bytes":5,"skipped_entries":3,"entries":[)"
      R"({{"key":"caches","label":"Caches","path":"~/.cache","size_bytes":5,"skipped_entries":3,)"
      R"("kind":"cache","note":"User Library caches"}}]}},)"
      R"({{"key":"developer","title":"Development and tools",)"
      R"("subtitle":"Candidates that are useful for later cleanup review","total_bytes":5,"skipped_entries":4,)"
      R"("entries":[{{"key":"library_caches","label":"Library caches","path":"~/.cache","size_bytes":5,)"
      R"("skipped_entries":3,"kind":"cache","note":"User Library caches used by developer tools and apps"}},)"
      R"({{"key":"npm_cache","label":"npm cache","path":"~/.npm","size_bytes":0,"skipped_entries":1,)"
      R"("kind":"cache","note":"Node package manager cache"}}]}}]}})",
      kOverview);
  // The analysis is built directly here, without the command, so the overview is filled in by hand
  // to match the expected text.
  command::DiskOverviewCommandResponse overview;
  overview.total_bytes = 4;
  overview.available_bytes = 1;
  overview.used_bytes = 3;
  overview.used_percent = 75.0;
  // Root passes over permission bits and would read everything, so the skipped counts hold only
  // for an ordinary user.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    MeasuredPaths memo;
    const auto answer = orlo::serial::to_json(command::build_disk_space_analysis(home, overview, true, memo));
    // If serializing fails, its message takes the place of the JSON, so the check fails with the
    // reason in view.
    const std::string got = answer.ok() ? tilde_home(*answer, home) : answer.error().message();
    return orlo::testing::child_check(got == want, got);
  });
}

TEST(DiskSpaceCommand, FailureAnswers) {
  struct Case {
    std::string label;
    // Breaks one thing in a harness that would otherwise answer normally.
    std::function<void(CommandHarness&)> arrange;
    std::string want;  // "{home}" stands for the resolved home folder
  };
  const std::vector<Case> cases = {
      {"poisoned service lock",
       [](CommandHarness& h) { poison(AppStateAccess::service(*h.state)); },
       "failed to lock service: poisoned lock: another task failed inside"},
      {"the job ends abnormally",
       [](CommandHarness& h) {
         // The hook is told the command's name and throws only for this one; its text then ends up
         // behind the command's own prefix in the error.
         h.hooks.before_job = [](std::string_view command) {
           if (command == "disk_space_analysis") throw std::runtime_error("worker lost");
         };
       },
       "failed to finish disk analysis: worker lost"},
      {"nothing mounted holds the home folder",
       [](CommandHarness& h) { h.fake.set_mounts({}); },
       "no disk found for path {home}"},
      {"the volume reports no capacity",
       [](CommandHarness& h) { h.fake.set_volume("/", DiskSnapshot{}); },
       "failed to read disk capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AnalysisHarness h;
    // Gives the analysis something to list, so an error cannot be put down to an empty home.
    file_of(h.home.home + "/Projects/a", 1);
    // Has to follow the constructor, which sets a working mount and volume that two of the cases
    // replace.
    c.arrange(h);
    // The message names the path with links resolved, which can differ from the fixture's own
    // spelling. The folder must exist for this to give a value.
    const std::string real_home = *orlo::fs::real_path(h.home.home);
    // The format is chosen at run time, so it needs the runtime form. Cases without "{home}" leave
    // the argument unused, which is allowed.
    EXPECT_EQ(error_of(h.run("disk_space_analysis")), fmt::format(fmt::runtime(c.want), fmt::arg("home", real_home)));
  }
}

}  // namespace
}  // namespace vantor::testing
