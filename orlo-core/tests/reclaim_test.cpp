/*
 * Runs the reclaim step against real files in throwaway homes and checks what it plans, moves,
 * reports and refuses. Most cases build a Sandbox, wrap its paths in findings and a report, call
 * apply_internal, and compare the result with the progress events, the entries in the restore area
 * and the disk. Several run with a parallelism of one and of four, since the outcome must not
 * depend on it. The last group swaps folders for links while the moves run, then counts the items
 * to show that none was lost, doubled or sent outside the home.
 */
#include "analyzer/reclaim.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "analyzer/dev_cache_merge.h"
#include "platform/environment.h"
#include "serial/json.h"
#include "support.h"
#include "trash/trash.h"
#include "trash_support.h"
#include "util/channel.h"
#include "util/pathx.h"
#include "util/utf8.h"

// Failures print results as their JSON rather than as bytes.
namespace orlo::types::reclaim {
template <class T>
static void print_json(const T& value, std::ostream* os) {
  // If the value cannot be turned into JSON, the error's text is printed in its place, so a failed
  // comparison still says something.
  auto text = serial::to_json(value);
  *os << (text.ok() ? *text : text.error().full_text());
}
// GoogleTest finds PrintTo through argument-dependent lookup, so these overloads have to stand in
// the namespace of the types they print.
[[maybe_unused]] static void PrintTo(const ReclaimResultEntry& e, std::ostream* os) { print_json(e, os); }
[[maybe_unused]] static void PrintTo(const ReclaimResult& r, std::ostream* os) { print_json(r, os); }
[[maybe_unused]] static void PrintTo(const ReclaimPreview& p, std::ostream* os) { print_json(p, os); }
}  // namespace orlo::types::reclaim

namespace orlo::analyzer::reclaim {
namespace {

using namespace orlo::testing;
using progress::CleanupProgress;
using scan::exclude::ScanExcludes;
using types::finding::Finding;
using types::progress::CleanupProgressEvent;
using types::reclaim::ReclaimEntryStatus;
using types::reclaim::ReclaimResult;
using types::reclaim::ReclaimResultEntry;
using types::risk::RiskLevel;
using types::scan::ScanReport;

// A fresh home and temporary folder, side by side under one folder in /tmp,
// and the environment that names them (the guard reads them there).
struct Sandbox {
  // Declared first because the initialisers of home and tmp use it, and thus also destroyed last.
  TempDir root;
  std::string home = root / "home";
  std::string tmp = root / "tmp";
  platform::Environment env = platform::Environment::for_home(home);

