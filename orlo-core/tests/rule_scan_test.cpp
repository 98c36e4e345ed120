/*
 * Runs rule-driven disk scans over temporary homes and checks the report: findings, sizes,
 * warnings, validation, follow-up hints and progress records, as well as how a scan ends when it
 * is cancelled, times out or meets an exception. Most tests build rules, turn them into a registry
 * and call run, which hands back the Result, or report_of, which throws when the scan fails.
 * Sequential and parallel reports are compared whole once their scan times have been made equal.
 * Permission and fault tests do their scanning in a forked child, whose checks come back as a pass
 * or an exit code.
 */
#include "rule_scan/scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detector_fixtures.h"
#include "environment_support.h"
#include "rules/catalogue.h"
#include "rules/registry.h"
#include "scan/control.h"
#include "scan/path.h"
#include "support.h"
#include "util/fnv.h"
#include "util/pathx.h"

namespace orlo::scan {
namespace {

using namespace orlo::testing;
using rules::RuleRegistry;
using types::risk::RiskLevel;
using types::rule::ReclaimStrategy;
using types::scan::ScanReport;

// The title is derived from the id because progress records show the title. It is read from r.id,
// as the parameter has been moved from by then. MoveToTrash makes the resulting findings
// reclaimable, so findings nested inside them are dropped; tests that want otherwise set
// DisplayOnly.
Rule paths_rule(std::string id, std::vector<std::string> paths, RiskLevel risk = RiskLevel::Safe) {
  Rule r = rule_of(std::move(id), types::rule::Paths{std::move(paths)});
  r.title = "Title of " + r.id;
  r.risk = risk;
  r.reclaim_strategy.kind = ReclaimStrategy::Kind::MoveToTrash;
  return r;
}

// Throws on rules the registry refuses, so a faulty fixture ends the test with the reason instead
// of letting it go on without a registry.
RuleRegistry registry_of(std::vector<Rule> rules) {
  auto r = RuleRegistry::create(std::move(rules));
  if (!r.ok()) throw std::runtime_error("bad rules: " + r.error().full_text());
  return std::move(r).value();
}

using Recorder = ProgressRecorder<ScanProgress>;

const CancelCallback kNever = [] { return false; };

Result<ScanReport> run(const RuleRegistry& registry, const types::scan::ScanContext& context,
                       Recorder* recorder = nullptr, const CancelCallback& cancel = kNever, bool parallel = false,
                       const platform::Clocks& clocks = system_clocks()) {
  Recorder dropped;
  return scan_report_with_progress_and_cancel_and_mode(
      registry, context, parallel, (recorder != nullptr ? *recorder : dropped).callback(), cancel, clocks);
}

ScanReport report_of(const RuleRegistry& registry, const types::scan::ScanContext& context,
                     Recorder* recorder = nullptr) {
  auto r = run(registry, context, recorder);
  if (!r.ok()) throw std::runtime_error("scan failed: " + r.error().full_text());
  return std::move(r).value();
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> ids_of(const ScanReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.push_back(f.id);
  return out;
}

TEST(RuleScanReport, NoEnabledRuleAndNoRoots) {
  TempDir home;
  {
    Rule off = paths_rule("off", {home.path()});
    off.enabled = false;
    Recorder rec;
    // A disabled rule is not run at all: it gives neither a finding nor a progress record. The
    // home root still exists, so validation passes.
    const ScanReport r = report_of(registry_of({off}), context_for(home.path()), &rec);
    EXPECT_TRUE(r.findings.empty());
    EXPECT_TRUE(rec.records.empty());
    EXPECT_EQ(r.warnings, std::vector<std::string>{"no findings matched the current scan roots"});
    EXPECT_TRUE(r.validation.passed);
    EXPECT_EQ(r.follow_up, std::vector<std::string>{"add at least one existing project root and rerun scan"});
    EXPECT_EQ(r.summary.finding_count, 0u);
  }
  {
    auto ctx = context_for(home.path());
    ctx.roots.clear();
    const ScanReport r = report_of(registry_of({}), ctx);
    const auto& fs = r.filesystem;
    // The counts are unsigned, so a sum of zero shows each one to be zero. Coverage over no roots
    // is defined as 0 percent rather than dividing by zero.
    EXPECT_EQ(fs.total_root_count + fs.existing_root_count + fs.directory_root_count + fs.missing_root_count, 0u);
    EXPECT_EQ(fs.coverage_percent, 0);
    EXPECT_EQ(fs.directory_coverage_percent, 0);
    EXPECT_EQ(r.warnings,
              (std::vector<std::string>{"no findings matched the current scan roots",
                                        "none of the configured scan roots exist",
                                        "scan validation failed"}));
    EXPECT_EQ(r.validation.failures, std::vector<std::string>{"at least one scan root directory must exist"});
    EXPECT_FALSE(r.validation.passed);
    EXPECT_EQ(r.follow_up,
              (std::vector<std::string>{
                  "resolve scan validation failures before reclaim",
                  "add at least one existing project root and rerun scan",
                  "directory root coverage is 0%; keep only existing directories in scan roots",
              }));
  }
}

TEST(RuleScanReport, RootCoverageAndValidation) {
  TempDir home;
  make_dirs(home / "dir");
  write_file(home / "file", "x");
  write_file(home / "dir/cache/a", "123");
  const auto registry = registry_of({paths_rule("r", {home / "dir/cache"})});

  {
    // One directory, one missing path and one plain file: two of three exist, 2 * 100 / 3 = 66,
    // and one of three is a directory, 100 / 3 = 33, both rounded down. Only the plain file is a
    // validation failure; the missing root turns up as a follow-up hint.
    auto ctx = context_for(home.path(), {home / "dir", home / "missing", home / "file"});
    const ScanReport r = report_of(registry, ctx);
    const auto& fs = r.filesystem;
    EXPECT_EQ(fs.total_root_count, 3u);
    EXPECT_EQ(fs.existing_root_count, 2u);
    EXPECT_EQ(fs.directory_root_count, 1u);
    EXPECT_EQ(fs.missing_root_count, 1u);
    EXPECT_EQ(fs.coverage_percent, 66);
    EXPECT_EQ(fs.directory_coverage_percent, 33);
    EXPECT_EQ(fs.roots[2], (types::scan::ScanRootCoverage{home / "file", true, false}));
    EXPECT_LE(fs.scanned_at, path::unix_time_now());
    EXPECT_GT(fs.scanned_at, 0u);
    // The scan time is the wall clock's it is given.
    auto fixed = run(registry, ctx, nullptr, kNever, false, fixed_clocks(1'700'000'000));
    ASSERT_TRUE(fixed.ok()) << fixed.error().full_text();
    EXPECT_EQ(fixed->filesystem.scanned_at, 1'700'000'000u);
    EXPECT_EQ(r.validation.failures,
              std::vector<std::string>{"scan root exists but is not a directory: " + home / "file"});
    EXPECT_EQ(r.warnings, std::vector<std::string>{"scan validation failed"});
    EXPECT_EQ(r.follow_up,
              (std::vector<std::string>{
                  "resolve scan validation failures before reclaim",
                  "1 scan roots are missing; remove missing paths to speed up future scans",
                  "directory root coverage is 33%; keep only existing directories in scan roots",
              }));
  }
  {
    // Each root is checked in the order given. The second dir is a duplicate; the first relative
    // is only not absolute, while the second is first a duplicate and then not absolute again,
    // which makes four failures.
    auto ctx = context_for(home.path(), {home / "dir", home / "dir", "relative", "relative"});
    const ScanReport r = report_of(registry, ctx);
    EXPECT_EQ(r.validation.failures,
              (std::vector<std::string>{
                  "duplicate scan root: " + home / "dir",
                  "scan root must be absolute: relative",
                  "duplicate scan root: relative",
                  "scan root must be absolute: relative",
              }));
  }
  {
    const ScanReport r = report_of(registry, context_for(home.path(), {home / "dir"}));
    EXPECT_TRUE(r.validation.passed);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(r.follow_up, std::vector<std::string>{"run reclaim --preview and confirm selected findings"});
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.summary.total_bytes, 3u);
  }
}

TEST(RuleScanReport, SharedPathKeptOnceUnderTheFirstRuleBothSizesInProgress) {
  TempDir home;
  write_file(home / "shared/a", std::string(100, 'a'));
  // "zeta" comes first in the registry: registry order decides, not the id.
  const auto registry = registry_of({paths_rule("zeta", {home / "shared"}), paths_rule("alpha", {home / "shared"})});
  Recorder rec;
  const ScanReport r = report_of(registry, context_for(home.path()), &rec);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].rule_id, "zeta");
  ASSERT_EQ(rec.records.size(), 2u);
  // Progress adds up what was measured, so the second rule brings it from 100 to 200 although its
  // finding is then dropped as a repeat. The summary counts only the kept finding, 100.
  EXPECT_EQ(rec.records[0].scanned_bytes, 100u);
  EXPECT_EQ(rec.records[1].scanned_bytes, 200u);
  EXPECT_EQ(r.summary.total_bytes, 100u);
}

Rule paths_rule_in(std::string id, std::vector<std::string> paths, types::category::Category category) {
  Rule r = paths_rule(std::move(id), std::move(paths));
  r.category = category;
  return r;
}

// A file counts the space it takes, once in a finding however many of its
// links the finding reaches; the summary counts each file once however many
// findings reach it, and once within each category. A finding inside a
// reclaimable one is released with it and is not offered; inside one that is
// only shown it stays, counted once in the total.
TEST(RuleScanReport, EachByteCountedOnceInFindingsAndSummary) {
  using types::category::Category;
  TempDir home;
  // The file claims 2 GiB but only 3 MiB of it is written; the helper returns what it takes on
  // disk, and that is what the scan must report. The assertion after it stops the test where the
  // file system fills holes and the figure reaches 4 MiB.
  const std::uint64_t disk = make_sparse_file(home / "docker/Docker.raw", std::uint64_t{2} << 30, 3 << 20);
  ASSERT_LT(disk, std::uint64_t{4} << 20) << "the fixture needs a file system with holes";
  write_file(home / "cargo/target/debug/app", std::string(100000, 'b'));
  // One file of 100000 bytes under three names: two inside the target finding, which count once
  // there, and one under cache, which counts again in that finding but not in the total.
  make_hard_link(home / "cargo/target/debug/app", home / "cargo/target/debug/deps/app-1f2e");
  make_hard_link(home / "cargo/target/debug/app", home / "cache/tool/app");
  write_file(home / "pnpm/store/v3/files/ab/cd", std::string(5000, 'p'));
  make_hard_link(home / "pnpm/store/v3/files/ab/cd", home / "web/node_modules/.pnpm/x/index.js");
  write_file(home / "web/node_modules/pkg/dist/index.js", std::string(300, 'd'));
  write_file(home / "Downloads/proj/cache/c", std::string(40, 'c'));
  write_file(home / "Downloads/big.iso", std::string(2000, 'i'));
  Rule downloads = paths_rule_in("downloads", {home / "Downloads"}, Category::Downloads);
  downloads.reclaim_strategy.kind = ReclaimStrategy::Kind::DisplayOnly;

  const auto registry = registry_of({
      // The inner findings come first: which one is dropped does not hang on rule order.
      paths_rule_in("dist", {home / "web/node_modules/pkg/dist"}, Category::Development),
      paths_rule_in("in_downloads", {home / "Downloads/proj/cache"}, Category::Development),
      paths_rule_in("docker", {home / "docker/Docker.raw"}, Category::Docker),
      paths_rule_in("target", {home / "cargo/target"}, Category::Rust),
      paths_rule_in("cache", {home / "cache"}, Category::SystemCache),
      paths_rule_in("store", {home / "pnpm/store"}, Category::NodeJs),
      paths_rule_in("modules", {home / "web/node_modules"}, Category::NodeJs),
      downloads,
  });
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    auto ctx = context_for(home.path());
    ctx.parallelism = parallel ? 3 : 1;
    auto r = run(registry, ctx, nullptr, kNever, parallel);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> figures;
    for (const auto& f : r->findings) figures[f.rule_id] = {f.size_bytes, f.file_count};
    // The pairs are size and file count. There is no dist entry: it lies inside the reclaimable
    // modules finding, whose 5300 bytes are the shared 5000 plus dist's 300. Downloads is 2000 +
    // 40, and the 40 also stand alone as in_downloads.
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> want = {
        {"docker", {disk, 1}},
        {"target", {100000, 1}},
        {"cache", {100000, 1}},
        {"store", {5000, 1}},
        {"modules", {5300, 2}},
        {"downloads", {2040, 2}},
        {"in_downloads", {40, 1}},
    };
    EXPECT_EQ(figures, want);
    EXPECT_EQ(r->summary.finding_count, 7u);
    // Leaves out what another figure already holds: cache's 100000 is the same file as target's,
    // store's 5000 is part of the 5300, and in_downloads' 40 is part of the 2040.
    EXPECT_EQ(r->summary.total_bytes, disk + 100000 + 5300 + 2040);
    // Files are counted once per category, so the shared binary appears under both Rust and
    // SystemCache. The categories therefore add up to 100040 more than the total.
    const std::map<std::string, std::uint64_t> by_category = {
        {"Docker", disk},
        {"Rust", 100000},
        {"SystemCache", 100000},
        {"NodeJs", 5300},
        {"Downloads", 2040},
        {"Development", 40},
    };
    EXPECT_EQ(r->summary.by_category, by_category);
  }
}

TEST(RuleScanReport, FindingsSortedBySizeThenId) {
  TempDir home;
  write_file(home / "big/f", std::string(50, 'b'));
  write_file(home / "same1/f", std::string(10, 's'));
  write_file(home / "same2/f", std::string(10, 's'));
  const auto registry = registry_of(
      {paths_rule("c", {home / "same1"}), paths_rule("b", {home / "same2"}), paths_rule("a", {home / "big"})});
  const ScanReport r = report_of(registry, context_for(home.path()));
  // Largest first, equal sizes by ascending id: same2 comes before same1 because b sorts before c,
  // although the c rule stands first in the registry. A finding's id is the rule id, a dash and
  // the FNV-1a hash of its path in hex.
  EXPECT_EQ(ids_of(r),
            (std::vector<std::string>{"a-" + fnv1a64_hex(home / "big"),
                                      "b-" + fnv1a64_hex(home / "same2"),
                                      "c-" + fnv1a64_hex(home / "same1")}));
  EXPECT_EQ(r.summary.total_bytes, 70u);
  EXPECT_EQ(r.summary.finding_count, 3u);
  EXPECT_EQ(r.summary.by_category.at("Development"), 70u);
}

TEST(RuleScanReport, DangerousAndDisplayOnlyFindingsAndTheirHints) {
  TempDir home;
  write_file(home / "Downloads/a.zip", "zip");
  write_file(home / "danger/x", "x");
  Rule display = paths_rule("downloads", {home / "Downloads"});
  display.reclaim_strategy.kind = ReclaimStrategy::Kind::DisplayOnly;
  const Rule danger = paths_rule("danger", {home / "danger"}, RiskLevel::Dangerous);
  const std::string review = "review dangerous findings manually before cleanup";
  const std::string preview = "run reclaim --preview and confirm selected findings";
  {
    const ScanReport r = report_of(registry_of({display}), context_for(home.path()));
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_FALSE(r.findings[0].reclaimable);
    EXPECT_FALSE(r.findings[0].selectable);
    EXPECT_EQ(r.follow_up, std::vector<std::string>{preview}) << "display-only needs no manual review";
  }
  {
    const ScanReport r = report_of(registry_of({display, danger}), context_for(home.path()));
    ASSERT_EQ(r.findings.size(), 2u);
    // Here a dangerous finding replaces the preview hint instead of adding to it.
    EXPECT_EQ(r.follow_up, std::vector<std::string>{review});
  }
}

TEST(RuleScanReport, BadExcludePatternEndsTheScan) {
  TempDir home;
  auto ctx = context_for(home.path());
  // The first pattern is well formed, so the message has to name the second. A bad pattern is an
  // error of the whole scan, not a warning in the report.
  ctx.exclude_patterns = {"ok*", "[unclosed"};
  auto r = run(registry_of({paths_rule("r", {home.path()})}), ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid exclude pattern: [unclosed");
}

TEST(RuleScanReport, WarningsOfRulesAndCandidatesInRuleOrder) {
  TempDir home;
  write_file(home / "big/a", std::string(30, 'a'));
  write_file(home / "fine/a", "a");
  make_dirs(home / "loose/node_modules");
  auto ctx = context_for(home.path());
  // The limit falls between the two folders of the first rule: big holds 30 bytes and fails, fine
  // holds 1 and passes. So one rule gives both a warning and a finding, and a failing candidate
  // does not take its neighbour with it.
  ctx.directory_size_limit = 10;
  // The rule id matters here: node_modules candidates under it are accepted only when validated as
  // part of a project, and this one comes from a plain fixed path.
  Rule nm = paths_rule("node_node_modules_project", {home / "loose/node_modules"});
  // Rules whose paths or roots do not exist yield nothing and say nothing.
  const auto registry = registry_of({paths_rule("first", {home / "big", home / "fine"}),
                                     nm,
                                     paths_rule("none", {home / "nothing"}),
                                     rule_of("ghost", named({"cache"}, {home / "no-root"}))});
  Recorder rec;
  const ScanReport r = report_of(registry, ctx, &rec);
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "failed to build finding for rule first at " + home / "big" + ": directory size limit exceeded for " +
                    home / "big",
                "failed to build finding for rule node_node_modules_project at " + home / "loose/node_modules" +
                    ": node_modules candidate must be project-validated",
            }));
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].path, home / "fine");
  EXPECT_EQ(rec.records.size(), 4u) << "a rule without roots on disk still reports progress";
}

