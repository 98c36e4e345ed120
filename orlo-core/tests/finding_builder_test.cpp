/*
 * Checks how one candidate and its rule become a finding. Most tests lay out files in a temporary
 * home, adjust the Harness and call build or outcome, which pass everything to
 * build_candidate_finding_outcome. The result has four shapes: an error when the scan is cancelled
 * or times out, an empty optional when the candidate is excluded, an outcome with a warning and no
 * finding when building fails, and an outcome with a finding otherwise. Tests expecting one of the
 * first two call build directly, because outcome throws on both.
 */
#include "rule_scan/finding_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "detector_fixtures.h"
#include "environment_support.h"
#include "scan/control.h"
#include "scan/path.h"
#include "support.h"
#include "util/fnv.h"

namespace orlo::scan {
namespace {

using namespace orlo::testing;
using types::candidate::ProjectMarker;
using types::finding::FindingChild;
using types::risk::RiskLevel;
using types::rule::ReclaimStrategy;

constexpr std::uint64_t kDay = 86'400;

// One candidate's inputs: a context for the temporary home, no excludes,
// a cancel answer and clocks the test may change.
struct Harness {
  // Must stay ahead of context: members are initialised in the order of declaration, and the
  // context is made from this folder's path.
  TempDir home;
  types::scan::ScanContext context = context_for(home.path());
  exclude::ScanExcludes excludes;
  CancelCallback cancel = [] { return false; };
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  platform::Clocks clocks = system_clocks();