  Sandbox() {
    make_dirs(home);
    make_dirs(tmp);
    // Names the box's own folder as the temporary one, which the temporary-folder cases rely on.
    env.temp = tmp;
  }
  std::string at(std::string_view rel) const { return pathx::join(home, rel); }
};

// The default size and file count need not match what a test writes to disk. That difference lets
// a test tell figures copied from the finding from figures measured on the tree.
Finding rule_finding(std::string id, std::optional<std::string> path, std::uint64_t size = 100,
                     std::uint64_t files = 2) {
  Finding f;
  f.id = std::move(id);
  f.rule_id = "logs_scan";
  f.title = "Log files";
  f.risk = RiskLevel::Caution;
  f.path = std::move(path);
  f.display_name = "logs of " + f.id;
  f.size_bytes = size;
  f.file_count = files;
  f.delete_impact = "Old logs are gone.";
  f.reclaimable = true;
  f.selectable = true;
  return f;
}

Finding dev_finding(std::string id, std::vector<std::string> paths, std::uint64_t size = 10, std::string path = "") {
  scan::dev_cache::DevelopmentCacheScanItem item;
  item.id = std::move(id);
  item.name = "node_modules";
  // Must come before the next line, which moves the paths away. A path given by the caller wins;
  // otherwise the first reclaim path serves, and with no paths at all it stays empty.
  item.path = path.empty() && !paths.empty() ? paths.front() : path;
  item.reclaim_paths = std::move(paths);
  item.size_bytes = size;
  // Unlike the counts a measured tree gives: the case with three children expects 2, 1 and 0
  // files, so a copied 99 would show there.
  item.file_count = 99;
  return service::development_cache_finding(item);
}

ScanReport report_of(std::vector<Finding> findings) {
  ScanReport r;
  r.findings = std::move(findings);
  return r;
}

std::vector<trash::TrashEntry> held(const Sandbox& box) {
  auto entries = trash::list_entries(box.env);
  // The function returns a value, so a fatal ASSERT cannot be used here. A failed listing is
  // recorded as a test failure and the caller goes on with an empty list.
  EXPECT_TRUE(entries.ok()) << entries.error().full_text();
  return entries.ok() ? *entries : std::vector<trash::TrashEntry>{};
}

// Success reports the finding's own size; the two helpers after it expect 0 bytes, whatever size
// the finding claims.
ReclaimResultEntry succeeded(const Finding& f) {
  return {f.id, ReclaimEntryStatus::Succeeded, f.path, f.size_bytes, std::nullopt};
}
ReclaimResultEntry failed(const Finding& f, std::string message) {
  return {f.id, ReclaimEntryStatus::Failed, f.path, 0, std::move(message)};
}
ReclaimResultEntry skipped(const Finding& f) { return {f.id, ReclaimEntryStatus::Skipped, f.path, 0, std::nullopt}; }

// A progress whose events queue up for the test to read afterwards.
struct Watched : CleanupWatch {
  explicit Watched(std::uint64_t total_items, std::uint64_t total_bytes = 0,
                   progress::WallClock clock = std::chrono::system_clock::now)
      : CleanupWatch("run-1", total_items, total_bytes, std::move(clock)) {}
  // (completed items, completed bytes, current item) of every event so far.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> drain() {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> out;
    for (const auto& e : CleanupWatch::drain()) {
      out.emplace_back(e.completed_items, e.completed_bytes, e.current_item.value_or("<none>"));
    }
    return out;
  }
  std::uint64_t completed() {
    auto n = progress->completed_item_count();
    // A count that cannot be read becomes 999, which matches no count expected here and so fails
    // the comparison.
    return n.ok() ? *n : 999;
  }
};

// Every case once with the moves' checks on the caller's thread and once with
// workers walking ahead.
template <class Case, std::size_t N>
std::vector<std::pair<const Case&, std::size_t>> cases_with_workers(const Case (&cases)[N]) {
  // The pairs refer to the caller's array instead of copying it, so that array must outlive the
  // loop over them. The whole table runs with 1 first and then again with 4.
  std::vector<std::pair<const Case&, std::size_t>> out;
  for (const std::size_t parallelism : {std::size_t{1}, std::size_t{4}}) {
    for (const Case& c : cases) out.emplace_back(c, parallelism);
  }
  return out;
}

// A folder holding a listening socket, which the restore area refuses to take.
void make_socket_folder(const std::string& dir) {
  make_dirs(dir);
  const std::string path = pathx::join(dir, "sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address holds the path in a short fixed array. Strictly less leaves room for the
  // terminating NUL, which the copy below includes through the + 1.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Binding creates the socket's file in the folder, and that file stays after the descriptor is
  // closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(ReclaimPaths, DevelopmentCacheChildrenElseTheFindingsOwnPath) {
  // The item's own path differs from both children, so the expected lists show which source was
  // used.
  Finding dev = dev_finding("dev", {"/h/a", "/h/b"}, 10, "/h/item");
  Finding dev_without_children = dev;
  dev_without_children.children.clear();
  Finding dev_without_anything = dev_without_children;
  dev_without_anything.path.reset();
  Finding rule_with_children = rule_finding("rule", "/h/logs");
  // Gives a rule finding children it would not normally use; the result must still be its own
  // path.
  rule_with_children.children = dev.children;
  const Finding rule_without_path = rule_finding("bare", std::nullopt);

  struct Case {
    const char* name;
    const Finding& finding;
    std::vector<std::string> paths;  // empty: the error below
    std::string error;
    std::uint64_t items;
  };
  const Case cases[] = {
      {"development-cache children in order", dev, {"/h/a", "/h/b"}, "", 2},
      {"development cache without children", dev_without_children, {"/h/item"}, "", 1},
      {"a rule finding's children are not used", rule_with_children, {"/h/logs"}, "", 1},
      {"no path", rule_without_path, {}, "finding has no path: bare", 1},
      {"development cache, no path, no children", dev_without_anything, {}, "finding has no path: dev", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = reclaim_paths(c.finding);
    if (c.paths.empty()) {
      ASSERT_FALSE(paths.ok());
      EXPECT_EQ(paths.error().message(), c.error);
    } else {
      ASSERT_TRUE(paths.ok()) << paths.error().full_text();
      EXPECT_EQ(*paths, c.paths);
    }
    // A finding without a path still counts as one item, the share that its failure will later use
    // up in the progress.
    EXPECT_EQ(progress_item_count_for_finding(c.finding), c.items);
  }
}

TEST(ReclaimPreview, SelectsInReportOrderOnceEachDisplayOnlyAsWarningsOnly) {
  Finding shown = rule_finding("b-shown", "/nowhere/b", 50);
  shown.reclaimable = false;
  const ScanReport report = report_of({rule_finding("a", "/nowhere/a", 100),
                                       shown,
                                       rule_finding("c", std::nullopt, 7),
                                       dev_finding("d", {"/x/1", "/x/2", "/x/3"}, 3)});

  // An empty id list selects the whole report here, whereas apply_internal refuses one.
  const auto all = preview(report, {});
  // Findings are counted here, not paths: the last one has three paths but adds one item. The
  // bytes are 100 + 7 + 3 = 110, without the 50 of the display-only finding.
  EXPECT_EQ(all.total_items, 3u);
  EXPECT_EQ(all.total_bytes, 110u);
  ASSERT_EQ(all.entries.size(), 3u);
  EXPECT_EQ(all.entries[0],
            (types::reclaim::ReclaimPreviewEntry{
                "a", "Log files", std::string("/nowhere/a"), 100, RiskLevel::Caution, "Old logs are gone."}));
  EXPECT_EQ(all.entries[1].finding_id, "c");
  EXPECT_EQ(all.entries[1].path, std::nullopt);
  EXPECT_EQ(all.entries[2].finding_id, "d");
  EXPECT_EQ(all.warnings, std::vector<std::string>{"finding b-shown is display-only"});

  // The ids come out of order, with an unknown one and a repeat. The answer still follows the
  // report, a before c, and sums 100 + 7 = 107. The display-only finding is not selected, so it
  // gives no warning either.
  const auto some = preview(report, {"c", "zzz", "a", "c"});
  ASSERT_EQ(some.entries.size(), 2u);
  EXPECT_EQ(some.entries[0].finding_id, "a");
  EXPECT_EQ(some.entries[1].finding_id, "c");
  EXPECT_EQ(some.total_bytes, 107u);
  EXPECT_TRUE(some.warnings.empty());
  EXPECT_EQ(preview(report, {"zzz"}), types::reclaim::ReclaimPreview{});
}

TEST(ReclaimProgressTotal, CountsPathsOfTheSelection) {
  Finding shown = rule_finding("shown", "/h/s");
  shown.reclaimable = false;
  const ScanReport report = report_of({dev_finding("dev", {"/h/1", "/h/2", "/h/3"}),
                                       shown,
                                       rule_finding("bare", std::nullopt),
                                       rule_finding("one", "/h/one")});
  struct Case {
    std::vector<std::string> ids;
    std::uint64_t items;
  };
  // With no ids the total is 3 + 1 + 1 + 1 = 6: the display-only finding and the one without a
  // path count one each, because each will fail as one item. A repeated id is counted once.
  const Case cases[] = {
      {{}, 6},
      {{"dev", "dev"}, 3},
      {{"shown", "bare"}, 2},
      {{"unknown"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.empty() ? "<all>" : c.ids.front());
    EXPECT_EQ(progress_total_items(report, c.ids), c.items);
  }
}

TEST(ReclaimApply, EmptyIdListFailsUnknownIdsDoNothing) {
  Sandbox box;
  write_file(box.at("logs/a.log"), "x");
  const ScanReport report = report_of({rule_finding("a", box.at("logs"))});

  auto refused = apply_internal(box.env, report, {}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "reclaim apply requires at least one finding id");

  // Ids that match nothing are no error: the call succeeds with an empty result and leaves the
  // disk as it was.
  auto none = apply_internal(box.env, report, {"nope", "other"}, nullptr);
  ASSERT_TRUE(none.ok()) << none.error().full_text();
  EXPECT_EQ(*none, ReclaimResult{});
  EXPECT_TRUE(exists(box.at("logs/a.log")));
  EXPECT_TRUE(held(box).empty());
}

TEST(ReclaimApply, ThreeChildrenShareTheProgressAndRecordTheirOwnSizes) {
  Sandbox box;
  write_file(box.at("p/a/one"), "12345");
  write_file(box.at("p/a/sub/two"), "1234567");
  write_file(box.at("p/b"), "abc");
  make_dirs(box.at("p/c"));
  const Finding dev = dev_finding("dev", {box.at("p/a"), box.at("p/b"), box.at("p/c")}, 10, box.at("p"));
  const ScanReport report = report_of({dev});
  // The total comes from the same report and ids as the cleanup, three items for three paths, so
  // the last event can reach it exactly.
  Watched w(progress_total_items(report, {"dev"}), 10);

  auto result = apply_internal(box.env, report, {"dev"}, w.progress);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  // One finding is one success with its own 10 bytes, however many paths it had.
  EXPECT_EQ(*result, (ReclaimResult{1, 0, 10, {succeeded(dev)}}));

  using E = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  // The finding's 10 bytes are shared among three paths, 3 each, and the byte left over goes to
  // the first, so the sums run 4, 7, 10. The finding is announced first, then each path is
  // announced before its move and counted after it.
  EXPECT_EQ(w.drain(),
            (std::vector<E>{{0, 0, box.at("p")},
                            {0, 0, box.at("p/a")},
                            {1, 4, box.at("p/a")},
                            {1, 4, box.at("p/b")},
                            {2, 7, box.at("p/b")},
                            {2, 7, box.at("p/c")},
                            {3, 10, box.at("p/c")}}));

  // Each entry holds what its own path held, not the finding's 10 bytes.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> sizes;
  for (const auto& e : held(box)) {
    EXPECT_EQ(e.rule_id, dev.rule_id);
    EXPECT_EQ(e.title, dev.title);
    sizes.emplace_back(e.original_path, e.size_bytes, e.file_count);
  }
  // Sorted by path, so the comparison does not depend on the order in which the restore area lists
  // its entries.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes,
            (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                {box.at("p/a"), 12, 2}, {box.at("p/b"), 3, 1}, {box.at("p/c"), 0, 0}}));
  EXPECT_FALSE(exists(box.at("p/a")));
  EXPECT_FALSE(exists(box.at("p/b")));
  EXPECT_FALSE(exists(box.at("p/c")));
}

TEST(ReclaimApply, OnePathRecordsTheFindingsOwnFigures) {
  Sandbox box;
  write_file(box.at("logs/a.log"), "hello");
  // The file holds 5 bytes, while the finding claims 1234 bytes and 9 files. With a single path
  // the entry takes the finding's figures and nothing is measured in their place.
  const Finding logs = rule_finding("logs", box.at("logs"), 1234, 9);
  Watched w(1, 1234);

  auto result = apply_internal(box.env, report_of({logs}), {"logs"}, w.progress);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(*result, (ReclaimResult{1, 0, 1234, {succeeded(logs)}}));
  // One path: no event of its own beside the finding's.
  using E = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  EXPECT_EQ(w.drain(), (std::vector<E>{{0, 0, box.at("logs")}, {1, 1234, box.at("logs")}}));
  const auto entries = held(box);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size_bytes, 1234u);
  EXPECT_EQ(entries[0].file_count, 9u);
  EXPECT_EQ(entries[0].risk_level, RiskLevel::Caution);
}

TEST(ReclaimApply, CurrentItemFallsBackOnTheDisplayName) {
  Sandbox box;
  const Finding bare = rule_finding("bare", std::nullopt);
  Watched w(1);
  auto result = apply_internal(box.env, report_of({bare}), {"bare"}, w.progress);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->entries, std::vector<ReclaimResultEntry>{failed(bare, "finding has no path: bare")});
  using E = std::tuple<std::uint64_t, std::uint64_t, std::string>;
  // The failed finding still counts its one item, with 0 bytes, so the progress can reach its end.
  EXPECT_EQ(w.drain(), (std::vector<E>{{0, 0, "logs of bare"}, {1, 0, "logs of bare"}}));
}