TEST(RuleScanProgress, PercentPerFinishedRule) {
  TempDir home;
  struct Case {
    std::size_t rules;
    std::uint8_t first;
  };
  // The first percentages come from 95 / rules, rounded down: 95 / 20 = 4, 95 / 200 = 0 lifted to
  // the minimum of 1, and 95 / 1 = 95. The last rule ends at 95 in each case, not at 100.
  for (const Case c : {Case{20, 4}, Case{200, 1}, Case{1, 95}}) {
    std::vector<Rule> rules;
    for (std::size_t i = 0; i < c.rules; ++i) rules.push_back(paths_rule("r" + std::to_string(i), {home / "none"}));
    Recorder rec;
    report_of(registry_of(rules), context_for(home.path()), &rec);
    ASSERT_EQ(rec.records.size(), c.rules);
    EXPECT_EQ(rec.records.front().progress_percent, c.first) << c.rules;
    EXPECT_EQ(rec.records.front().current_path, "Title of r0");
    EXPECT_EQ(rec.records.back().progress_percent, 95) << c.rules;
    for (std::size_t i = 0; i < c.rules; ++i) {
      const auto expected = static_cast<std::uint8_t>(std::max<std::size_t>(1, (i + 1) * 95 / c.rules));
      ASSERT_EQ(rec.records[i].progress_percent, expected) << i;
    }
  }
}

