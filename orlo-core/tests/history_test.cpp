/*
 * Pins the JSON text of the scan history from both sides: what write_history_entries produces byte
 * by byte, and what read_history_entries accepts or refuses. Entries go from struct to text and
 * back through one shared sample, then hand-written texts check the looser input forms, the exact
 * error messages and two bounds, on nesting and on the number of values. A read gives either the
 * full list of entries or one error that names the place by index and field. The tests share no
 * state that changes, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "types/command.h"

namespace orlo::types::command {
namespace {

// The two samples cover both ends of each field's range of forms: filled optionals, negative
// deltas and a non-ASCII path in the first, empty roots, zeros and absent optionals in the second.
// Their order is part of the golden text, and it is not sorted by time on reading or writing.
std::vector<ScheduledScanHistoryEntry> two_entries() {
  // The path literal is split after \xB3 because a hex escape takes in every hex digit that
  // follows, and the "d" of "digo" is one. The snapshot's numbers agree with each other: 3 - 5 =
  // -2 findings, and 8192 - 4096 = 4096 bytes reclaimed.
  ScheduledScanHistoryEntry cleanup{1700000000,
                                    12,
                                    "cleanup",
                                    "completed",
                                    {"/Users/u",
                                     "/Users/u/c\xC3\xB3"
                                     "digo"},
                                    3,
                                    4096,
                                    std::nullopt,
                                    ScanHistoryDelta{-2, 1024},
                                    CleanupSpaceSnapshot{5, 3, -2, 8192, 4096, 4096}};
  // The message holds quotes and a real newline, so the writer has to escape both and the reader
  // has to undo it.
  ScheduledScanHistoryEntry failed{
      1699990000, 0, "scheduled", "failed", {}, 0, 0, "scan \"timed\" out\nafter 300s", std::nullopt, std::nullopt};
  return {cleanup, failed};
}

// A raw string, so its spaces and line breaks are compared as they stand and reformatting it
// breaks the test. The \" and \n in the error message are JSON escapes of two characters here,
// while the accented letter is expected unescaped. There is no newline after the closing bracket.
const char* const kTwoEntriesFile = R"([
  {
    "started_at_unix": 1700000000,
    "duration_seconds": 12,
    "trigger": "cleanup",
    "status": "completed",
    "roots": [
      "/Users/u",
      "/Users/u/código"
    ],
    "finding_count": 3,
    "total_bytes": 4096,
    "error_message": null,
    "comparison_to_previous": {
      "finding_count_delta": -2,
      "total_bytes_delta": 1024
    },
    "cleanup_snapshot": {
      "before_finding_count": 5,
      "after_finding_count": 3,
      "finding_count_delta": -2,
      "before_total_bytes": 8192,
      "after_total_bytes": 4096,
      "reclaimed_bytes": 4096
    }
  },
  {
    "started_at_unix": 1699990000,
    "duration_seconds": 0,
    "trigger": "scheduled",
    "status": "failed",
    "roots": [],
    "finding_count": 0,
    "total_bytes": 0,
    "error_message": "scan \"timed\" out\nafter 300s",
    "comparison_to_previous": null,
    "cleanup_snapshot": null
  }
])";

// Equality with the golden text fixes the key order, the two-space indent, null for absent
// optionals and "[]" on one line for an empty list. Reading the same text back must give equal
// entries, so a change to the format has to be made in the writer, the reader and the golden text
// together.
TEST(History, PrettyFileGoldenAndBack) {
  EXPECT_EQ(write_history_entries(two_entries()), kTwoEntriesFile);
  auto back = read_history_entries(kTwoEntriesFile);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, two_entries());

  EXPECT_EQ(write_history_entries({}), "[]");
  auto empty = read_history_entries("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Different spellings of one entry must decode to the same value and be rewritten in one full
// form.
TEST(History, AbsentOptionalsAndUnknownKeysAreGoneOnRewrite) {
  const ScheduledScanHistoryEntry expected{1, 2, "t", "s", {"/a"}, 3, 4, std::nullopt, std::nullopt, std::nullopt};
  // In turn: optionals left out, keys in reverse with explicit nulls, an unknown key given twice,
  // and an entry as an array of its ten values in field order. A repeated unknown key is passed
  // over, unlike a repeated known one, which is an error in the next test.
  const char* const texts[] = {
      R"([{"started_at_unix":1,"duration_seconds":2,"trigger":"t","status":"s","roots":["/a"],)"
      R"("finding_count":3,"total_bytes":4}])",
      R"([{"total_bytes":4,"finding_count":3,"roots":["/a"],"status":"s","trigger":"t","duration_seconds":2,)"
      R"("started_at_unix":1,"error_message":null,"comparison_to_previous":null,"cleanup_snapshot":null}])",
      R"([{"started_at_unix":1,"duration_seconds":2,"trigger":"t","status":"s","roots":["/a"],"finding_count":3,)"
      R"("total_bytes":4,"extra":{"deep":[1,{"x":null}]},"extra":2}])",
      R"([[1,2,"t","s",["/a"],3,4,null,null,null]])",
  };
  for (const char* text : texts) {
    auto r = read_history_entries(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front(), expected) << text;
    EXPECT_EQ(write_history_entries(*r), R"([
  {
    "started_at_unix": 1,
    "duration_seconds": 2,
    "trigger": "t",
    "status": "s",
    "roots": [
      "/a"
    ],
    "finding_count": 3,
    "total_bytes": 4,
    "error_message": null,
    "comparison_to_previous": null,
    "cleanup_snapshot": null
  }
])");
  }

  // The array form holds at each level: [-1,-2] becomes the delta and the six numbers become the
  // snapshot, with signs kept where the field is signed.
  auto positional = read_history_entries(R"([[1,2,"t","s",[],3,4,"e",[-1,-2],[1,2,-3,4,5,-6]]])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  EXPECT_EQ(positional->front(),
            (ScheduledScanHistoryEntry{
                1, 2, "t", "s", {}, 3, 4, "e", ScanHistoryDelta{-1, -2}, CleanupSpaceSnapshot{1, 2, -3, 4, 5, -6}}));
}

TEST(History, ReadingFailsTheWholeFile) {
  // A valid entry's keys up to `roots`, to be completed per case.
  const std::string head = R"({"started_at_unix":1,"duration_seconds":2,"trigger":"t","status":"s","roots":[])";
  // Closes the shared head into a complete entry, used where the fault lies in a neighbour or in a
  // field added afterwards.
  const std::string ok = head + R"(,"finding_count":3,"total_bytes":4})";
  // Each text has a fault whose message is compared in full, path included. When several fields
  // are missing, the first in field order is named: the second case lacks both `trigger` and
  // `roots` and reports `trigger`. Negative or too large integers are an invalid value, while 1.5
  // or "3" is an invalid type. 9223372036854775808 is 2^63, one more than an i64 holds. The substr
  // call drops the closing brace of a finished entry so that another field can follow.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + head + R"(,"finding_count":3}])", "missing field `total_bytes` for key `[0]`"},
      {R"([{"started_at_unix":1,"duration_seconds":2,"status":"s","finding_count":3,"total_bytes":4}])",
       "missing field `trigger` for key `[0]`"},
      {"[" + ok + "," + head +
           R"(,"finding_count":3,"total_bytes":4,"comparison_to_previous":{"finding_count_delta":1}}])",
       "missing field `total_bytes_delta` for key `[1].comparison_to_previous`"},
      {"[" + head +
           R"(,"finding_count":3,"total_bytes":4,"cleanup_snapshot":{"before_finding_count":1,)"
           R"("after_finding_count":1,"finding_count_delta":0,"before_total_bytes":1,"after_total_bytes":1,"x":0}}])",
       "missing field `reclaimed_bytes` for key `[0].cleanup_snapshot`"},
      {"[" + head + R"(,"finding_count":3,"total_bytes":4,"trigger":"again"}])",
       "duplicate field `trigger` for key `[0]`"},
      {R"([{"started_at_unix":-1,"duration_seconds":2,"trigger":"t","status":"s","roots":[],"finding_count":3,"total_bytes":4}])",
       "invalid value: integer `-1`, expected u64 for key `[0].started_at_unix`"},
      {R"([{"started_at_unix":1,"duration_seconds":1.5,"trigger":"t","status":"s","roots":[],"finding_count":3,"total_bytes":4}])",
       "invalid type: floating point `1.5`, expected u64 for key `[0].duration_seconds`"},
      {"[" + head + R"(,"finding_count":"3","total_bytes":4}])",
       R"(invalid type: string "3", expected u64 for key `[0].finding_count`)"},
      {"[" + ok.substr(0, ok.size() - 1) +
           R"(,"comparison_to_previous":{"finding_count_delta":9223372036854775808,"total_bytes_delta":0}}])",
       "invalid value: integer `9223372036854775808`, expected i64 for key `[0].comparison_to_previous.finding_count_delta`"},
      {R"([{"started_at_unix":1,"duration_seconds":2,"trigger":"t","status":"s","roots":[1],"finding_count":3,"total_bytes":4}])",
       "invalid type: integer `1`, expected a string for key `[0].roots[0]`"},
      {R"([[1,2,"t","s",[],3,4,null,null]])",
       "invalid length 9, expected struct ScheduledScanHistoryEntry with 10 elements for key `[0]`"},
      {R"([[1,2,"t","s",[],3,4,null,[1],null]])",
       "invalid length 1, expected struct ScanHistoryDelta with 2 elements for key `[0].comparison_to_previous`"},
      {R"([[1,2,"t","s",[],3,4,null,null,[1,2,3,4,5]]])",
       "invalid length 5, expected struct CleanupSpaceSnapshot with 6 elements for key `[0].cleanup_snapshot`"},
      {R"([[1,2,"t","s",[],3,4,null,null,null,0]])",
       "invalid length 11, expected fewer elements in array for key `[0]`"},
      {"[" + ok + ",1]", "invalid type: integer `1`, expected struct ScheduledScanHistoryEntry for key `[1]`"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  // The check for failure has to stop the test, since the lines after it read the error. Beyond
  // the text, callers can rely on the kind InvalidData.
  for (const auto& [text, message] : cases) {
    auto r = read_history_entries(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    EXPECT_EQ(r.error().top().io_kind, IoKind::InvalidData) << text;
  }
  // Syntax errors are the parser's own words; only that they fail matters.
  for (const char* text : {"", "[", "[{]", "[1,]"}) EXPECT_FALSE(read_history_entries(text).ok()) << text;
}

// The bound has to act while the text is being read: the unclosed text would otherwise end as a
// syntax error, and the third hides its depth under an unknown key, whose value is skipped but
// still counted. There the depth is 2 + 200, for the list, the entry and the inner arrays.
TEST(History, NestingBoundStopsAHostileFile) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string unclosed(1'000'000, '[');
  const std::string inside = R"([{"started_at_unix":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}]";
  for (const auto* text : {&deep, &unclosed, &inside}) {
    auto r = read_history_entries(*text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "recursion limit exceeded: nesting deeper than 128");
  }
}

// A file of tiny values: refused at the first value past the bound, before
// they take memory; one of the bound's size is read and then decoded.
TEST(History, ValueBoundStopsAFileOfTinyValues) {
  // Gives n zeros in one array, which counts as n + 1 values because the array is a value too.
  const auto zeros = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
    return text + "]";
  };
  const std::string entry =
      R"({"started_at_unix":1,"duration_seconds":2,"trigger":"t","status":"s","roots":[],"finding_count":3,)"
      R"("total_bytes":4,"error_message":null,"comparison_to_previous":null,"cleanup_snapshot":null})";
  // An entry in a list costs 12 values before its roots have any: the outer array, the entry and
  // its ten field values; keys do not count. Filling roots with kHistoryMaxValues - 12 empty
  // strings therefore lands exactly on the bound.
  std::string roots = "[";
  for (std::size_t i = 0; i + 12 < kHistoryMaxValues; ++i) roots += i == 0 ? R"("")" : R"(,"")";
  roots += "]";
  std::string one_entry_many_roots = entry;
  // The first "[]" in the entry is its empty roots list, so that is what gets replaced.
  one_entry_many_roots.replace(one_entry_many_roots.find("[]"), 2, roots);
  const std::string limit = fmt::format("value limit exceeded: more than {} values", kHistoryMaxValues);
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: read
  };
  // The first case has the bound's exact number of values, so it gets past the count and fails in
  // decoding instead; one zero more turns the error into the limit. 12 << 20 zeros at two bytes
  // each make the 24 MiB. In the last case the first entry fits by itself, which shows that the
  // count runs over the whole text and does not restart per entry.
  const std::vector<Case> cases = {
      {"the bound's number of values",
       zeros(kHistoryMaxValues - 1),
       "invalid type: integer `0`, expected struct ScheduledScanHistoryEntry for key `[0]`"},
      {"one value more", zeros(kHistoryMaxValues), limit},
      {"24 MiB of them", zeros(12u << 20), limit},
      {"an entry of roots up to the bound", "[" + one_entry_many_roots + "]", ""},
      {"and a second entry past it", "[" + one_entry_many_roots + "," + entry + "]", limit},
  };
  for (const Case& c : cases) {
    // The trace gives the case's name, as the texts are far too long to print.
    SCOPED_TRACE(c.name);
    auto r = read_history_entries(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front().roots.size(), kHistoryMaxValues - 12);
      // A case that reads has no error to look at, so it must not reach the checks below.
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().top().io_kind, IoKind::InvalidData);
  }
}

}  // namespace
}  // namespace orlo::types::command