// The temporary-folder exception holds for development-cache findings only,
// and only strictly inside a temporary root. The home lies under /tmp too, so
// even a wrongly passed "/tmp" would be refused by the restore area.
TEST(ReclaimSafety, TemporaryFolderException) {
  struct Case {
    const char* name;
    bool development_cache;
    std::function<std::string(const Sandbox&)> path;
    bool passes;
  };
  // A '..' is refused by its text, both where the folder before it is missing and where the path
  // would resolve to an existing folder. The same temporary path passes for a development cache
  // and is refused for a rule finding, while a path in the home passes for both.
  const Case cases[] = {
      {"cache child in TMPDIR", true, [](const Sandbox& b) { return pathx::join(b.tmp, "tool-cache"); }, true},
      {"cache child in the home", true, [](const Sandbox& b) { return b.at("cache"); }, true},
      {"/tmp itself", true, [](const Sandbox&) { return std::string("/tmp"); }, false},
      {"relative path", true, [](const Sandbox&) { return std::string("tool-cache/x"); }, false},
      {"'..' inside TMPDIR", true, [](const Sandbox& b) { return pathx::join(b.tmp, "gone/../tool-cache"); }, false},
      {"'..' to an existing folder",
       true,
       [](const Sandbox& b) { return pathx::join(b.tmp, "tool-cache/../tool-cache"); },
       false},
      {"rule finding in TMPDIR", false, [](const Sandbox& b) { return pathx::join(b.tmp, "tool-cache"); }, false},
      {"rule finding in the home", false, [](const Sandbox& b) { return b.at("cache"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // Both trees are built in every case, so a path that was wrongly let through would find
    // something to move.
    write_file(pathx::join(box.tmp, "tool-cache/blob"), "data");
    write_file(box.at("cache/blob"), "data");
    const std::string path = c.path(box);
    const Finding f = c.development_cache ? dev_finding("f", {path}) : rule_finding("f", path);

    auto result = apply_internal(box.env, report_of({f}), {"f"}, nullptr);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    if (c.passes) {
      EXPECT_EQ(result->entries, std::vector<ReclaimResultEntry>{succeeded(f)});
      EXPECT_FALSE(exists(path));
      EXPECT_EQ(held(box).size(), 1u);
    } else {
      EXPECT_EQ(result->entries, std::vector<ReclaimResultEntry>{failed(f, "reclaim blocked: unsafe path " + path)});
      EXPECT_EQ(result->failed_count, 1u);
      // A refusal must leave the very folder that the '..' paths point to in place.
      EXPECT_TRUE(exists(pathx::join(box.tmp, "tool-cache/blob")));
      EXPECT_TRUE(held(box).empty());
    }
  }
}

// Each failing finding: its entry, what the progress counted, what moved.
TEST(ReclaimApply, FailedFindingsCountOnceAndKeepWhatMoved) {
  struct Case {
    const char* name;
    std::function<Finding(const Sandbox&)> finding;
    std::function<std::string(const Sandbox&)> message;
    // A failing finding adds an item of its own only if none of its paths was counted before. In
    // the store refusal the first path gave 1 item and 4 of the 10 bytes, and the failure adds
    // nothing to that.
    std::uint64_t completed_items;
    std::uint64_t completed_bytes;
    std::size_t held;
    bool vanish_at_rename = false;  // p/c goes as its rename comes, in the wave
  };
  const Case cases[] = {
      {"display-only",
       [](const Sandbox& b) {
         Finding f = rule_finding("f", b.at("p/a"), 10);
         f.reclaimable = false;
         return f;
       },
       [](const Sandbox&) { return std::string("finding is display-only: f"); },
       1,
       0,
       0},
      {"no path",
       [](const Sandbox&) { return rule_finding("f", std::nullopt, 10); },
       [](const Sandbox&) { return std::string("finding has no path: f"); },
       1,
       0,
       0},
      // Counted once although the selection counted three items for it.
      {"last child unsafe: nothing moves",
       [](const Sandbox& b) {
         return dev_finding("f", {b.at("p/a"), b.at("p/b"), b.at("p/a/../b")}, 10);
       },
       [](const Sandbox& b) { return "reclaim blocked: unsafe path " + b.at("p/a/../b"); },
       1,
       0,
       0},
      {"the store refuses the second child",
       [](const Sandbox& b) {
         return dev_finding("f", {b.at("p/a"), b.at("p/sockets"), b.at("p/b")}, 10);
       },
       [](const Sandbox& b) { return "cannot move a socket or device node: " + b.at("p/sockets/sock"); },
       1,
       4,
       1},
      // As one after the other: the path after it never moves.
      {"the second child fails at its rename",
       [](const Sandbox& b) {
         return dev_finding("f", {b.at("p/a"), b.at("p/c"), b.at("p/b")}, 10);
       },
       [](const Sandbox&) { return std::string("No such file or directory (os error 2)"); },
       1,
       4,
       1,
       true},
  };
  for (const auto& [c, parallelism] : cases_with_workers(cases)) {
    SCOPED_TRACE(fmt::format("{}, parallelism {}", c.name, parallelism));
    Sandbox box;
    write_file(box.at("p/a/x"), "aaaa");
    write_file(box.at("p/b"), "bb");
    make_socket_folder(box.at("p/sockets"));
    write_file(box.at("p/c"), "c");
    if (c.vanish_at_rename) {
      // The file is removed at the moment its rename is announced, after the earlier checks have
      // found it in place, so the failure comes from the rename itself.
      box.env.steps.hook = [&box](fs::steps::Op op, std::string_view a, std::string_view) {
        if (op == fs::steps::Op::Rename && a == box.at("p/c")) ::unlink(box.at("p/c").c_str());
      };
    }
    const Finding f = c.finding(box);
    const ScanReport report = report_of({f});
    Watched w(progress_total_items(report, {"f"}), 10);

    auto result = apply_internal(box.env, report, {"f"}, w.progress, {}, parallelism);
    // Taken out before the checks, so the listing of the restore area below runs without it.
    box.env.steps.hook = nullptr;
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    // The result gives 0 bytes for the finding even where its first path did move; that part shows
    // up in the restore area instead.
    EXPECT_EQ(*result, (ReclaimResult{0, 1, 0, {failed(f, c.message(box))}}));
    const auto events = w.drain();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<0>(events.back()), c.completed_items);
    EXPECT_EQ(std::get<1>(events.back()), c.completed_bytes);
    const auto entries = held(box);
    EXPECT_EQ(entries.size(), c.held);
    // The first path is gone exactly in the cases that expect an entry, so a failure later in the
    // finding does not bring it back.
    EXPECT_EQ(exists(box.at("p/a")), c.held == 0);
    // In the last two cases this path stands after the failing one, so its presence shows that the
    // finding stopped there.
    EXPECT_TRUE(exists(box.at("p/b")));
    EXPECT_TRUE(exists(box.at("p/sockets/sock")));
  }
}

TEST(ReclaimApply, ProgressThatCannotSendFailsTheFindingAfterItsMove) {
  Sandbox box;
  write_file(box.at("logs/a.log"), "x");
  const Finding logs = rule_finding("logs", box.at("logs"));
  Watched w(1, 100);
  w.events.reset();  // the forwarding side is gone

  auto result = apply_internal(box.env, report_of({logs}), {"logs"}, w.progress);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  // The finding is reported as failed with 0 bytes although its folder already lies in the restore
  // area, from where it can still be restored.
  EXPECT_EQ(*result,
            (ReclaimResult{0, 1, 0, {failed(logs, "failed to send progress event: sending on a closed channel")}}));
  EXPECT_EQ(w.completed(), 1u);  // counted before the send failed; no second count
  EXPECT_EQ(held(box).size(), 1u);
  EXPECT_FALSE(exists(box.at("logs")));
}

TEST(ReclaimApply, CancelBeforeTheFirstFindingMovesNothing) {
  Sandbox box;
  write_file(box.at("logs/a.log"), "x");
  Watched w(1);
  w.progress->request_cancel();

  auto result = apply_internal(box.env, report_of({rule_finding("logs", box.at("logs"))}), {"logs"}, w.progress);
  // A cancel makes the call as a whole return an error; there is no result with entries for what
  // was left out.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "cleanup cancelled");
  EXPECT_TRUE(exists(box.at("logs/a.log")));
  EXPECT_TRUE(held(box).empty());
  EXPECT_TRUE(w.drain().empty());
}

// The cancel arrives while the first finding's last report is sent: that
// finding is done and stays in the restore area, the next one is not begun.
TEST(ReclaimApply, CancelBetweenFindingsKeepsWhatMoved) {
  Sandbox box;
  write_file(box.at("one/a"), "x");
  write_file(box.at("two/b"), "y");
  std::shared_ptr<CleanupProgress> target;
  // The clock is read while an event is being built, so it serves as a hook at that point. The
  // pointer is still empty while the progress is constructed, hence the test. Reading the count
  // takes its lock, so the progress must not hold that lock when it asks for the time.
  Watched w(2, 0, [&target] {
    if (target && target->completed_item_count().ok() && *target->completed_item_count() == 1) {
      target->request_cancel();
    }
    return std::chrono::system_clock::now();
  });
  target = w.progress;

  auto result = apply_internal(box.env,
                               report_of({rule_finding("one", box.at("one")), rule_finding("two", box.at("two"))}),
                               {"one", "two"},
                               w.progress);
  target.reset();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "cleanup cancelled");
  EXPECT_FALSE(exists(box.at("one")));
  EXPECT_TRUE(exists(box.at("two/b")));
  const auto entries = held(box);
  // Although the call returned an error, the first finding is a complete entry that names the
  // place it came from.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].original_path, box.at("one"));
}

// The cancel arrives while the second of four paths is reported: the two
// that began are whole entries, no other path of the finding or of the next
// finding begins.
void cancel_inside_a_finding(std::size_t parallelism);

TEST(ReclaimApply, CancelInsideAFindingFinishesWhatBeganAndBeginsNothingMore) {
  for (const std::size_t parallelism : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(fmt::format("parallelism {}", parallelism));
    cancel_inside_a_finding(parallelism);
  }
}

void cancel_inside_a_finding(std::size_t parallelism) {
  Sandbox box;
  std::vector<std::string> paths;
  for (const char* rel : {"w/a", "w/b", "w/c", "w/d"}) {
    paths.push_back(box.at(rel));
    write_file(pathx::join(paths.back(), "x"), rel);
  }
  write_file(box.at("logs/a.log"), "x");
  std::shared_ptr<CleanupProgress> target;
  // Uses the clock as a hook once more, now at a count of 2. The total of 5 is the four paths of
  // the first finding plus one for the logs.
  Watched w(5, 0, [&target] {
    if (target && target->completed_item_count().ok() && *target->completed_item_count() == 2) {
      target->request_cancel();
    }
    return std::chrono::system_clock::now();
  });
  target = w.progress;

  auto result = apply_internal(box.env,
                               report_of({dev_finding("dev", paths), rule_finding("logs", box.at("logs"))}),
                               {"dev", "logs"},
                               w.progress,
                               {},
                               parallelism);
  target.reset();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "cleanup cancelled");
  const auto entries = held(box);
  EXPECT_EQ(leftovers(box.home, entries, paths[0]), "");
  std::vector<std::string> moved;
  for (const auto& e : entries) moved.push_back(e.original_path);
  std::sort(moved.begin(), moved.end());
  // The moved paths are the first two in the finding's order with four workers as well, so working
  // ahead must not start a later move early.
  EXPECT_EQ(moved, (std::vector<std::string>{paths[0], paths[1]}));
  EXPECT_TRUE(exists(paths[2]));
  EXPECT_TRUE(exists(paths[3]));
  EXPECT_TRUE(exists(box.at("logs/a.log")));
}