TEST(RuleScanRule, PathsDifferingOnlyInInvalidBytesKeptOnce) {
  TempDir home;
  // 0xFF and 0xFE are not valid UTF-8, so these are two different folders on disk whose names
  // become the same text, x followed by U+FFFD. Candidates are told apart by that text, hence only
  // one is kept.
  write_file(home / "x\xff/a", "12");
  write_file(home / "x\xfe/a", "1234");
  const Rule rule = paths_rule("r", {home / "x\xff", home / "x\xfe"});
  const auto ctx = context_for(home.path());
  const exclude::ScanExcludes excludes;
  const auto started = std::chrono::steady_clock::now();
  const platform::Clocks& clocks = system_clocks();
  const ScanInputs inputs{
      started, ctx, excludes, control_check(kNever, started, ctx.timeout, clocks.steady), nullptr, false, clocks};
  std::atomic<std::uint64_t> finished{0};
  std::atomic<std::uint64_t> bytes{0};
  Recorder rec;
  const ProgressCallback cb = rec.callback();
  // Called below the report level, with the rule's position and the shared counters supplied by
  // hand. The position 9 has to come back unchanged, and 3 is the number of rules the percentage
  // is worked out for.
  auto out = scan_rule_with_progress(9, rule, inputs, ProgressState{finished, bytes, cb, 3});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->index, 9u);
  ASSERT_EQ(out->findings.size(), 1u);
  EXPECT_EQ(out->findings[0].size_bytes, 2u) << "the first candidate keeps the text";
  EXPECT_EQ(out->findings[0].path, home / "x\xEF\xBF\xBD");
  ASSERT_EQ(rec.records.size(), 1u);
  // One finished rule of three gives 95 / 3 = 31 percent. The 2 bytes are those of the kept
  // candidate; the 4 of the dropped one are not added.
  EXPECT_EQ(rec.records[0], (ScanProgress{"Title of r", 2, 31}));
}

