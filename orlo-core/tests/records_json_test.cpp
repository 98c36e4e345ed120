/*
 * Pins the exact JSON text that the record types produce, along with two values that are computed
 * instead of written. The JSON tests fill a record by hand, pass it through json_of and compare
 * the whole string, so key order, null handling, number format and enum spelling all count. Scan
 * metadata from from_roots and the context from new_context are compared field by field or as a
 * whole struct. One sample analysis serves both the golden test and the failure test, which
 * damages a fresh copy for each case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "serial/json.h"
#include "types/analyzer.h"
#include "types/candidate.h"
#include "types/command.h"
#include "types/config.h"
#include "types/finding.h"
#include "types/progress.h"
#include "types/reclaim.h"
#include "types/rule.h"
#include "types/scan.h"

namespace orlo::types {
namespace {

using category::Category;
using risk::RiskLevel;
using rule::ReclaimStrategy;
using Status = progress::CleanupProgressStatus;

// The compact JSON of a record, or "error: <message>" when it cannot be written.
template <class T>
std::string json_of(const T& v) {
  // The error text goes into the returned string, so a failed write shows up in EXPECT_EQ as a
  // readable mismatch, and the failure test can compare messages through the same helper.
  auto r = serial::to_json(v);
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(RecordsJson, FindingGolden) {
  finding::Finding f;
  f.id = "docker_images:1";
  f.rule_id = "docker_images";
  f.title = "Docker images";
  f.category = Category::Docker;
  f.risk = RiskLevel::Caution;
  f.path = "/Users/u/.docker";
  f.display_name = ".docker";
  // This is the largest 64-bit unsigned value. The expected text holds all twenty digits, so a
  // writer that went through double or a signed type would fail here.
  f.size_bytes = 18446744073709551615u;
  f.file_count = 12;
  f.project_root = std::nullopt;
  f.description = "Unused \"dangling\" images\tand\\layers \x01 caf\xC3\xA9 a/b";
  f.delete_impact = "Pulled again when needed";
  f.reclaimable = true;
  f.selectable = false;
  // The strategy that carries a command is written as an object with the kind as its single key,
  // with program and args inside it.
  f.reclaim_strategy = {ReclaimStrategy::Kind::ExternalCommand, {"docker", {"image", "prune", "-f"}}};
  f.children.push_back({"/Users/u/.docker/a", 5, 1, 1700000000});
  // modified_at and project_name are not set above, yet both appear as null: an empty optional
  // keeps its key in the output. The accented letter sits in an ordinary literal between the raw
  // ones because a raw string would not turn \xC3\xA9 into bytes.
  EXPECT_EQ(json_of(f),
            R"({"id":"docker_images:1","rule_id":"docker_images","title":"Docker images","category":"Docker",)"
            R"("risk":"Caution","path":"/Users/u/.docker","display_name":".docker",)"
            R"("size_bytes":18446744073709551615,"file_count":12,"modified_at":null,"project_root":null,)"
            R"("project_name":null,"description":"Unused \"dangling\" images\tand\\layers \u0001 )"
            "caf\xC3\xA9"
            R"( a/b","delete_impact":"Pulled again when needed","reclaimable":true,"selectable":false,)"
            R"("reclaim_strategy":{"ExternalCommand":{"program":"docker","args":["image","prune","-f"]}},)"
            R"("children":[{"path":"/Users/u/.docker/a","size_bytes":5,"file_count":1,"modified_at":1700000000}]})");
}

TEST(RecordsJson, EnumerationForms) {
  using K = ReclaimStrategy::Kind;
  // Five kinds become a bare string and the command part is left out of the text. ExternalCommand
  // becomes an object, and its empty argument list is still written as [].
  const std::pair<ReclaimStrategy, const char*> strategies[] = {
      {{K::DeleteDirectory, {}}, R"("DeleteDirectory")"},
      {{K::DeleteDirectoryContents, {}}, R"("DeleteDirectoryContents")"},
      {{K::DeleteFilesOnly, {}}, R"("DeleteFilesOnly")"},
      {{K::MoveToTrash, {}}, R"("MoveToTrash")"},
      {{K::DisplayOnly, {}}, R"("DisplayOnly")"},
      {{K::ExternalCommand, {"brew", {}}}, R"({"ExternalCommand":{"program":"brew","args":[]}})"},
  };
  for (const auto& [s, text] : strategies) EXPECT_EQ(json_of(s), text);

  using SK = Status::Kind;
  // The status is an object tagged by type. The data key with the message belongs to Failed; the
  // other five kinds write the tag alone.
  const std::pair<Status, const char*> statuses[] = {
      {{SK::Starting, ""}, R"({"type":"Starting"})"},
      {{SK::Processing, ""}, R"({"type":"Processing"})"},
      {{SK::Paused, ""}, R"({"type":"Paused"})"},
      {{SK::Completed, ""}, R"({"type":"Completed"})"},
      {{SK::Cancelled, ""}, R"({"type":"Cancelled"})"},
      {{SK::Failed, ""}, R"({"type":"Failed","data":""})"},
      {{SK::Failed, "disk \"full\""}, R"({"type":"Failed","data":"disk \"full\""})"},
  };
  for (const auto& [s, text] : statuses) EXPECT_EQ(json_of(s), text);

  // A restore-area entry's safety is the level at its risk's position.
  const std::pair<RiskLevel, const char*> levels[] = {
      {RiskLevel::Safe, R"("risk_level":"Safe","safety_level":"Safe"})"},
      {RiskLevel::Caution, R"("risk_level":"Caution","safety_level":"Caution"})"},
      {RiskLevel::Dangerous, R"("risk_level":"Dangerous","safety_level":"Danger"})"},
  };
  // The entry gets a single risk argument, and both trailing keys come from it. For Dangerous the
  // two spellings differ: risk_level says Dangerous while safety_level says Danger.
  for (const auto& [risk, tail] : levels) {
    command::RestoreEntry e{"e1", "/Users/u/x", "payload/x", "r", "X", 10, 2, 100, 200, risk};
    EXPECT_EQ(json_of(e),
              std::string(R"({"id":"e1","original_path":"/Users/u/x","payload_path":"payload/x",)"
                          R"("rule_id":"r","title":"X","size_bytes":10,"file_count":2,)"
                          R"("deleted_at":100,"expires_at":200,)") +
                  tail);
  }

  scan::ScanSummary summary;
  summary.total_bytes = 7;
  summary.finding_count = 2;
  // The map is keyed by text, so the key has to come from name_of to match the spelling used for
  // the category elsewhere, such as AITools in the cleanup candidate below.
  summary.by_category[std::string(serial::name_of(Category::AITools))] = 3;
  summary.by_category[std::string(serial::name_of(Category::IdeCache))] = 4;
  EXPECT_EQ(json_of(summary), R"({"total_bytes":7,"finding_count":2,"by_category":{"AITools":3,"IdeCache":4}})");
}

TEST(RecordsJson, CoveragePercentFromRoots) {
  // The three counts and two percentages are what from_roots must derive from the exists and
  // is_dir flags of the roots.
  struct Case {
    std::vector<scan::ScanRootCoverage> roots;
    std::uint64_t existing, dirs, missing;
    std::uint8_t coverage, dir_coverage;
  };
  // Percentages are taken over all the roots and rounded down: with three roots, two existing give
  // 200 / 3 = 66 and one directory gives 100 / 3 = 33. An empty list must give 0 for both instead
  // of dividing by zero.
  const Case cases[] = {
      {{{"/a", true, true}, {"/b", true, false}, {"/c", false, false}}, 2, 1, 1, 66, 33},
      {{}, 0, 0, 0, 0, 0},
      {{{"/a", false, false}}, 0, 0, 1, 0, 0},
      {{{"/a", true, true}, {"/b", true, true}}, 2, 2, 0, 100, 100},
  };
  for (const auto& c : cases) {
    const auto meta = scan::ScanFilesystemMeta::from_roots(9, c.roots);
    EXPECT_EQ(meta.roots, c.roots);
    EXPECT_EQ(meta.scanned_at, 9u);
    // Missing roots count towards the total, which is why a missing root lowers both percentages.
    EXPECT_EQ(meta.total_root_count, c.roots.size());
    EXPECT_EQ(meta.existing_root_count, c.existing);
    EXPECT_EQ(meta.directory_root_count, c.dirs);
    EXPECT_EQ(meta.missing_root_count, c.missing);
    EXPECT_EQ(meta.coverage_percent, c.coverage);
    EXPECT_EQ(meta.directory_coverage_percent, c.dir_coverage);
  }
}

TEST(RecordsJson, KeyOrderOfTheOtherRecords) {
  scan::ScanReport report;
  // One root that exists and is a directory gives counts of 1, 1, 1 and 0 and both percentages at
  // 100, as the filesystem part of the text below shows.
  report.filesystem = scan::ScanFilesystemMeta::from_roots(1700000000, {{"/Users/u", true, true}});
  report.validation.passed = true;
  report.warnings = {"w"};
  EXPECT_EQ(json_of(report),
            R"({"findings":[],"summary":{"total_bytes":0,"finding_count":0,"by_category":{}},"warnings":["w"],)"
            R"("filesystem":{"scanned_at":1700000000,"roots":[{"path":"/Users/u","exists":true,"is_dir":true}],)"
            R"("total_root_count":1,"existing_root_count":1,"directory_root_count":1,"missing_root_count":0,)"
            R"("coverage_percent":100,"directory_coverage_percent":100},)"
            R"("validation":{"passed":true,"failures":[]},"follow_up":[]})");

  // The braces fill the fields by position, in the same order as the keys in the expected text, so
  // reordering the struct's fields breaks this initializer as well as the output.
  reclaim::ReclaimPreview preview{1, 5, {{"f1", "T", std::nullopt, 5, RiskLevel::Dangerous, "gone"}}, {"skipped f2"}};
  EXPECT_EQ(json_of(preview),
            R"({"total_items":1,"total_bytes":5,"entries":[{"finding_id":"f1","title":"T","path":null,)"
            R"("size_bytes":5,"risk":"Dangerous","delete_impact":"gone"}],"warnings":["skipped f2"]})");

  // Path and message are optional per entry: the first entry has a path and a null message, the
  // second the reverse. The entry status is a plain string, unlike the tagged object of the
  // progress status.
  reclaim::ReclaimResult result{1,
                                1,
                                5,
                                {{"f1", reclaim::ReclaimEntryStatus::Succeeded, "/x", 5, std::nullopt},
                                 {"f2", reclaim::ReclaimEntryStatus::Skipped, std::nullopt, 0, "busy"}}};
  EXPECT_EQ(json_of(result),
            R"({"success_count":1,"failed_count":1,"reclaimed_bytes":5,"entries":[)"
            R"({"finding_id":"f1","status":"Succeeded","path":"/x","bytes":5,"message":null},)"
            R"({"finding_id":"f2","status":"Skipped","path":null,"bytes":0,"message":"busy"}]})");

  // The status stays a nested object inside the event, and an unknown remaining time is written as
  // null.
  progress::CleanupProgressEvent event{"p1", 3, 1, 30, 10, "/x", std::nullopt, {Status::Kind::Processing, ""}};
  EXPECT_EQ(json_of(event),
            R"({"progress_id":"p1","total_items":3,"completed_items":1,"total_bytes":30,"completed_bytes":10,)"
            R"("current_item":"/x","estimated_remaining_seconds":null,"status":{"type":"Processing"}})");

  EXPECT_EQ(json_of(command::ScheduledScanHistoryListCommandResponse{}), R"({"entries":[]})");
  EXPECT_EQ(json_of(config::AiToolRuleConfig{"codex", false, true}),
            R"({"key":"codex","scan_enabled":false,"cleanup_enabled":true})");
}

// The sample must keep a directory tree with at least one child, one large file and one cleanup
// candidate, because the failure test indexes element 0 of each. Changing a value here also means
// changing the golden text.
analyzer::AnalyzerResult sample_analysis() {
  using namespace std::chrono;
  analyzer::AnalyzerResult r;
  r.root = "/Users/u";
  // The leaf's 4 bytes are its own, so total and direct size agree. The parent below has the same
  // total of 4 but a direct size of 0, which shows that the two sizes are written separately.
  analyzer::DirectoryNode leaf{"/Users/u/a", "a", 4, 4, {}, 1, {{Category::Logs, 4, 1}}};
  r.directory_tree = analyzer::DirectoryNode{"/Users/u", "u", 4, 0, {leaf}, 1, {}};
  r.category_summaries = {{Category::Logs, 4, 1}};
  r.large_files = {{"/Users/u/a/big.log", 4, std::nullopt, std::nullopt}};
  r.cleanup_candidates = {{"/Users/u/.codex",
                           9,
                           Category::AITools,
                           "codex",
                           scan::AIDataKind::SessionData,
                           RiskLevel::Caution,
                           "old sessions",
                           "Kept by the tool"}};
  // The time point is written as two numbers, whole seconds and the remaining nanoseconds, here
  // 1700000000 and 5.
  r.generated_at =
      system_clock::time_point(duration_cast<system_clock::duration>(seconds(1700000000) + nanoseconds(5)));
  return r;
}

TEST(RecordsJson, AnalyzerResultGolden) {
  EXPECT_EQ(json_of(sample_analysis()),
            R"({"root":"/Users/u","directory_tree":{"path":"/Users/u","name":"u","total_size":4,"direct_size":0,)"
            R"("children":[{"path":"/Users/u/a","name":"a","total_size":4,"direct_size":4,"children":[],)"
            R"("entry_count":1,"categories":[{"category":"Logs","total_size":4,"entry_count":1}]}],)"
            R"("entry_count":1,"categories":[]},)"
            R"("category_summaries":[{"category":"Logs","total_size":4,"entry_count":1}],)"
            R"("large_files":[{"path":"/Users/u/a/big.log","size":4,"category":null,"risk_level":null}],)"
            R"("cleanup_candidates":[{"path":"/Users/u/.codex","size":9,"category":"AITools",)"
            R"("subcategory":"codex","ai_data_kind":"SessionData","risk_level":"Caution",)"
            R"("reason":"old sessions","explain":"Kept by the tool"}],)"
            R"("generated_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":5}})");
}

// A single unwritable value anywhere in the result must turn the whole answer into an error, with
// no partial JSON, even when it sits deep in the tree.
TEST(RecordsJson, AnalyzerResultFailsAsAWhole) {
  using namespace std::chrono;
  // The byte 0xFF cannot occur in valid UTF-8, so a path holding it has no faithful JSON string.
  const std::string bad = "/Users/u/\xFF"
                          "x";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; the bad path
    // is handed in as an argument instead.
    void (*spoil)(analyzer::AnalyzerResult&, const std::string&);
    const char* message;
  };
  const Case cases[] = {
      {"root", [](auto& r, const auto& p) { r.root = p; }, "path contains invalid UTF-8 characters"},
      {"nested node",
       [](auto& r, const auto& p) { r.directory_tree->children[0].path = p; },
       "path contains invalid UTF-8 characters"},
      {"large file",
       [](auto& r, const auto& p) { r.large_files[0].path = p; },
       "path contains invalid UTF-8 characters"},
      {"candidate",
       [](auto& r, const auto& p) { r.cleanup_candidates[0].path = p; },
       "path contains invalid UTF-8 characters"},
      {"before the epoch",
       [](auto& r, const auto&) {
         r.generated_at = system_clock::time_point(duration_cast<system_clock::duration>(-1ns));
       },
       "SystemTime must be later than UNIX_EPOCH"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new sample, so damage done by one case cannot cause the error
    // expected in the next.
    auto r = sample_analysis();
    c.spoil(r, bad);
    // Four cases share the same message, so the label is needed to tell which one failed.
    EXPECT_EQ(json_of(r), std::string("error: ") + c.message) << c.what;
  }
}

TEST(RecordsJson, ScanContextNewHasTheFixedValues) {
  using namespace std::chrono;
  const auto ctx = scan::ScanContext::new_context("/Users/u", {"/Users/u"}, "/");
  // The size limit works out to 524288000 and the project window to 2592000. Parallelism is asked
  // from config instead of being written as a number, so the test follows that function.
  // Designated initializers must stay in the order in which the struct declares its fields.
  const scan::ScanContext expected{
      .directory_size_limit = 500ull * 1024 * 1024,
      .home = "/Users/u",
      .current_dir = "/",
      .roots = {"/Users/u"},
      .exclude_paths = {},
      .exclude_patterns = {},
      .timeout = nanoseconds(seconds(300)),
      .parallelism = config::default_scan_worker_parallelism(),
      .max_depth = 8,
      .max_children = 50,
      .active_project_window = 30ull * 24 * 3600,
      .include_hidden = false,
  };
  EXPECT_EQ(ctx, expected);
}

}  // namespace
}  // namespace orlo::types