// With workers walking the coming trees ahead, a cleanup ends exactly as with
// none: each tree measured as its turn finds it (after a path inside it or
// around it moved), a refused tree refused with the same text, the same
// progress, across more than one wave.
TEST(ReclaimApply, WalkingAheadOnWorkersChangesNoOutcome) {
  struct Run {
    Result<ReclaimResult> result;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> events;
    // Every run has its own temporary home, so paths are compared without that prefix; otherwise
    // two equal runs would differ.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> entries;  // home-relative
  };
  const auto run = [](std::size_t parallelism) {
    Sandbox box;
    write_file(box.at("a/in/x"), "xxx");
    write_file(box.at("a/y"), "yyyyy");
    write_file(box.at("b"), "bb");
    write_file(box.at("e/1"), "1");
    write_file(box.at("e/2"), "22");
    make_socket_folder(box.at("c"));
    write_file(box.at("c/f"), "f");
    write_file(box.at("g/h/z"), "z");
    write_file(box.at("k"), "kkkk");
    write_file(box.at("m/n/o"), "ooo");
    std::vector<Finding> findings{
        dev_finding("d1", {box.at("a/in"), box.at("b")}),
        dev_finding("d2", {box.at("a"), box.at("e")}),  // a, without what d1 took
        dev_finding("d3", {box.at("c")}),
        rule_finding("outer", box.at("g")),
        dev_finding("d4", {box.at("g/h"), box.at("k")}),  // g/h went with g
        dev_finding("d5", {box.at("m"), box.at("m/n")}),
    };
    // These small findings make the run long enough to need a second wave. With the six above,
    // there are 76 findings.
    for (int i = 0; i < 70; ++i) {
      const std::string rel = fmt::format("logs/{}.log", i);
      write_file(box.at(rel), rel);
      findings.push_back(rule_finding(fmt::format("log{}", i), box.at(rel), 1, 1));
    }
    std::vector<std::string> ids;
    for (const Finding& f : findings) ids.push_back(f.id);
    const ScanReport report = report_of(findings);
    Watched w(progress_total_items(report, ids));
    // The cleanup runs while the struct is initialised; events and entries are filled in
    // afterwards, from what it left behind.
    Run out{apply_internal(box.env, report, ids, w.progress, {}, parallelism), {}, {}};
    const auto relative = [&box](std::string path) {
      return path.starts_with(box.home) ? path.substr(box.home.size()) : path;
    };
    for (auto [items, bytes, current] : w.drain()) out.events.emplace_back(items, bytes, relative(current));
    for (const auto& e : held(box)) out.entries.emplace_back(relative(e.original_path), e.size_bytes, e.file_count);
    std::sort(out.entries.begin(), out.entries.end());
    if (out.result.ok()) {
      for (auto& e : out.result->entries) {
        if (e.path) e.path = relative(*e.path);
        if (e.message) {
          // A message may name the home more than once. Each pass removes one occurrence and
          // searches again from the start, until none is left.
          for (auto at = e.message->find(box.home); at != std::string::npos; at = e.message->find(box.home)) {
            e.message->erase(at, box.home.size());
          }
        }
      }
    }
    return out;
  };
  const Run one = run(1);
  const Run four = run(4);
  ASSERT_TRUE(one.result.ok()) << one.result.error().full_text();
  ASSERT_TRUE(four.result.ok()) << four.result.error().full_text();
  // The two runs are first compared with each other and then with fixed figures, since both could
  // be wrong in the same way.
  EXPECT_EQ(*four.result, *one.result);
  EXPECT_EQ(four.events, one.events);
  EXPECT_EQ(four.entries, one.entries);
  // What the one-after-the-other run recorded, as the cases above describe it.
  EXPECT_EQ(one.result->success_count, 74u);
  // The failures are the folder with the socket and the finding that lists m before m/n. A path
  // taken by an earlier finding, g/h, is skipped, but one taken by its own finding is a failure.
  EXPECT_EQ(one.result->failed_count, 2u);
  EXPECT_EQ(one.result->entries[2].message, "cannot move a socket or device node: /c/sock");
  EXPECT_EQ(one.result->entries[5].message, "source path does not exist: /m/n");  // it went with m
  const auto holds = [&](std::string path, std::uint64_t size, std::uint64_t files) {
    return std::find(one.entries.begin(), one.entries.end(), std::tuple{path, size, files}) != one.entries.end();
  };
  // This folder held x and y at first. The earlier finding took a/in with its 3 bytes, so 5 bytes
  // in one file remain when its own turn comes.
  EXPECT_TRUE(holds("/a", 5, 1));
  EXPECT_TRUE(holds("/a/in", 3, 1));
  EXPECT_TRUE(holds("/m", 3, 1));
  EXPECT_EQ(one.entries.size(), 77u);  // d1 2, d2 2, outer, d4 1, d5 1, 70 logs
}

