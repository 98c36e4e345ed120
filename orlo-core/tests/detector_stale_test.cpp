/*
 * Checks the search for old files, which proposes folders: one candidate for each folder that
 * directly holds stale files, with their count. Most tests build a real tree in a temporary
 * folder, set the modification times and call detect() with a fixed current time, so ages can be
 * exact to the second. counts() then turns the candidates into a map from folder to count and
 * checks the fields they share. Times must be set after the last write to a file, since writing
 * renews them. The cutoff arithmetic and the per-folder counting are tested directly, without a
 * walk.
 */
#include "analyzer/detector_stale.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "detector_fixtures.h"
#include "support.h"

namespace orlo::analyzer::detector {
namespace {

using namespace orlo::testing;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr long long kNow = 1'700'000'000;
constexpr std::uint64_t k180Days = 15'552'000;

Clock::time_point at(long long secs) { return Clock::time_point(seconds(secs)); }

// The second field, the rule's own depth limit, stays unset because detect() hands the depth to
// the detector as a separate argument.
types::rule::StaleFiles stale(std::vector<std::string> roots, std::uint64_t older_than = k180Days,
                              std::optional<std::uint64_t> min_size = {}, std::vector<std::string> exclude = {}) {
  return types::rule::StaleFiles{min_size, {}, std::move(roots), std::move(exclude), older_than};
}

Result<std::vector<Candidate>> detect(const types::rule::StaleFiles& kind, bool parallel = false,
                                      const scan::exclude::ScanExcludes& ex = {},
                                      const CancelCheck& check = never_cancel(), std::size_t depth = 8,
                                      long long now = kNow) {
  const Rule rule = rule_of("old", kind);
  return detect_stale_files(rule, kind, kind.roots, depth, parallel, ex, check, at(now));
}

// Folder -> "stale_file_count", checking the other fields on the way.
std::map<std::string, std::string> counts(const Result<std::vector<Candidate>>& r, std::uint64_t cutoff) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(r.ok()) << r.error().full_text();
  // EXPECT_TRUE does not end the function, so a failed result must be left here before it is
  // dereferenced below.
  if (!r.ok()) return out;
  for (const auto& c : *r) {
    EXPECT_EQ(c.source, types::candidate::CandidateSource(types::candidate::Detected{}));
    EXPECT_EQ(c.rule_id, "old");
    EXPECT_EQ(c.metadata.size(), 2u);
    EXPECT_EQ(c.metadata.at("stale_threshold"), std::to_string(cutoff));
    // emplace refuses a key it already holds, so a folder proposed twice fails here instead of
    // being merged unnoticed.
    EXPECT_TRUE(out.emplace(*c.path, c.metadata.at("stale_file_count")).second) << "twice: " << *c.path;
  }
  return out;
}

TEST(DetectorStale, Cutoff) {
  // The age is subtracted from now but not below 0: an age one second longer than now gives 0
  // instead of wrapping round to a huge unsigned value.
  const std::tuple<long long, std::uint64_t, std::uint64_t> cases[] = {
      {kNow, k180Days, kNow - k180Days},
      {kNow, 0, kNow},
      {kNow, kNow, 0},
      {kNow, kNow + 1, 0},
      {-5, 1, 0},
  };
  for (const auto& [now, older, expected] : cases)
    EXPECT_EQ(stale_cutoff(at(now), older), expected) << now << " " << older;
  // Fractions of a second are dropped.
  EXPECT_EQ(stale_cutoff(at(kNow) + std::chrono::milliseconds(999), 10), static_cast<std::uint64_t>(kNow - 10));
}

TEST(DetectorStale, OneCandidatePerFolderCountingItsOwnStaleFiles) {
  TempDir t;
  // 1,700,000,000 - 15,552,000 = 1,684,448,000; a file changed at that second or earlier is stale.
  const long long cutoff = kNow - static_cast<long long>(k180Days);
  const std::pair<const char*, long long> files[] = {
      {"docs/a", cutoff},  // exactly 180 days old: stale
      {"docs/b", cutoff - 100},
      {"docs/c", 5},
      {"docs/fresh", cutoff + 1},  // one second younger: not stale
      {"docs/sub/d", cutoff},
      {"docs/new/e", kNow},
      {"docs/.hidden/f", 0},  // hidden folders are walked
  };
  for (const auto& [name, mtime] : files) {
    write_file(t / name, "");
    set_mtime(t / name, mtime);
  }
  // "docs" gets 3 for a, b and c; the file in "docs/sub" counts for that folder alone, and
  // "docs/new" is absent because it holds nothing stale.
  const auto r = detect(stale({t / "docs"}));
  EXPECT_EQ(counts(r, cutoff),
            (std::map<std::string, std::string>{{t / "docs", "3"}, {t / "docs/sub", "1"}, {t / "docs/.hidden", "1"}}));
}

TEST(DetectorStale, WhichFilesCount) {
  TempDir t;
  const std::string d = t / "d";
  write_file(d + "/empty", "");
  write_file(d + "/ten", "0123456789");
  write_file(d + "/nine", "012345678");
  write_file(d + "/skip.keep", "0123456789");
  write_file(d + "/node_modules/in_excluded", "0123456789");
  write_file(d + "/cache/in_scan_excluded", "0123456789");
  write_file(t / "outside/linked_file", "0123456789");
  make_dirs(t / "outside/linked_dir");
  write_file(t / "outside/linked_dir/f", "0123456789");
  make_symlink(t / "outside/linked_file", d + "/link_to_file");
  make_symlink(t / "outside/linked_dir", d + "/link_to_dir");
  make_fifo(d + "/fifo");
  write_file(d + "/before_epoch", "0123456789");
  // The fifo and the targets of both links are made old too, so that age cannot be what keeps them
  // out of the counts.
  for (const auto& p : {d + "/empty",
                        d + "/ten",
                        d + "/nine",
                        d + "/skip.keep",
                        d + "/node_modules/in_excluded",
                        d + "/cache/in_scan_excluded",
                        t / "outside/linked_file",
                        t / "outside/linked_dir/f",
                        d + "/fifo"}) {
    set_mtime(p, 100);
  }
  // A time before the epoch does not count as stale, although it is earlier than the cutoff: the
  // expected 3 are empty, ten and nine.
  set_mtime(d + "/before_epoch", -100);
  const auto ex = excludes_of({d + "/cache"}, {"*.keep"});
  struct Case {
    const char* what;
    std::optional<std::uint64_t> min_size;
    std::vector<std::string> exclude;
    std::string expected;  // the count in "d"
  };
  const Case cases[] = {
      {"no minimum: empty files count", {}, {"node_modules"}, "3"},
      {"a minimum of exactly a file's size counts it", 10, {"node_modules"}, "1"},
      {"minimum 9", 9, {"node_modules"}, "2"},
      {"without the rule's exclusion", {}, {}, "3"},
  };
  for (const auto& c : cases) {
    // An age of 0 at time 1000 puts the cutoff at 1000, so the files dated 100 are stale.
    const auto r = detect(stale({d}, 0, c.min_size, c.exclude), false, ex, never_cancel(), 8, 1000);
    auto expected = std::map<std::string, std::string>{{d, c.expected}};
    if (c.exclude.empty()) expected[d + "/node_modules"] = "1";
    EXPECT_EQ(counts(r, 1000), expected) << c.what;
  }
}

TEST(DetectorStale, DepthRootsAndTheirOverlap) {
  TempDir t;
  std::string deep = t / "r";
  for (int i = 1; i <= 9; ++i) {
    deep += fmt::format("/l{}", i);
    write_file(deep + "/f", "");  // at depth i + 1 below "r"
    set_mtime(deep + "/f", 100);
  }
  write_file(t / "r/top", "");
  set_mtime(t / "r/top", 100);
  write_file(t / "a_file", "");
  const auto found = [&](std::vector<std::string> roots, std::size_t depth, bool parallel) {
    std::vector<std::string> out;
    auto r = in_arena(4, [&] { return detect(stale(roots, 0), parallel, {}, never_cancel(), depth, 1000); });
    EXPECT_TRUE(r.ok());
    if (r.ok()) out = paths_of(*r);
    return out;
  };
  std::vector<std::string> levels = {t / "r"};
  for (int i = 1; i <= 7; ++i) levels.push_back(levels.back() + fmt::format("/l{}", i));
  for (const bool parallel : {false, true}) {
    // Depth 8: "l7/f" is at depth 8 and counts; "l8/f" is at depth 9.
    EXPECT_EQ(sorted(found({t / "r"}, 8, parallel)), sorted(levels));
    // Overlapping roots: each folder once, from the first root that has it.
    const auto both = found({t / "r/l1", t / "r", t / "missing", t / "a_file"}, 8, parallel);
    // Seen from "l1", "l8/f" is at depth 8 and counts, so the first root gives l1 to l8 and "r"
    // makes nine.
    EXPECT_EQ(both.size(), 9u);
    // The first root's folders first; of the second, only "r" itself is new.
    EXPECT_EQ(both.back(), t / "r");
    EXPECT_EQ(found({t / "missing", t / "a_file"}, 8, parallel), std::vector<std::string>{});
  }
}

TEST(DetectorStale, RecordFileParentCountsPerFolder) {
  StaleParentIndex index{{}, "old", {}, 42};
  for (const char* f : {"/a", "/b", "/a", "/a"}) index.record_file_parent(f);
  // A count that is not a number is taken as none: the next file recorded for "/b" sets it to 1.
  index.candidates[1].metadata["stale_file_count"] = "many";
  index.record_file_parent("/b");
  ASSERT_EQ(index.candidates.size(), 2u);
  EXPECT_EQ(
      index.candidates[0],
      (Candidate{types::candidate::Detected{}, "old", "/a", {{"stale_threshold", "42"}, {"stale_file_count", "3"}}}));
  EXPECT_EQ(index.candidates[1].metadata.at("stale_file_count"), "1");
}

TEST(DetectorStale, UnreadableFoldersAndFilesAreSkipped) {
  TempDir t;
  write_file(t / "d/open/f", "");
  write_file(t / "d/locked/f", "");
  write_file(t / "d/g", "", 0);
  // Times are set before the chmod below, since a file inside a folder of mode 0 can no longer be
  // reached by an ordinary user.
  for (const char* f : {"d/open/f", "d/locked/f", "d/g"}) set_mtime(t / f, 100);
  ::chmod((t / "d/locked").c_str(), 0);
  const std::string d = t / "d";
  // Root passes permission checks regardless of the mode bits, so the test has to run without
  // privileges. "d" is expected on account of "g" alone, whose times can be read without opening
  // it.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    auto r = detect(stale({d}, 0), false, {}, never_cancel(), 8, 1000);
    return child_check(r.ok(), "no error") &&
           child_check(sorted(paths_of(*r)) == std::vector<std::string>{d, d + "/open"}, "the readable folders");
  });
}

TEST(DetectorStale, CancelAtAnyCheck) {
  TempDir t;
  for (int i = 0; i < 5; ++i) {
    const std::string f = t / fmt::format("r{}/sub/f{}", i % 2, i);
    write_file(f, "");
    set_mtime(f, 100);
  }
  const std::vector<std::string> roots = {t / "r0", t / "r1"};
  for (const bool parallel : {false, true}) {
    CountingCancel probe;
    auto full = in_arena(4, [&] { return detect(stale(roots, 0), parallel, {}, probe.check(), 8, kNow); });
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full->size(), 2u);
    // The first run counts the checks; then one run stops at each of them in turn. Whichever check
    // is hit, the result must be the cancel error and not a partial list of folders.
    for (std::size_t k = 1; k <= probe.calls; ++k) {
      CountingCancel cancel;
      cancel.stop_at = k;
      auto r = in_arena(4, [&] { return detect(stale(roots, 0), parallel, {}, cancel.check(), 8, kNow); });
      ASSERT_FALSE(r.ok()) << k;
      EXPECT_TRUE(is_cancel_error(r.error()));
    }
  }
}

}  // namespace
}  // namespace orlo::analyzer::detector