TEST(RuleScanRule, PermissionErrorInDetectionIsOneWarning) {
  TempDir home;
  make_dirs(home / "tree/locked");
  make_dirs(home / "tree/open/cache");
  const Rule rule = rule_of("named", named({"cache"}, {home / "tree"}));
  const auto registry = registry_of({rule});
  ::chmod((home / "tree/locked").c_str(), 0);
  // Root may read a folder of mode 0, so the scan has to run without privileges for the denial to
  // occur. The mode is put back afterwards so that the temporary home can be cleared away.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    // Sequential only: a forked child has none of the parent's TBB workers.
    {
      Recorder rec;
      auto r = run(registry, context_for(home.path()), &rec);
      if (!child_check(r.ok(), "scan ran")) return false;
      const auto& w = r->warnings;
      // The size is tested first because w[1] and w[0] are read next. tree/open/cache would match
      // the rule, yet the denied folder ends the rule's whole search: the result is one warning
      // and no finding.
      if (!child_check(w.size() == 2 && w[1] == "no findings matched the current scan roots", "warnings")) return false;
      if (!child_check(w[0].rfind("permission denied while evaluating rule named: ", 0) == 0 &&
                           w[0].find("(os error 13)") != std::string::npos,
                       w[0])) {
        return false;
      }
      if (!child_check(r->findings.empty() && rec.records.size() == 1, "no finding, one progress record")) return false;
    }
    return true;
  });
  ::chmod((home / "tree/locked").c_str(), 0755);
}