  Result<std::optional<CandidateFindingOutcome>> build(const Candidate& c, const Rule& rule, std::size_t index = 0) {
    // The inputs are put together anew for each call, so a test can change the cancel answer,
    // timeout, start time or clocks between two builds and the next one sees it. The control check
    // takes the steady clock from the same set that supplies the wall clock.
    const ScanInputs in{started,
                        context,
                        excludes,
                        control_check(cancel, started, context.timeout, clocks.steady),
                        nullptr,
                        false,
                        clocks};
    return build_candidate_finding_outcome(index, c, rule, in);
  }
  // The outcome, which the test expects to exist.
  CandidateFindingOutcome outcome(const Candidate& c, const Rule& rule, std::size_t index = 0) {
    // Throws instead of asserting, since the ASSERT macros cannot be used in a function that
    // returns a value; gtest turns the exception into a failure of the running test. A warning
    // without a finding is still an outcome and is returned.
    auto r = build(c, rule, index);
    if (!r.ok()) throw std::runtime_error("unexpected error: " + r.error().full_text());
    if (!r->has_value()) throw std::runtime_error("no outcome for " + c.path.value_or("?"));
    return std::move(**r);
  }
};

// The rule's own path plays no part, because the tests hand over candidates directly. Safe
// together with MoveToTrash makes findings cleanable unless a test changes one of them.
Rule paths_rule(std::string id = "r") {
  Rule r = rule_of(std::move(id), types::rule::Paths{{"/unused"}});
  r.title = "Title";
  r.description = "Description";
  r.delete_impact = "Impact";
  r.risk = RiskLevel::Safe;
  r.category = types::category::Category::Rust;
  r.reclaim_strategy.kind = ReclaimStrategy::Kind::MoveToTrash;
  return r;
}

Candidate configured(const std::string& path, const std::string& rule_id = "r") {
  return Candidate{types::candidate::ConfiguredPath{}, rule_id, path, {}};
}

// The marker only states that the root is a project; nothing is created on disk. The naming test
// below passes a root without a package.json and still gets a finding.
Candidate project_candidate(const std::string& path, const std::string& root, const std::string& rule_id) {
  return Candidate{ProjectMarker{"package.json", root}, rule_id, path, {}};
}

// The impact text set here must not reach a finding: the builder replaces it with one of two
// texts, depending on the age of the folder and the working directory.
Rule node_modules_rule() {
  Rule r = paths_rule("node_node_modules_project");
  r.risk = RiskLevel::Safe;  // the builder decides per finding
  r.delete_impact = "rule impact";
  return r;
}

TEST(FindingBuilder, FolderFindingCarriesRuleTextsMeasurementAndChildren) {
  Harness h;
  const std::string dir = h.home / "cache";
  write_file(dir + "/a.bin", "abc");
  write_file(dir + "/sub/b.bin", "hello");
  write_file(dir + "/sub/deeper/c.bin", "xy");
  write_file(h.home / "outside/big.bin", std::string(4096, 'x'));
  make_symlink(h.home / "outside", dir + "/sub/link-to-dir");
  make_symlink(h.home / "outside/big.bin", dir + "/link-to-file");
  // The whole tree is stamped first and the two later times are set afterwards; the other way
  // round they would be overwritten.
  set_tree_mtime(dir, 1'000);
  set_mtime(dir + "/sub/deeper/c.bin", 5'000);
  set_mtime(dir + "/link-to-file", 7'000);  // a link's own time counts

  const Rule rule = paths_rule();
  const CandidateFindingOutcome o = h.outcome(configured(dir), rule, 7);
  ASSERT_TRUE(o.finding);
  const auto& f = *o.finding;
  EXPECT_EQ(o.index, 7u);
  EXPECT_EQ(o.path_text, dir);
  EXPECT_FALSE(o.warning);
  // The id is the rule id, a dash and 16 hex digits hashed from the path text, so the same rule
  // and path give the same id on each scan.
  EXPECT_EQ(f.id, "r-" + fnv1a64_hex(dir));
  EXPECT_EQ(f.id.size(), 2u + 16u);
  EXPECT_EQ(f.rule_id, "r");
  EXPECT_EQ(f.title, "Title");
  EXPECT_EQ(f.description, "Description");
  EXPECT_EQ(f.delete_impact, "Impact");
  EXPECT_EQ(f.category, types::category::Category::Rust);
  EXPECT_EQ(f.risk, RiskLevel::Safe);
  EXPECT_EQ(f.reclaim_strategy, rule.reclaim_strategy);
  EXPECT_EQ(f.path, dir);
  EXPECT_EQ(f.display_name, "cache");
  // Links count neither as files nor as size, and are not followed.
  EXPECT_EQ(f.size_bytes, 10u);
  EXPECT_EQ(f.file_count, 3u);
  EXPECT_EQ(f.modified_at, 7'000u);
  EXPECT_FALSE(f.project_root);
  EXPECT_FALSE(f.project_name);
  EXPECT_TRUE(f.reclaimable);
  EXPECT_TRUE(f.selectable);

  std::vector<FindingChild> expected;
  // Children are expected in the order the directory returns them, which is not sorted. "sub" sums
  // what lies below it, 5 + 2 bytes in two files, and takes the newest time found there. The link
  // at the top is a child with no size and no files, only its own time; the link inside "sub" is
  // not a direct child and gets no entry.
  for (const std::string& name : listing_order(dir)) {
    const std::string p = dir + "/" + name;
    if (name == "a.bin") expected.push_back({p, 3, 1, 1'000});
    if (name == "sub") expected.push_back({p, 7, 2, 5'000});
    if (name == "link-to-file") expected.push_back({p, 0, 0, 7'000});
  }
  EXPECT_EQ(f.children, expected);
}

TEST(FindingBuilder, MissingPathsAndLinksAreMeasuredAsTheyResolve) {
  Harness h;
  write_file(h.home / "real/x.bin", "12345");
  write_file(h.home / "file.bin", std::string(300, 'f'));
  make_symlink(h.home / "real", h.home / "link");
  make_symlink(h.home / "nowhere", h.home / "dangling");
  set_tree_mtime(h.home / "real", 2'000);
  h.context.directory_size_limit = 100;  // folders only: the file is measured in full

  struct Case {
    const char* what;
    std::string path;
    std::uint64_t size, files;
    std::optional<std::uint64_t> modified;
    std::size_t children;
  };
  const Case cases[] = {
      {"missing path", h.home / "gone", 0, 0, std::nullopt, 0},
      {"dangling link", h.home / "dangling", 0, 0, std::nullopt, 0},
      {"link to a folder, measured through it", h.home / "link", 5, 1, 2'000, 1},
      {"a large file is measured whatever the folder limit", h.home / "file.bin", 300, 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const CandidateFindingOutcome o = h.outcome(configured(c.path), paths_rule());
    ASSERT_TRUE(o.finding) << c.what;
    EXPECT_EQ(o.finding->size_bytes, c.size) << c.what;
    EXPECT_EQ(o.finding->file_count, c.files) << c.what;
    // An empty modified field means two things in the table. Where nothing was measured, the
    // finding must have no time. For the large file it means the time is not checked, since the
    // file keeps the moment it was written.
    if (c.size == 0 || c.modified) {
      EXPECT_EQ(o.finding->modified_at, c.modified) << c.what;
    }
    EXPECT_EQ(o.finding->children.size(), c.children) << c.what;
  }
}

TEST(FindingBuilder, ChildrenAreCappedAndLaterSubtreesCountInTheTotalsOnly) {
  struct Case {
    std::size_t max_children;
    int folders;
    std::size_t expected;
  };
  // The first case cuts 60 folders down to 50 children, the last stays below its limit, and the
  // middle one shows that a limit of 0 still yields one child.
  for (const Case c : {Case{50, 60, 50}, Case{0, 3, 1}, Case{5, 3, 3}}) {
    Harness h;
    h.context.max_children = c.max_children;
    const std::string dir = h.home / "wide";
    for (int i = 0; i < c.folders; ++i) write_file(dir + "/d" + std::to_string(i) + "/f", "12");
    const CandidateFindingOutcome o = h.outcome(configured(dir), paths_rule());
    ASSERT_TRUE(o.finding);
    const auto& f = *o.finding;
    EXPECT_EQ(f.children.size(), c.expected) << c.max_children;
    EXPECT_EQ(f.file_count, static_cast<std::uint64_t>(c.folders));
    EXPECT_EQ(f.size_bytes, 2u * static_cast<std::uint64_t>(c.folders));
    std::uint64_t in_children = 0;
    const auto order = listing_order(dir);
    // The children kept are the first ones in walk order, not the largest. In the first case they
    // add up to 100 bytes while the totals still report 120 bytes and 60 files.
    for (std::size_t i = 0; i < f.children.size(); ++i) {
      EXPECT_EQ(f.children[i].path, dir + "/" + order[i]) << "walk order";
      EXPECT_EQ(f.children[i].file_count, 1u);
      in_children += f.children[i].size_bytes;
    }
    EXPECT_EQ(in_children, 2u * c.expected);
  }
}

TEST(FindingBuilder, FolderSizeLimitIsStrictlyGreater) {
  Harness h;
  h.context.directory_size_limit = 1'000;
  const std::string at = h.home / "at-limit";
  const std::string over = h.home / "over-limit";
  // 600 + 400 bytes land exactly on the limit and pass; the other folder has one byte more and
  // fails.
  write_file(at + "/a", std::string(600, 'a'));
  write_file(at + "/b", std::string(400, 'b'));
  write_file(over + "/a", std::string(600, 'a'));
  write_file(over + "/b", std::string(401, 'b'));

  const CandidateFindingOutcome ok = h.outcome(configured(at), paths_rule());
  ASSERT_TRUE(ok.finding);
  EXPECT_EQ(ok.finding->size_bytes, 1'000u);

  const CandidateFindingOutcome failed = h.outcome(configured(over), paths_rule());
  // Going over the limit costs only this candidate: the outcome keeps its path and explains itself
  // in a warning, and the scan as a whole gets no error.
  EXPECT_FALSE(failed.finding);
  EXPECT_EQ(failed.path_text, over);
  EXPECT_EQ(failed.warning,
            "failed to build finding for rule r at " + over + ": directory size limit exceeded for " + over);
}

TEST(FindingBuilder, NodeModulesRiskIsDecidedPerFinding) {
  const std::string active = "Current project dependencies. Required for ongoing development.";
  const std::string inactive = "Inactive project dependencies. Delete only if you accept reinstalling dependencies.";
  struct Case {
    const char* what;
    std::uint64_t age_days;
    bool cwd_inside;
    RiskLevel risk;
    const std::string& impact;
  };
  // The ages lie on either side of the point where a folder counts as inactive. Working inside the
  // project outweighs age, so the third case is as dangerous as the first.
  const Case cases[] = {
      {"29 days old", 29, false, RiskLevel::Dangerous, active},
      {"31 days old, outside the project", 31, false, RiskLevel::Caution, inactive},
      {"31 days old, working inside the project", 31, true, RiskLevel::Dangerous, active},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string project = h.home / "app";
    const std::string nm = project + "/node_modules";
    write_file(project + "/package.json", "{}");
    write_file(nm + "/dep/index.js", "x");
    // The age is measured from the scan's wall clock.
    constexpr std::uint64_t kNow = 1'700'000'000;
    h.clocks = fixed_clocks(kNow);
    // For 31 days this is 1,700,000,000 - 31 * 86,400 = 1,697,321,600. With the wall clock fixed
    // as well, the age stays the same whenever the test runs.
    set_tree_mtime(nm, static_cast<long long>(kNow - c.age_days * kDay));
    // The src folder is never created; the context only carries the path of the working directory.
    h.context.current_dir = c.cwd_inside ? project + "/src" : h.home / "elsewhere";

    const CandidateFindingOutcome o =
        h.outcome(project_candidate(nm, project, "node_node_modules_project"), node_modules_rule());
    ASSERT_TRUE(o.finding) << c.what;
    const auto& f = *o.finding;
    EXPECT_EQ(f.risk, c.risk) << c.what;
    EXPECT_EQ(f.delete_impact, c.impact) << c.what;
    // Caution can still be selected and reclaimed; Dangerous turns both off.
    const bool cleanable = c.risk != RiskLevel::Dangerous;
    EXPECT_EQ(f.reclaimable, cleanable) << c.what;
    EXPECT_EQ(f.selectable, cleanable) << c.what;
    EXPECT_EQ(f.project_root, project) << c.what;
    EXPECT_EQ(f.project_name, "app") << c.what;
    EXPECT_EQ(f.display_name, "node_modules") << c.what;
  }
}

TEST(FindingBuilder, NodeModulesWithoutProjectMarkerIsAWarning) {
  Harness h;
  const std::string nm = h.home / "loose/node_modules";
  make_dirs(nm);
  // The same rule with a plain configured path lacks the project root that the decision on risk
  // depends on, so the builder refuses it with a warning and does not fall back to the rule's own
  // risk.
  const CandidateFindingOutcome o = h.outcome(configured(nm, "node_node_modules_project"), node_modules_rule());
  EXPECT_FALSE(o.finding);
  EXPECT_EQ(o.warning,
            "failed to build finding for rule node_node_modules_project at " + nm +
                ": node_modules candidate must be project-validated");
}

TEST(FindingBuilder, CleanableOnlyWhenNeitherDangerousNorDisplayOnly) {
  struct Case {
    RiskLevel risk;
    ReclaimStrategy::Kind strategy;
    bool cleanable;
  };
  // Either condition alone is enough to turn cleaning off: a dangerous risk with a strategy that
  // deletes, or a display-only strategy with a harmless risk. The risk itself is passed on
  // unchanged in each case.
  const Case cases[] = {
      {RiskLevel::Safe, ReclaimStrategy::Kind::MoveToTrash, true},
      {RiskLevel::Caution, ReclaimStrategy::Kind::DeleteDirectoryContents, true},
      {RiskLevel::Dangerous, ReclaimStrategy::Kind::MoveToTrash, false},
      {RiskLevel::Safe, ReclaimStrategy::Kind::DisplayOnly, false},
      {RiskLevel::Caution, ReclaimStrategy::Kind::DisplayOnly, false},
  };
  Harness h;
  make_dirs(h.home / "Downloads");
  for (const auto& c : cases) {
    Rule rule = paths_rule();
    rule.risk = c.risk;
    rule.reclaim_strategy.kind = c.strategy;
    const CandidateFindingOutcome o = h.outcome(configured(h.home / "Downloads"), rule);
    ASSERT_TRUE(o.finding);
    EXPECT_EQ(o.finding->risk, c.risk);
    EXPECT_EQ(o.finding->reclaimable, c.cleanable) << static_cast<int>(c.risk) << "/" << static_cast<int>(c.strategy);
    EXPECT_EQ(o.finding->selectable, c.cleanable);
  }
}

TEST(FindingBuilder, DisplayNameAndProjectNameFollowTheirNames) {
  Harness h;
  const std::string bad_a = h.home / "x\xff";
  const std::string bad_b = h.home / "x\xfe";
  make_dirs(bad_a);
  make_dirs(bad_b);
  make_dirs(h.home / "store");

  // Names that differ only in bytes that are not UTF-8 share one text and one id.
  const CandidateFindingOutcome a = h.outcome(configured(bad_a), paths_rule());
  const CandidateFindingOutcome b = h.outcome(configured(bad_b), paths_rule());
  ASSERT_TRUE(a.finding && b.finding);
  // Both \xff and \xfe are replaced by U+FFFD, whose UTF-8 bytes are EF BF BD. The id is hashed
  // from this text and not from the raw bytes, so the two folders cannot be told apart by it.
  EXPECT_EQ(a.path_text, h.home / "x\xEF\xBF\xBD");
  EXPECT_EQ(a.path_text, b.path_text);
  EXPECT_EQ(a.finding->id, b.finding->id);
  EXPECT_EQ(a.finding->path, a.path_text);
  EXPECT_EQ(a.finding->display_name, "Title") << "a name that is not UTF-8 shows the title";

  Rule pnpm = paths_rule("node_pnpm_store");
  pnpm.title = "pnpm store";
  const CandidateFindingOutcome store = h.outcome(configured(h.home / "store", "node_pnpm_store"), pnpm);
  ASSERT_TRUE(store.finding);
  // The folder is called "store", a valid name that an ordinary rule would show; for this rule the
  // title takes its place.
  EXPECT_EQ(store.finding->display_name, "pnpm store");

  // A path ending in ".." has no name to show, so the title stands in. The rule is made in place
  // by a lambda called at once, which gives it a title different from the others.
  const CandidateFindingOutcome root = h.outcome(configured(h.home / "store/.."), [] {
    Rule r = paths_rule();
    r.title = "Root";
    return r;
  }());
  ASSERT_TRUE(root.finding);
  EXPECT_EQ(root.finding->display_name, "Root") << "no final component";

  // The root is carried with replacement characters, but no project name is made from a name that
  // is not UTF-8. The candidate itself does not exist, which still gives a finding, as for other
  // missing paths.
  const CandidateFindingOutcome project = h.outcome(project_candidate(bad_a + "/sub", bad_a, "r"), paths_rule());
  ASSERT_TRUE(project.finding);
  EXPECT_EQ(project.finding->project_root, a.path_text);
  EXPECT_EQ(project.finding->project_name, std::nullopt);
}

TEST(FindingBuilder, ExcludedCandidatesAndEntriesAreLeftOut) {
  Harness h;
  const std::string dir = h.home / "proj";
  write_file(dir + "/keep.txt", "12345");
  write_file(dir + "/skip.log", "123");
  write_file(dir + "/private/secret", "1234567");
  write_file(dir + "/other/deep.log", "1");
  h.excludes = excludes_of({dir + "/private"}, {"*.log"});

  const CandidateFindingOutcome o = h.outcome(configured(dir), paths_rule());
  ASSERT_TRUE(o.finding);
  EXPECT_EQ(o.finding->size_bytes, 5u);
  EXPECT_EQ(o.finding->file_count, 1u);
  std::vector<std::string> children;
  for (const auto& c : o.finding->children) children.push_back(c.path);
  // "other" stays as a child although its only file is excluded: the pattern matches the file, not
  // the folder. Both sides are sorted because the directory order is not fixed.
  EXPECT_EQ(sorted(children), sorted({dir + "/keep.txt", dir + "/other"}));

  // Two of these paths do not exist. A missing path normally gives an empty finding, so the absent
  // outcome shows that excludes are applied to the path text whether or not anything is there.
  for (const std::string& excluded : {dir + "/private", dir + "/private/x", h.home / "a.log"}) {
    auto r = h.build(configured(excluded), paths_rule());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << excluded;
  }
}

TEST(FindingBuilder, OwnFoldersAreNeverMeasuredOrReported) {
  Harness h;
  write_file(h.home / ".vantor/payload/node_modules/x.js", std::string(100, 'x'));
  write_file(h.home / ".van-tor/config.toml", std::string(50, 'c'));
  write_file(h.home / "Downloads/a.zip", "1234");

  // The whole folder, something deep within it and a single file are all left out, with no exclude
  // configured and no warning given.
  for (const std::string& inside :
       {h.home / ".vantor", h.home / ".vantor/payload/node_modules", h.home / ".van-tor/config.toml"}) {
    auto r = h.build(configured(inside), paths_rule());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << inside;
  }
  // A candidate holding them (the home folder) is measured without them.
  const CandidateFindingOutcome o = h.outcome(configured(h.home.path()), paths_rule());
  ASSERT_TRUE(o.finding);
  // Only the 4 bytes of a.zip remain of 154. The two folders do not even appear as empty children,
  // so Downloads is the only one.
  EXPECT_EQ(o.finding->size_bytes, 4u);
  EXPECT_EQ(o.finding->file_count, 1u);
  ASSERT_EQ(o.finding->children.size(), 1u);
  EXPECT_EQ(o.finding->children[0].path, h.home / "Downloads");
}

TEST(FindingBuilder, PermissionFailures) {
  Harness h;
  const std::string dir = h.home / "mixed";
  write_file(dir + "/ok.bin", "123");
  write_file(dir + "/locked/hidden.bin", "123456");
  const std::string sealed = h.home / "sealed";
  write_file(sealed + "/inner/file", "1");
  ::chmod((dir + "/locked").c_str(), 0);
  ::chmod(sealed.c_str(), 0);
  // Root would read through these mode bits, so the body needs an unprivileged process. It answers
  // with a bool, and the modes are restored after it so that the temporary home can be removed.
  ORLO_EXPECT_UNPRIVILEGED([&] {
    // An unreadable folder inside is passed over without a warning.
    auto a = h.build(configured(dir), paths_rule());
    // The order of the conditions matters: each dereference is reached only after the checks on
    // its left have shown that there is something to read.
    bool good = child_check(a.ok() && a->has_value() && (*a)->finding, "mixed has a finding") &&
                child_check((*a)->finding->size_bytes == 3 && (*a)->finding->file_count == 1, "locked uncounted") &&
                child_check(!(*a)->warning, "no warning");
    // A candidate whose metadata cannot be read is a permission warning.
    const std::string target = sealed + "/inner";
    // The folder above has no search permission, so even asking for the metadata of "inner" fails.
    // That gets its own warning text, different from the one for other build failures.
    auto b = h.build(configured(target), paths_rule());
    good = good && child_check(b.ok() && b->has_value() && !(*b)->finding, "sealed has no finding") &&
           child_check((*b)->warning == "permission denied while building finding for rule r at " + target +
                                            ": Permission denied (os error 13)",
                       (*b)->warning.value_or("<none>"));
    return good;
  });
  ::chmod((dir + "/locked").c_str(), 0755);
  ::chmod(sealed.c_str(), 0755);
}

TEST(FindingBuilder, StopsAreErrorsNotOutcomes) {
  Harness h;
  const std::string dir = h.home / "big";
  for (int i = 0; i < 20; ++i) write_file(dir + "/f" + std::to_string(i), "x");

  // Asked to stop after a few checks: the walk of the folder stops too.
  std::atomic<int> calls{0};
  // The first five questions are answered with no and the sixth with yes. Twenty files give the
  // walk enough steps to get that far, and a final count of exactly 6 shows that nothing is asked
  // again after the yes.
  h.cancel = [&] { return ++calls > 5; };
  auto cancelled = h.build(configured(dir), paths_rule());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(is_cancel_error(cancelled.error())) << cancelled.error().full_text();
  EXPECT_EQ(calls.load(), 6);

  // Put back first: the counter is already past 5, so the old callback would go on cancelling and
  // the timeout would not be seen.
  h.cancel = [] { return false; };
  h.context.timeout = std::chrono::nanoseconds(0);
  auto timed_out = h.build(configured(dir), paths_rule());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().full_text(), "scan timed out after 0ns");
  ASSERT_EQ(timed_out.error().top().type, ErrorType::ScanControl);
  EXPECT_EQ(timed_out.error().top().control, ScanControlKind::TimedOut);

  h.context.timeout = std::nullopt;  // no limit never times out
  // A start a year in the past would exceed any ordinary limit, so success here shows that an
  // absent timeout is not treated as zero.
  h.started = std::chrono::steady_clock::now() - std::chrono::hours(24 * 365);
  EXPECT_TRUE(h.build(configured(dir), paths_rule()).ok());
}

}  // namespace
}  // namespace orlo::scan