// A finding whose path lies inside one an earlier finding moved in the same
// run finds it gone, as if the two ran one after the other.
TEST(ReclaimApply, APathInsideOneMovedEarlierIsSkipped) {
  Sandbox box;
  write_file(box.at("logs/old/a.log"), "x");
  const Finding outer = rule_finding("outer", box.at("logs"));
  const Finding inner = rule_finding("inner", box.at("logs/old"));
  auto result = apply_internal(box.env, report_of({outer, inner}), {"outer", "inner"}, nullptr);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  // A skipped finding enters neither count and adds no bytes, so the totals are those of the outer
  // one alone.
  EXPECT_EQ(*result, (ReclaimResult{1, 0, outer.size_bytes, {succeeded(outer), skipped(inner)}}));
  ASSERT_EQ(held(box).size(), 1u);
}

// Paths gone since the scan or excluded now are left alone, not failed; they
// still count their share of the progress.
TEST(ReclaimApply, GoneAndExcludedPathsAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;  // relative to the home
    std::vector<std::string> exclude_paths;
    std::vector<std::string> exclude_patterns;
    ReclaimEntryStatus status;
    std::vector<std::string> moved;
  };
  // A path below a plain file fails its lookup with a different system error than a missing one,
  // yet both count as gone. In the last case two of four paths move, and that is enough for the
  // finding to succeed.
  const Case cases[] = {
      {"a gone path", {"gone"}, {}, {}, ReclaimEntryStatus::Skipped, {}},
      {"its parent gone too", {"gone/deeper"}, {}, {}, ReclaimEntryStatus::Skipped, {}},
      {"its parent is a file", {"file/below"}, {}, {}, ReclaimEntryStatus::Skipped, {}},
      {"an excluded folder", {"keep/inner"}, {"keep"}, {}, ReclaimEntryStatus::Skipped, {}},
      {"an excluded pattern", {"keep"}, {}, {"keep"}, ReclaimEntryStatus::Skipped, {}},
      {"all of several skipped", {"gone", "keep"}, {"keep"}, {}, ReclaimEntryStatus::Skipped, {}},
      {"some skipped", {"gone", "a", "keep", "b"}, {"keep"}, {}, ReclaimEntryStatus::Succeeded, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    write_file(box.at("a/x"), "aaa");
    write_file(box.at("b"), "b");
    write_file(box.at("file"), "f");
    write_file(box.at("keep/inner/x"), "kept");
    std::vector<std::string> paths;
    for (const auto& p : c.paths) paths.push_back(box.at(p));
    std::vector<std::string> exclude_paths;
    for (const auto& p : c.exclude_paths) exclude_paths.push_back(box.at(p));
    auto excludes = ScanExcludes::from_parts(exclude_paths, c.exclude_patterns);
    ASSERT_TRUE(excludes.ok()) << excludes.error().full_text();
    // A single path is tried as a rule finding and several as a development cache, since the
    // children of a rule finding are not used.
    const Finding f = paths.size() == 1 ? rule_finding("f", paths[0], 12) : dev_finding("f", paths, 12, box.at("p"));
    const ScanReport report = report_of({f});
    Watched w(progress_total_items(report, {"f"}), 12);

    auto result = apply_internal(box.env, report, {"f"}, w.progress, *excludes);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    if (c.status == ReclaimEntryStatus::Skipped) {
      EXPECT_EQ(*result, (ReclaimResult{0, 0, 0, {skipped(f)}}));
    } else {
      // The finding's full 12 bytes are reported although two of its four paths were skipped.
      EXPECT_EQ(*result, (ReclaimResult{1, 0, 12, {succeeded(f)}}));
    }
    std::vector<std::string> moved;
    for (const auto& e : held(box)) moved.push_back(e.original_path);
    std::sort(moved.begin(), moved.end());
    std::vector<std::string> want;
    for (const auto& p : c.moved) want.push_back(box.at(p));
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(exists(box.at("keep/inner/x")));
    (void)w.drain();
    // Skipped paths are counted too: the case with four paths ends at 4, although two of them
    // moved.
    EXPECT_EQ(w.completed(), paths.size());
  }
}