TEST(RuleScanControl, CancelAndTimeOutEndTheScanWithoutReport) {
  TempDir home;
  std::vector<Rule> rules;
  for (int i = 0; i < 8; ++i) {
    const std::string dir = home / ("d" + std::to_string(i));
    for (int j = 0; j < 5; ++j) write_file(dir + "/f" + std::to_string(j), "x");
    rules.push_back(paths_rule("p" + std::to_string(i), {dir}));
  }
  rules.push_back(rule_of("named", named({"f3"}, {home.path()})));
  const auto registry = registry_of(rules);

  for (bool parallel : {false, true}) {
    auto ctx = context_for(home.path());
    ctx.parallelism = 4;
    // Stopped at its first check, then part-way at several depths.
    for (int after : {0, 3, 20, 50}) {
      // Atomic because parallel workers ask at the same time. With calls++ >= after, the first
      // `after` calls go on and all later ones cancel: 0 stops at the first question, 3 at the
      // fourth. The scan must ask more than 50 times, or the last case would end in a report.
      std::atomic<int> calls{0};
      const CancelCallback cancel = [&] { return calls++ >= after; };
      auto r = run(registry, ctx, nullptr, cancel, parallel);
      ASSERT_FALSE(r.ok()) << after;
      EXPECT_TRUE(is_cancel_error(r.error())) << r.error().full_text();
    }
    auto zero = ctx;
    // A limit of zero is a limit already used up, which differs from nullopt further down, meaning
    // no limit.
    zero.timeout = std::chrono::nanoseconds(0);
    auto r = run(registry, zero, nullptr, kNever, parallel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text(), "scan timed out after 0ns");
    EXPECT_EQ(r.error().top().control, ScanControlKind::TimedOut);

    // A slow cancel answer runs the clock past a short limit part-way.
    auto limited = ctx;
    limited.timeout = std::chrono::milliseconds(30);
    // Sleeping 5 ms per question uses up the 30 ms after about six questions in one thread, so the
    // limit is passed while work is under way.
    const CancelCallback slow = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    };
    auto late = run(registry, limited, nullptr, slow, parallel);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().full_text(), "scan timed out after 30ms");

    auto unlimited = ctx;
    unlimited.timeout = std::nullopt;
    EXPECT_TRUE(run(registry, unlimited, nullptr, kNever, parallel).ok());
  }
}