// What a cleanup records is what a restore takes back: every path shape is
// guarded, moved and recorded in its normal form and comes back there, or it
// is refused with nothing moved and no restore area made.
TEST(ReclaimPathShapes, WhatACleanupRecordsARestorePutsBack) {
  using At = std::function<std::string(const Sandbox&)>;
  // The odd spelling is appended as plain text, because joining might tidy it. The piece is
  // captured by value, since the returned function outlives the argument.
  const auto home = [](std::string rel) -> At { return [rel](const Sandbox& b) { return b.home + rel; }; };
  const auto temp = [](std::string rel) -> At { return [rel](const Sandbox& b) { return b.tmp + rel; }; };
  // An empty std::function stands for refusal; the check below tests it as a bool before it calls
  // it.
  const At refused;
  // Built from a count and a character, because a literal with a NUL in it would end at that NUL
  // when turned into a string.
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    bool development_cache;  // a temporary-folder path needs one
    At path;
    At normal;  // where the item is held from and comes back to; empty: refused
  };
  const Case cases[] = {
      {"an interior dot", false, home("/./code/x"), home("/code/x")},
      {"a last dot", false, home("/docs/."), home("/docs")},
      {"a last dot and a slash", false, home("/docs/./"), home("/docs")},
      {"a repeated slash", false, home("//docs"), home("/docs")},
      {"a trailing slash", false, home("/docs/"), home("/docs")},
      {"an interior dot in the temporary folder", true, temp("/./x"), temp("/x")},
      {"a last dot in the temporary folder", true, temp("/sub/."), temp("/sub")},
      {"NUL at the start of a name", false, home("/" + nul + "docs"), refused},
      {"NUL inside a name", false, home("/do" + nul + "cs"), refused},
      {"NUL at the end of a name", false, home("/docs" + nul), refused},
      {"NUL in the temporary folder", true, temp("/sub" + nul), refused},
      // The text names the link's target; a rename would take the link.
      {"a link with a trailing slash", false, home("/link/"), refused},
      {"a link with a last dot", false, home("/link/."), refused},
      {"a link in the temporary folder with a trailing slash", true, temp("/tlink/"), refused},
      // The system finds nothing at "file/"; the move of "file" would take the file.
      {"a file with a trailing slash", false, home("/docs/a.txt/"), refused},
      {"a file with a last dot", false, home("/docs/a.txt/."), refused},
  };
  // One case; a fatal check ends only it.
  const auto check = [](const Case& c) {
    Sandbox box;
    write_file(box.at("code/x/f"), "x");
    write_file(box.at("docs/a.txt"), "alpha");
    write_file(box.at("docs/sub/b"), "beta");
    write_file(box.at("target/t"), "target");
    write_file(pathx::join(box.tmp, "x/f"), "temp x");
    write_file(pathx::join(box.tmp, "sub/g"), "temp sub");
    // The links lead to real folders, so a path with a slash after the link's name does resolve.
    // That makes the refusal a matter of the rule and not of a missing target.
    make_symlink(box.at("target"), box.at("link"));
    make_symlink(pathx::join(box.tmp, "x"), pathx::join(box.tmp, "tlink"));
    const std::string path = c.path(box);
    const Finding f = c.development_cache ? dev_finding("f", {path}) : rule_finding("f", path);
    const std::string normal = c.normal ? c.normal(box) : std::string();
    // Covers the home and the temporary folder together, so the comparison after a refusal would
    // also notice a newly made restore area.
    const Snapshot everything = snapshot(box.root.path());
    const Snapshot item = snapshot(normal);

    auto result = apply_internal(box.env, report_of({f}), {"f"}, nullptr);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    if (normal.empty()) {
      EXPECT_EQ(result->entries,
                std::vector<ReclaimResultEntry>{failed(f, "reclaim blocked: unsafe path " + utf8::lossy(path))});
      EXPECT_EQ(snapshot(box.root.path()), everything);
      return;
    }
    // Makes sure there was something at the normal path before the cleanup. With an empty snapshot
    // the comparison after the restore would pass without showing anything.
    ASSERT_FALSE(item.empty());
    EXPECT_EQ(result->entries, std::vector<ReclaimResultEntry>{succeeded(f)});
    EXPECT_FALSE(exists(normal));
    const auto entries = held(box);
    ASSERT_EQ(entries.size(), 1u);
    // The entry holds the normal form and not the spelling that was passed in, so a restore puts
    // the item at the plain path.
    EXPECT_EQ(entries[0].original_path, normal);
    auto restored = trash::restore_entry(box.env, entries[0].id);
    ASSERT_TRUE(restored.ok()) << restored.error().full_text();
    EXPECT_EQ(snapshot(normal), item);
    EXPECT_TRUE(held(box).empty());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(ReclaimApply, EntriesFollowTheReportAndTallyEachOutcome) {
  Sandbox box;
  write_file(box.at("one/a"), "x");
  write_file(box.at("three/c"), "z");
  Finding shown = rule_finding("two", box.at("two"), 5);
  shown.reclaimable = false;
  const Finding one = rule_finding("one", box.at("one"), 30);
  const Finding three = rule_finding("three", box.at("three"), 7);
  const Finding gone = rule_finding("gone", box.at("gone"), 11);
  const ScanReport report = report_of({one, shown, gone, three});

  // The ids are out of order and one is repeated, but the entries follow the report and each
  // finding runs once. The bytes are those of the two successes, 30 + 7 = 37; the skipped finding
  // is in neither count.
  auto result = apply_internal(box.env, report, {"three", "gone", "two", "one", "three"}, nullptr);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(
      *result,
      (ReclaimResult{
          2, 1, 37, {succeeded(one), failed(shown, "finding is display-only: two"), skipped(gone), succeeded(three)}}));
  EXPECT_EQ(held(box).size(), 2u);
}

// Another program swaps project folders for links out of the home, and the
// items themselves, back and forth, while a cleanup and then a restore of
// every item run: nothing outside the home is ever moved, changed or added
// to, and every item of the home stays whole in exactly one place.
class Racer {
 public:
  explicit Racer(const SwapScene& scene, unsigned seed)
      : scene_(scene), state_(scene.count, State::Plain), random_(seed), thread_([this] { run(); }) {}
  // A failed ASSERT leaves the test early, and destroying a thread that can still be joined would
  // end the program, so the destructor stops it as well.
  ~Racer() { stop(); }
  // Stops swapping and puts every project and item back.
  void stop() {
    // A second call, such as the destructor's after an explicit stop, finds the thread already
    // joined and does nothing.
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    // Touches the states from the calling thread, which is allowed because the join above has
    // ended the thread that used them.
    for (std::size_t i = 0; i < state_.size(); ++i) settle(i);
  }
  std::size_t swaps() const { return swaps_; }

 private:
  enum class State { Plain, ProjectSwapped, ItemSwapped };

  std::string stashed_item(std::size_t i) const { return pathx::join(scene_.stash, SwapScene::name(i) + ".item"); }

  void run() {
    while (!stop_) {
      // Each pass picks one project at random. If it is in its plain state, either the project or
      // its item is swapped; if not, it is put back, so a project has at most one swap at a time.
      const std::size_t i = random_() % state_.size();
      const bool item = random_() % 2 == 0;
      if (state_[i] == State::Plain) {
        // The state changes only if the swap worked. The cleanup may have taken the folder
        // already, and then there is nothing to undo later.
        if (!item && scene_.swap(i)) state_[i] = State::ProjectSwapped;
        if (item && swap_item(i)) state_[i] = State::ItemSwapped;
      } else {
        settle(i);
      }
      // Counts passes, including those that put something back or whose swap failed, so the figure
      // shows how busy the racer was.
      ++swaps_;
      if (random_() % 8 == 0) std::this_thread::yield();
    }
  }
  // The item's place becomes a link to its twin outside; the item waits in the stash.
  bool swap_item(std::size_t i) {
    const std::string place = scene_.item(i);
    // The twin lies at the same relative place in the outside folder, so a move that followed the
    // link would find something there to take.
    const std::string twin = pathx::join(pathx::join(scene_.outside, SwapScene::name(i)), SwapScene::rel(i));
    if (::rename(place.c_str(), stashed_item(i).c_str()) != 0) return false;
    // If the link cannot be made, the item is put back at once. The function still returns true,
    // so settle will try the return again in case this one failed.
    if (::symlink(twin.c_str(), place.c_str()) != 0) (void)::rename(stashed_item(i).c_str(), place.c_str());
    return true;
  }
  void settle(std::size_t i) {
    if (state_[i] == State::ProjectSwapped) {
      (void)scene_.unswap(i);
    } else if (state_[i] == State::ItemSwapped) {
      struct stat st;
      const std::string place = scene_.item(i);
      // lstat looks at the link itself and not at its target. Anything but a link is left alone,
      // since the place may hold a real item by now.
      if (::lstat(place.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(place.c_str());
      (void)::rename(stashed_item(i).c_str(), place.c_str());  // unless the place is taken again
    }
    state_[i] = State::Plain;
  }

  const SwapScene& scene_;
  std::vector<State> state_;  // the racer's own thread only
  std::mt19937 random_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> swaps_{0};
  // Declared last because members are built in order of declaration and the new thread enters run
  // at once, where it uses the others.
  std::thread thread_;
};

// How many copies of the items' first file the home holds, the restore area
// included, links not followed.
std::size_t items_held(const SwapScene& scene) {
  std::size_t n = 0;
  for (const auto& [path, what] : snapshot(scene.home)) {
    // The snapshot's text gives the kind, the mode and the content, so a copy with changed content
    // or mode does not count as whole.
    if (pathx::file_name(path) == "a.txt" && what == "f 644 alpha") ++n;
  }
  return n;
}

TEST(ReclaimSwaps, FoldersSwappedForLinksDuringACleanupAndARestoreNeverSendAnythingOutside) {
  constexpr int kRuns = 16;
  constexpr std::size_t kProjects = 60;
  std::size_t refused = 0, swaps = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    SwapScene scene(kProjects);
    std::vector<Finding> findings;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kProjects; ++i) {
      findings.push_back(dev_finding(fmt::format("f{}", i), {scene.item(i)}));
      ids.push_back(findings.back().id);
    }
    // Even runs use no workers and odd runs use four, so each way gets half of the 16 runs.
    const std::size_t parallelism = run % 2 == 0 ? 1 : 4;
    {
      // Seeding with the run's number repeats the same random choices in another execution, though
      // the timing of the threads may still differ. The restore below uses run + 16, so its
      // choices are not those of a cleanup.
      Racer racer(scene, static_cast<unsigned>(run));
      auto result = apply_internal(scene.env, report_of(findings), ids, nullptr, {}, parallelism);
      ASSERT_TRUE(result.ok()) << result.error().full_text();
      // Single findings may be refused while the racer runs, and these are counted; the call as a
      // whole must still succeed.
      for (const auto& e : result->entries) refused += e.status == ReclaimEntryStatus::Failed;
      racer.stop();
      swaps += racer.swaps();
      ASSERT_EQ(scene.outside_untouched(), "") << "after the cleanup";
      // An exact count catches both kinds of damage: a lost item would give 59 and a doubled one
      // 61.
      ASSERT_EQ(items_held(scene), kProjects) << "after the cleanup";
    }
    auto listed = trash::list_entries(scene.env);
    ASSERT_TRUE(listed.ok()) << listed.error().full_text();
    {
      Racer racer(scene, static_cast<unsigned>(run + kRuns));
      // The outcome of each restore is ignored, because a swapped folder may rightly cause a
      // refusal. What counts is where the items are afterwards.
      trash::RestoreBatch batch(scene.env, [](std::size_t, Result<trash::TrashEntry>) {});
      for (std::size_t k = 0; k < listed->size(); ++k) (void)batch.begin(k, (*listed)[k].id);
      // The wave is ended while the racer is still swapping, so the work done here is exposed to
      // it as well.
      batch.end_wave();
      racer.stop();
      swaps += racer.swaps();
    }
    ASSERT_EQ(scene.outside_untouched(), "") << "after the restore";
    ASSERT_EQ(items_held(scene), kProjects) << "after the restore";
  }
  // The racer did reach the moves: some were refused.
  EXPECT_GT(refused, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("refused", static_cast<int>(refused));
}

// The temporary folder inside the home (TMPDIR=~/tmp) holds the projects;
// swap() puts a link to a folder outside the home in the temporary folder's
// own place, the folder itself waiting in the stash beside it, in the home.
struct NestedTemp {
  TempDir root;
  std::string home = root / "home";
  std::string temp = home + "/tmp";
  std::string stash = home + "/tmp-stash";
  std::string outside = root / "outside";
  std::size_t count;
  platform::Environment env = platform::Environment::for_home(home);
  Snapshot outside_before;

  explicit NestedTemp(std::size_t n) : count(n) {
    for (std::size_t i = 0; i < n; ++i) {
      build_small(item(i));
      // The outside folder has the same names below it, so a path that goes through the swapped
      // link still finds an item. A move that followed it would then change the snapshot taken
      // next.
      build_small(pathx::join(outside, fmt::format("p{}/node_modules", i)));
    }
    outside_before = snapshot(outside);
    env.temp = temp;
    env.steps.syncs = false;
  }
  std::string item(std::size_t i) const { return pathx::join(temp, fmt::format("p{}/node_modules", i)); }
  // Two steps with a gap between them in which the temporary folder does not exist. If the link
  // cannot be made, the folder goes back, so a false result leaves no swap to undo.
  bool swap() const {
    if (::rename(temp.c_str(), stash.c_str()) != 0) return false;
    if (::symlink(outside.c_str(), temp.c_str()) == 0) return true;
    (void)::rename(stash.c_str(), temp.c_str());
    return false;
  }
  bool unswap() const {
    struct stat st;
    // Does nothing unless a link stands in the folder's place, so it may be called whether or not
    // a swap took place.
    if (::lstat(temp.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::unlink(temp.c_str()) != 0) return false;
    return ::rename(stash.c_str(), temp.c_str()) == 0;
  }
  // How many copies of the items' first file the home holds (the stash and
  // the restore area included, links not followed).
  std::size_t held_in_home() const {
    std::size_t n = 0;
    // While the swap lasts the projects lie in the stash, which is inside the home and so is
    // counted; the link in their place is not followed and adds nothing.
    for (const auto& [path, what] : snapshot(home)) n += pathx::file_name(path) == "a.txt" && what == "f 644 alpha";
    return n;
  }
};

// Swaps the temporary folder at the `nth` announcement of `op`; with
// `racing`, from then on a thread swaps it back and forth until stopped.
class TempSwapper {
 public:
  TempSwapper(const NestedTemp& scene, fs::steps::Op op, int nth, bool racing)
      : scene_(scene), op_(op), nth_(nth), racing_(racing) {}
  ~TempSwapper() { stop(); }
  fs::steps::Hook hook() {
    return [this](fs::steps::Op at, std::string_view, std::string_view) {
      // The counter moves only for the chosen step, and equality lets one announcement through.
      // With nth 9, eight matching steps pass, the ninth swaps and later ones do nothing, so no
      // second thread is started.
      if (at != op_ || ++seen_ != nth_) return;
      if (!racing_) {
        swaps_ += scene_.swap();
        return;
      }
      // The hook returns at once and the cleanup goes on while this thread swaps the folder back
      // and forth.
      thread_ = std::thread([this] {
        while (!stop_) {
          swaps_ += scene_.swap();
          std::this_thread::yield();
          (void)scene_.unswap();
        }
      });
    };
  }
  // The final unswap also undoes the single swap made without a thread. Calling stop twice is
  // allowed: the second call finds no thread to join and no link to remove.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    (void)scene_.unswap();
  }
  int swaps() const { return swaps_; }

 private:
  const NestedTemp& scene_;
  fs::steps::Op op_;
  int nth_;
  bool racing_;
  int seen_ = 0;
  std::atomic<int> swaps_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ReclaimSwaps, ATemporaryFolderInsideTheHomeSwappedForALinkDuringACleanupSendsNothingOutside) {
  using fs::steps::Op;
  constexpr std::size_t kProjects = 24;
  struct Moment {
    Op op;
    int nth;
    bool racing;
  };
  // The single swaps stay in place until the cleanup ends, so the paths handled after them lead
  // through the link. The racing ones test the moments between a check and its move. With 4 rounds
  // and two settings of parallelism, the 11 moments give 88 runs.
  const Moment moments[] = {
      {Op::MakeDir, 1, false},
      {Op::MakeDir, 9, false},
      {Op::StageOwn, 3, false},
      {Op::PlaceOwn, 1, false},
      {Op::Rename, 1, false},
      {Op::Rename, 12, false},
      {Op::SyncEach, 1, false},
      {Op::MakeDir, 1, true},
      {Op::PlaceOwn, 2, true},
      {Op::Rename, 1, true},
      {Op::Rename, 6, true},
  };
  constexpr int kRounds = 4;
  int runs = 0, swaps = 0;
  std::size_t refused = 0, moved = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Moment& m : moments) {
      for (const std::size_t parallelism : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(fmt::format("round {}, op {}, nth {}, racing {}, parallelism {}",
                                 round,
                                 static_cast<int>(m.op),
                                 m.nth,
                                 m.racing,
                                 parallelism));
        NestedTemp scene(kProjects);
        std::vector<Finding> findings;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < kProjects; ++i) {
          findings.push_back(dev_finding(fmt::format("f{}", i), {scene.item(i)}));
          ids.push_back(findings.back().id);
        }
        {
          TempSwapper swapper(scene, m.op, m.nth, m.racing);
          scene.env.steps.hook = swapper.hook();
          auto result = apply_internal(scene.env, report_of(findings), ids, nullptr, {}, parallelism);
          // Stops before the results are judged, so the temporary folder is back in its place for
          // the counts and for the restore.
          swapper.stop();
          swaps += swapper.swaps();
          ASSERT_TRUE(result.ok()) << result.error().full_text();
          for (const auto& e : result->entries) {
            if (e.status == ReclaimEntryStatus::Failed) {
              ++refused;
              // A racer may also catch the source between its two renames.
              if (!m.racing) {
                // A single swap leaves the path leading out of the home for good, so the refusal
                // must name that reason and the path itself.
                EXPECT_EQ(e.message, "reclaim blocked: unsafe path " + *e.path);
              }
            } else {
              ++moved;
            }
          }
        }
        ++runs;
        ASSERT_EQ(snapshot(scene.outside), scene.outside_before) << "after the cleanup";
        ASSERT_EQ(scene.held_in_home(), kProjects) << "after the cleanup";
        // The hook refers to the swapper, which was destroyed at the end of the block above, so it
        // has to be emptied before the restore area is used again.
        scene.env.steps.hook = {};
        auto listed = trash::list_entries(scene.env);
        ASSERT_TRUE(listed.ok()) << listed.error().full_text();
        for (const auto& e : *listed) {
          auto back = trash::restore_entry(scene.env, e.id);
          // With no swaps left, each entry must come back; the loop below then finds all 24
          // projects in place, whether they were moved or refused.
          ASSERT_TRUE(back.ok()) << back.error().full_text();
        }
        ASSERT_EQ(snapshot(scene.outside), scene.outside_before) << "after the restore";
        for (std::size_t i = 0; i < kProjects; ++i) ASSERT_TRUE(exists(pathx::join(scene.item(i), "a.txt"))) << i;
      }
    }
  }
  // The swaps reached the moves: some were refused, some went before.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(moved, 0u);
  RecordProperty("runs", runs);
  RecordProperty("swaps", swaps);
  RecordProperty("refused", static_cast<int>(refused));
  std::printf("[ swaps    ] %d runs, %d swaps, %zu items refused, %zu moved\n", runs, swaps, refused, moved);
}

}  // namespace
}  // namespace orlo::analyzer::reclaim