TEST(RuleScanParallel, EqualReportsAndRealThreadCount) {
  TempDir home;
  std::vector<Rule> rules;
  for (int i = 0; i < 6; ++i) {
    const std::string dir = home / ("d" + std::to_string(i));
    // Folder i holds i + 1 files of 10, 11, 12 bytes and so on, giving totals of 10, 21, 33, 46,
    // 60 and 75, no two equal.
    for (int j = 0; j <= i; ++j)
      write_file(dir + "/f" + std::to_string(j), std::string(static_cast<std::size_t>(10 + j), 'x'));
    rules.push_back(paths_rule("p" + std::to_string(i), {dir}));
  }
  const auto registry = registry_of(rules);
  auto ctx = context_for(home.path());
  ctx.parallelism = 4;

  // Progress calls from four rules held back at once prove four threads.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> waiting{0};
  std::atomic<int> gave_up{0};
  // Holds each progress call until four have arrived. The count is not lowered again, so the fifth
  // and sixth rules pass straight through. With fewer than four threads the wait could not end, so
  // after five seconds a call gives up and the test fails instead of hanging.
  const ProgressCallback gate = [&](const ScanProgress&) {
    {
      // Released before the wait; held across it, the first caller would keep the others from ever
      // reaching the count of four.
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    ++waiting;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waiting.load() < 4) {
      if (std::chrono::steady_clock::now() > until) {
        ++gave_up;
        return;
      }
      std::this_thread::yield();
    }
  };
  auto parallel = scan_report_with_progress_and_cancel_and_mode(registry, ctx, true, gate, kNever, system_clocks());
  ASSERT_TRUE(parallel.ok());
  EXPECT_EQ(gave_up.load(), 0) << "fewer than four rules ran at once";
  EXPECT_GE(threads.size(), 4u);
  auto sequential = run(registry, ctx);
  ASSERT_TRUE(sequential.ok());
  // The scans may fall in different seconds, so the scan time is made equal before the whole
  // reports are compared.
  parallel->filesystem.scanned_at = sequential->filesystem.scanned_at;
  EXPECT_EQ(*parallel, *sequential);
  auto plain = scan_report(registry, ctx, system_clocks());
  ASSERT_TRUE(plain.ok());
  plain->filesystem.scanned_at = sequential->filesystem.scanned_at;
  EXPECT_EQ(*plain, *sequential);
}

// The real catalogue over a small home: both drivers agree.
TEST(RuleScanCatalogue, BuiltinRulesSequentialAndParallelAgree) {
  TempDir home;
  const std::string h = home.path();
  // Manifest files such as package.json and Cargo.toml lie next to the output folders; the checks
  // below expect node_modules and target to be found and the project to be called web after its
  // folder.
  write_file(h + "/code/web/package.json", "{}");
  write_file(h + "/code/web/node_modules/left-pad/index.js", std::string(120, 'j'));
  write_file(h + "/code/web/dist/bundle.js", std::string(80, 'd'));
  write_file(h + "/code/tool/Cargo.toml", "");
  write_file(h + "/code/tool/target/debug/tool", std::string(300, 't'));
  write_file(h + "/code/py/__pycache__/m.pyc", std::string(40, 'p'));
  write_file(h + "/Library/Caches/com.example/blob", std::string(60, 'c'));
  write_file(h + "/Downloads/setup.dmg", std::string(200, 'z'));
  // A dependency folder with a package.json beside it, as in a real project, but inside the
  // restore area: nothing from there may appear among the findings.
  write_file(h + "/.vantor/abc/payload/node_modules/x.js", std::string(999, 'v'));
  write_file(h + "/.vantor/abc/payload/package.json", "{}");
  set_tree_mtime(h + "/code/web/node_modules", static_cast<long long>(path::unix_time_now() - 40 * 86'400));

  auto registry = RuleRegistry::create(rules::builtin_rules(h));
  ASSERT_TRUE(registry.ok()) << registry.error().full_text();
  auto ctx = types::scan::ScanContext::new_context(h, {h}, h + "/elsewhere");
  ctx.parallelism = 4;
  // The catalogue's fixed system folders (logs change while we scan) stay out.
  for (const char* top : {"/var", "/Library", "/System", "/Applications", "/.MobileBackups", "/.Spotlight-V100"}) {
    ctx.exclude_paths.emplace_back(top);
  }
  auto sequential = run(*registry, ctx);
  Recorder rec;
  auto parallel = run(*registry, ctx, &rec, kNever, true);
  ASSERT_TRUE(sequential.ok()) << sequential.error().full_text();
  ASSERT_TRUE(parallel.ok()) << parallel.error().full_text();
  parallel->filesystem.scanned_at = sequential->filesystem.scanned_at;
  EXPECT_EQ(*parallel, *sequential);

  std::size_t enabled = 0;
  // Rules with no place here are not run and show no progress.
  for (const auto& rule : registry->rules()) enabled += rule.enabled && rule.placed ? 1 : 0;
  EXPECT_EQ(rec.records.size(), enabled);

  std::vector<std::string> paths;
  for (const auto& f : sequential->findings) {
    paths.push_back(f.path.value_or(""));
    EXPECT_EQ(f.path->rfind(h + "/", 0), 0u) << *f.path;
    EXPECT_EQ(f.path->find("/.vantor"), std::string::npos) << "restore area reported: " << *f.path;
    if (f.rule_id == "node_node_modules_project") {
      EXPECT_EQ(f.risk, RiskLevel::Caution);
      EXPECT_EQ(f.project_name, "web");
      EXPECT_EQ(f.size_bytes, 120u);
    }
  }
  EXPECT_TRUE(contains(paths, h + "/code/web/node_modules"));
  EXPECT_TRUE(contains(paths, h + "/code/tool/target"));
  EXPECT_TRUE(sequential->validation.passed) << ::testing::PrintToString(sequential->validation.failures);
}

// The project rules for build outputs, caches and coverage never look inside
// a dependency folder: what lies there is a package's own (its entry point,
// a native addon), never a project's output.
TEST(RuleScanCatalogue, NothingInsideADependencyFolderIsOffered) {
  TempDir home;
  const std::string p = home / "code/web";
  write_file(p + "/package.json", "{}");
  struct Case {
    std::string folder;  // under the project, each with a package marker beside it
    bool offered;
  };
  const std::vector<Case> cases = {
      {"dist", true},
      {"build", true},
      {"coverage", true},
      {".cache", true},
      {"node_modules/express/dist", false},
      {"node_modules/bcrypt/build", false},
      {"node_modules/pkg/coverage", false},
      {"node_modules/pkg/.cache", false},
      {".venv/lib/python3.11/site-packages/pkg/build", false},
      {"venv/lib/python3.11/site-packages/pkg/dist", false},
      {"env/lib/python3.11/site-packages/pkg/coverage", false},
      {"vendor/pkg/dist", false},
      {"vendor/pkg/.cache", false},
      {"target/package/crate-0.1.0/dist", false},
      {"target/package/crate-0.1.0/coverage", false},
  };
  // Gives both a package.json and a pyproject.toml to the parent of each folder, so the project
  // marker is there in all cases and only the location decides whether it is offered.
  for (const auto& c : cases) {
    write_file(p + "/" + c.folder + "/file", "x");
    const std::string parent = pathx::parent_or_dot(p + "/" + c.folder);
    write_file(parent + "/package.json", "{}");
    write_file(parent + "/pyproject.toml", "");
  }
  write_file(p + "/node_modules/bcrypt/build/Release/bcrypt_lib.node", "addon");

  const auto all = rules::builtin_rules(home.path());
  // Limited to the three rules under test. With a rule for node_modules itself present, findings
  // inside that folder could be dropped as part of the larger one, and the test could not tell
  // whether these rules had looked inside.
  const auto registry = registry_of({rule_by_id(all, "build_dist_dir"),
                                     rule_by_id(all, "build_generic_cache_dir"),
                                     rule_by_id(all, "build_coverage_dir")});
  const ScanReport r = report_of(registry, context_for(home.path(), {home / "code"}));
  std::set<std::string> offered;
  for (const auto& f : r.findings) offered.insert(f.path.value_or(""));
  for (const auto& c : cases) EXPECT_EQ(offered.count(p + "/" + c.folder), c.offered ? 1u : 0u) << c.folder;
  // Catches extra findings that no case names, such as build/Release in the bcrypt package.
  EXPECT_EQ(offered.size(), 4u) << ::testing::PrintToString(offered);
}

// Faults in the scan's own callbacks, in both drivers and on one and on two
// CPUs. Each scan runs in a forked child under a deadline, so a scan that
// never returns fails the test instead of hanging the suite; the child's
// TBB starts fresh, as this process runs no arena before it forks.
struct FaultRun {
  const char* what;
  int cpus;
  bool parallel;
};

const FaultRun kFaultRuns[] = {
    {"sequential, 1 CPU", 1, false},
    {"parallel, 1 CPU", 1, true},
    {"sequential, 2 CPUs", 2, false},
    {"parallel, 2 CPUs", 2, true},
};

// The child's first `cpus` CPUs only; false when it has fewer.
bool pin_to_cpus(int cpus) {
  // Takes the lowest CPUs the process may use: with 2, 3 and 5 allowed and two wanted it pins to 2
  // and 3. Process id 0 means the calling thread, and threads started later inherit the mask, so
  // this has to run before the scan starts any workers.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  int taken = 0;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &pinned);
      ++taken;
    }
  }
  return taken == cpus && ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

// Falls back to 1 when the mask cannot be read, which makes the two-CPU runs be skipped.
int available_cpus() {
  cpu_set_t allowed;
  return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

// Fixed paths and a named-folder search over two roots, so that rules,
// candidates and roots each run as tasks of their own in parallel mode.
struct FaultScene {
  // Has to stay first: building the registry writes its files below home, and the context takes
  // its path, both during member initialisation.
  TempDir home;
  RuleRegistry registry = build();
  types::scan::ScanContext context = context_for(home.path());

  FaultScene() { context.parallelism = 2; }

  RuleRegistry build() {
    std::vector<Rule> rules;
    for (int i = 0; i < 3; ++i) {
      const std::string dir = home / ("d" + std::to_string(i));
      for (int j = 0; j < 3; ++j)
        write_file(dir + "/f" + std::to_string(j), std::string(static_cast<std::size_t>(j + 1), 'x'));
      rules.push_back(paths_rule("p" + std::to_string(i), {dir}));
    }
    write_file(home / "a/x/cache/f", "12");
    write_file(home / "b/cache/g", "3");
    rules.push_back(rule_of("named", named({"cache"}, {home / "a", home / "b"})));
    return registry_of(std::move(rules));
  }
};

// The scan's result as text: "report", "error <full text>" or "threw <what>"
// for an exception that reached the caller.
std::string outcome_of(const std::function<Result<ScanReport>()>& scan) {
  // Keeps an exception that escapes apart from an error returned in the Result, since the fault
  // tests accept different ones of these.
  try {
    auto r = scan();
    return r.ok() ? "report" : "error " + r.error().full_text();
  } catch (const std::exception& e) {
    return std::string("threw ") + e.what();
  }
}

TEST(RuleScanFaults, AProgressCallbackThatThrowsEndsTheScanWithItsError) {
  FaultScene scene;
  const std::size_t rules = scene.registry.rules().size();
  bool unrun = false;
  for (const FaultRun& run : kFaultRuns) {
    if (run.cpus > available_cpus()) {
      unrun = true;
      continue;
    }
    for (const std::size_t at : {std::size_t{1}, rules}) {
      SCOPED_TRACE(fmt::format("{}, throws at record {}", run.what, at));
      const int code = run_with_deadline([&] {
        if (!child_check(pin_to_cpus(run.cpus), "pinned")) return false;
        std::atomic<std::size_t> records{0};
        const ProgressCallback progress = [&](const ScanProgress&) {
          // Equality makes exactly one record throw; the other records do not, and the scan must
          // end with the error all the same.
          if (++records == at) throw std::runtime_error("progress sink broke");
        };
        const std::string got = outcome_of([&] {
          return scan_report_with_progress_and_cancel_and_mode(
              scene.registry, scene.context, run.parallel, progress, kNever, system_clocks());
        });
        return child_check(got == "error worker task failed: progress sink broke", got);
      });
      EXPECT_EQ(code, 0) << (code == 2 ? "crashed or hung" : "wrong outcome");
    }
  }
  if (unrun) GTEST_SKIP() << "one CPU only: the two-CPU runs need two";
}

// The cancel callback is the only caller code the detectors and the
// measuring run; thrown from its n-th call for every n, the fault lands in
// every stage of the scan once.
TEST(RuleScanFaults, WorkThatThrowsAtAnyStageEndsTheScan) {
  FaultScene scene;
  bool unrun = false;
  for (const FaultRun& run : kFaultRuns) {
    if (run.cpus > available_cpus()) {
      unrun = true;
      continue;
    }
    SCOPED_TRACE(run.what);
    const int code = run_with_deadline(
        [&] {
          if (!child_check(pin_to_cpus(run.cpus), "pinned")) return false;
          std::atomic<std::size_t> calls{0};
          // Written only between scans, while calls is counted up from several workers and has to
          // be atomic.
          std::size_t throw_at = 0;  // 0: never
          const CancelCallback cancel = [&] {
            if (++calls == throw_at) throw std::runtime_error("detector broke");
            return false;
          };
          const auto scan = [&] {
            return scan_report_with_progress_and_cancel_and_mode(
                scene.registry, scene.context, run.parallel, [](const ScanProgress&) {}, cancel, system_clocks());
          };
          // A first scan without a fault shows that the scene works and counts its calls; exchange
          // hands over that count and sets it back to zero for the next round.
          if (!child_check(outcome_of(scan) == "report", "an unhindered scan")) return false;
          const std::size_t total = calls.exchange(0);
          bool ok = child_check(total > scene.registry.rules().size(), fmt::format("{} calls", total));
          // Relies on repeated scans asking equally often: a scan with fewer calls than throw_at
          // would end in a report and fail the check.
          for (throw_at = 1; throw_at <= total; ++throw_at) {
            calls = 0;
            const std::string got = outcome_of(scan);
            // Inside a rule's work the documented error; elsewhere the
            // exception may reach the caller: the scan never passes it over.
            const bool ended = got == "error worker task failed: detector broke" || got == "threw detector broke" ||
                               got == "error detector broke";
            // Joined with &= instead of returning, so one child goes through all call numbers and
            // can name each one that was passed over.
            ok &= child_check(ended, fmt::format("throw at call {} of {}: {}", throw_at, total, got));
          }
          return ok;
        },
        60);
    EXPECT_EQ(code, 0) << (code == 2 ? "crashed or hung" : "a throw was passed over");
  }
  if (unrun) GTEST_SKIP() << "one CPU only: the two-CPU runs need two";
}

}  // namespace
}  // namespace orlo::scan
