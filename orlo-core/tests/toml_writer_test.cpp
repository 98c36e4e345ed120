/*
 * Checks the TOML writer from two sides: the exact text it produces, and that reading this text
 * back gives the value that was written. Settings go through to_toml and from_toml and are
 * compared as records; generic trees go through write_toml and parse_toml and are compared by
 * tree_text. Values that TOML cannot hold must fail with an exact message. The last test starts
 * from hand-written documents instead, and reads, writes and reads again. The tests share no
 * changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "serial/toml.h"
#include "toml_fixtures.h"
#include "types/config.h"

namespace orlo::serial {
namespace {

using types::config::AiToolRuleConfig;
using types::config::AppConfig;
using types::config::RuleConfig;

// Kept unsigned so that kI64Max + 1 is the valid value 9223372036854775808, the first one that
// must be refused, and not a signed overflow.
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Adds the members in the order listed. The layout test depends on this, as its expected text
// keeps that order among the plain keys and among the tables.
Value object_of(std::initializer_list<std::pair<std::string, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.add(k, m);
  return v;
}

// Takes the items as they are, nulls included, and may be empty: the failure test needs both a
// null list item and an array as the root.
Value array_of(std::initializer_list<Value> items) {
  Value v = Value::array();
  v.items = items;
  return v;
}

// The expected text takes its parallelism from default_scan_worker_parallelism() at run time, so
// it has no fixed number there. The unset custom_rules_file has no line in it.
TEST(TomlWriter, DefaultSettingsDocumentIsExact) {
  const AppConfig defaults = AppConfig::defaults();
  auto text = to_toml(defaults);
  // An ASSERT and not an EXPECT, because the next lines dereference the result, which holds a
  // value only on success.
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  EXPECT_EQ(*text, orlo::testing::default_settings_document());

  auto back = from_toml<AppConfig>(*text);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(*back, defaults);
}

// Picks values that switch each layout choice: a list of none or one item stays on one line, a
// list of two is spread over lines with a trailing comma, and optional settings appear once they
// are set.
TEST(TomlWriter, NonDefaultSettingsLayout) {
  AppConfig c = AppConfig::defaults();
  c.ui.theme_mode = "dark";
  c.scan.project_roots = {"~/code", "/srv"};
  c.scan.exclude_paths = {};
  c.scan.exclude_patterns = {"*.tmp"};
  c.scan.allowed_privacy_scoped_dirs = {"media"};
  c.scan.enabled_development_categories = {};
  // With no entries there is no [[scan.ai_tool_rules]] table to write, so the list becomes a plain
  // `ai_tool_rules = []` line inside [scan], ahead of parallelism.
  c.scan.ai_tool_rules = {};
  c.scan.parallelism = 0;
  // Set but empty is not the same as unset: this must give the line `custom_rules_file = ""`,
  // where the defaults give none.
  c.scan.custom_rules_file = "";
  c.scan.default_select_caution_items = true;
  c.monitor.interval_seconds = kI64Max;  // the largest value TOML holds
  // Added before "a.rule" but expected after it in the document, so the order of insertion must
  // not show in the output.
  c.rules["b-rule"].enabled = false;
  RuleConfig& full = c.rules["a.rule"];
  full.enabled = true;
  full.roots = std::vector<std::string>{"~/x"};
  full.exclude = {"a", "b"};
  // A set but empty optional list is written as `paths = []`. The rule "b-rule" leaves it unset
  // and gets no such line, while its plain exclude list is written even though it is empty.
  full.paths = std::vector<std::string>{};
  full.max_depth = 3;
  full.project_markers = std::vector<std::string>{"Cargo.toml"};

  // The dot in "a.rule" forces quotes in its header, as [rules.a.rule] would mean a table "rule"
  // inside "a". The hyphen in "b-rule" is allowed in a bare key.
  const std::string expected = R"(version = 1

[ui]
theme_mode = "dark"
locale_mode = "zh-CN"
macos_menu_bar_enabled = true

[scan]
project_roots = [
    "~/code",
    "/srv",
]
exclude_paths = []
exclude_patterns = ["*.tmp"]
allowed_privacy_scoped_dirs = ["media"]
enabled_development_categories = []
ai_tool_rules = []
parallelism = 0
custom_rules_file = ""
default_select_caution_items = true

[monitor]
enabled = true
interval_seconds = 9223372036854775807
threshold_percent = 15

[update]
auto_check_enabled = false

[scheduled_scan]
enabled = false
interval_seconds = 3600
notify_on_result = true

[rules."a.rule"]
enabled = true
roots = ["~/x"]
exclude = [
    "a",
    "b",
]
paths = []
max_depth = 3
project_markers = ["Cargo.toml"]

[rules.b-rule]
enabled = false
exclude = []
)";
  auto text = to_toml(c);
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  EXPECT_EQ(*text, expected);

  auto back = from_toml<AppConfig>(*text);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(*back, c);
}

TEST(TomlWriter, GenericTreeLayout) {
  // A list entry with a table of its own. Its header [only_subs.list.inner] belongs to the latest
  // [[only_subs.list]] above it, so it must follow the entry with k = 2 and not the first one.
  Value nested_list = object_of({{"k", Value::of_int(2)}, {"inner", object_of({{"z", Value::of_bool(true)}})}});
  // "mixed" holds a number beside its table, so it cannot become [[mixed]] and the table is
  // written inline as `{ p = "q" }`. The null members "no" and "gone" leave no trace. In "nested"
  // the outer list is spread over lines but the inner `[1, 2]` is not.
  const Value tree = object_of({
      {"title", Value::of_string("t")},
      {"a", object_of({{"x", Value::of_int(1)}, {"b", object_of({{"y", Value::of_int(-2)}})}})},
      {"only_subs",
       object_of({{"s1", Value::object()}, {"list", array_of({object_of({{"k", Value::of_int(1)}}), nested_list})}})},
      {"empty", Value::object()},
      {"mixed", array_of({Value::of_int(1), object_of({{"p", Value::of_string("q")}, {"no", Value::null()}})})},
      {"nested", array_of({array_of({Value::of_int(1), Value::of_int(2)}), Value::array()})},
      {"gone", Value::null()},
      {"f", Value::of_float(1.5)},
      {"one", array_of({Value::of_string("x")})},
  });
  // Plain keys first whatever their place among the members; a table that
  // holds only sub-tables gets no header of its own, an empty one does.
  const std::string expected = R"(title = "t"
mixed = [
    1,
    { p = "q" },
]
nested = [
    [1, 2],
    [],
]
f = 1.5
one = ["x"]

[a]
x = 1

[a.b]
y = -2

[only_subs.s1]

[[only_subs.list]]
k = 1

[[only_subs.list]]
k = 2

[only_subs.list.inner]
z = true

[empty]
)";
  auto text = write_toml(tree);
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  EXPECT_EQ(*text, expected);

  auto back = parse_toml(*text);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  // Compared as sorted text because the writer moves members: "f" and "one" come after the tables
  // in the tree but before them in the document.
  EXPECT_EQ(orlo::testing::tree_text(*back), orlo::testing::tree_text(tree));
}

TEST(TomlWriter, EscapesTextsAndQuotesKeys) {
  // Only the quote, the backslash and the control characters are escaped.
  const std::pair<std::string, std::string> texts[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1F\x7F", 4), R"("\u0000\u0001\u001F\u007F")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x99\x82", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x99\x82\""},
      {"'x' ''' #no comment ] = [t]", R"("'x' ''' #no comment ] = [t]")"},
      {"", R"("")"},
  };
  for (const auto& [raw, written] : texts) {
    auto text = write_toml(object_of({{"k", Value::of_string(raw)}}));
    ASSERT_TRUE(text.ok()) << text.error().full_text();
    EXPECT_EQ(*text, "k = " + written + "\n");
    // The raw text must survive byte for byte. The case with control characters is built with an
    // explicit length, so its leading NUL is part of the text and does not end it.
    auto back = parse_toml(*text);
    ASSERT_TRUE(back.ok()) << written << ": " << back.error().full_text();
    // Guards the pointer that the next line dereferences.
    ASSERT_NE(back->find("k"), nullptr);
    EXPECT_EQ(back->find("k")->text, raw) << written;
  }

  // Bare keys may hold only ASCII letters, digits, underscores and hyphens. The other keys here,
  // the empty one included, need quotes, with the same escapes as texts.
  const std::pair<std::string, std::string> keys[] = {
      {"bare_Key-9", "bare_Key-9"},
      {"", R"("")"},
      {"a.b", R"("a.b")"},
      {"a b", R"("a b")"},
      {"[x]", R"("[x]")"},
      {"q\"\\", R"("q\"\\")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"l\n\x7F", R"("l\n\u007F")"},
  };
  for (const auto& [raw, written] : keys) {
    // Uses each key twice, as a plain key and as the last part of a header: "a.b" must give `"a.b"
    // = 1` and then `[t."a.b"]`. A raw key "t" would clash with the table of that name.
    const Value tree = object_of({{raw, Value::of_int(1)}, {"t", object_of({{raw, Value::object()}})}});
    auto text = write_toml(tree);
    ASSERT_TRUE(text.ok()) << text.error().full_text();
    EXPECT_EQ(*text, written + " = 1\n\n[t." + written + "]\n");
    auto back = parse_toml(*text);
    ASSERT_TRUE(back.ok()) << written << ": " << back.error().full_text();
    EXPECT_EQ(orlo::testing::tree_text(*back), orlo::testing::tree_text(tree)) << written;
  }
}

TEST(TomlWriter, FailsOnWhatTomlCannotHold) {
  // Each case starts from fresh defaults and changes one thing, so the error can come only from
  // that change.
  const auto config_with = [](const std::function<void(AppConfig&)>& edit) {
    AppConfig c = AppConfig::defaults();
    edit(c);
    return c;
  };
  const std::string too_large = "is out of range for TOML, which holds signed 64-bit integers";
  const std::pair<AppConfig, std::string> configs[] = {
      {config_with([](AppConfig& c) { c.monitor.interval_seconds = std::numeric_limits<std::uint64_t>::max(); }),
       "integer `18446744073709551615` " + too_large + " for key `monitor.interval_seconds`"},
      {config_with([](AppConfig& c) { c.scheduled_scan.interval_seconds = kI64Max + 1; }),
       "integer `9223372036854775808` " + too_large + " for key `scheduled_scan.interval_seconds`"},
      {config_with([](AppConfig& c) { c.scan.parallelism = kI64Max + 1; }),
       "integer `9223372036854775808` " + too_large + " for key `scan.parallelism`"},
      {config_with([](AppConfig& c) { c.rules["r"].max_depth = kI64Max + 1; }),
       "integer `9223372036854775808` " + too_large + " for key `rules.r.max_depth`"},
      // A document that could not be read back would lock the user out of their settings.
      {config_with([](AppConfig& c) {
         // The valid first item makes the index in the message count: list positions start at 0,
         // so the bad one is reported as project_roots[1].
         c.scan.project_roots = {"ok", "bad\xFF"};
       }),
       "text is not valid UTF-8 for key `scan.project_roots[1]`"},
      {config_with([](AppConfig& c) { c.rules["bad\xFF"] = {}; }),
       "key is not valid UTF-8 for key `rules.bad\xEF\xBF\xBD`"},
  };
  // The byte FF never occurs in UTF-8. In the message for the bad rule name it is shown as the
  // replacement character, bytes EF BF BD, so the message itself stays valid.
  for (const auto& [config, message] : configs) {
    auto text = to_toml(config);
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error().full_text(), message);
  }

  // Kind::Other has no TOML form here, and its text names the type: the expected message begins
  // with that word.
  Value datetime;
  datetime.kind = Kind::Other;
  datetime.text = "datetime";
  // A null list item is an error although a null member is simply dropped: leaving the item out
  // would shift the positions of those after it.
  const std::pair<Value, std::string> trees[] = {
      {array_of({}), "a TOML document must be a table"},
      {object_of({{"l", array_of({Value::of_int(1), Value::null()})}}),
       "a null value cannot be written in a TOML list for key `l[1]`"},
      {object_of({{"d", datetime}}), "datetime cannot be written in TOML for key `d`"},
      {object_of({{"t", object_of({{"k", Value::of_string("\xC3")}})}}), "text is not valid UTF-8 for key `t.k`"},
  };
  for (const auto& [tree, message] : trees) {
    auto text = write_toml(tree);
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error().full_text(), message);
  }
}

// Documents as a user may have written them: what they read as, and what of
// them a write keeps.
TEST(TomlWriter, SettingsDocumentsReadAndWriteBack) {
  struct Case {
    const char* name;
    std::string doc;
    // Left null in the cases that must fail, as the loop moves on before it would be called.
    std::function<void(AppConfig&)> expect;  // applied to the defaults
    std::string error_has;                   // non-empty: the read fails with this in its message
    std::vector<std::string> written_has = {};
    std::vector<std::string> written_lacks = {};
  };
  // What a [scan] table does by merely being there: these three lists read as empty when it does
  // not name them, while the tool rules and categories keep their defaults. With no [scan] table
  // at all, project_roots stays at "~/". Cases with a [scan] table that reads well therefore call
  // this first.
  const auto present_scan = [](AppConfig& c) {
    c.scan.project_roots.clear();
    c.scan.exclude_paths.clear();
    c.scan.exclude_patterns.clear();
  };
  const Case cases[] = {
      {"empty document", "", [](AppConfig&) {}, ""},
      {"only the version", "version = 1\n", [](AppConfig&) {}, ""},
      {"ui with one key, no scan table",
       "[ui]\ntheme_mode = \"dark\"\n",
       [](AppConfig& c) { c.ui.theme_mode = "dark"; },
       ""},
      {"scan with only parallelism",
       "[scan]\nparallelism = 2\n",
       [&](AppConfig& c) {
         present_scan(c);
         c.scan.parallelism = 2;
       },
       ""},
      {"monitor with one key", "[monitor]\nenabled = false\n", [](AppConfig& c) { c.monitor.enabled = false; }, ""},
      {"scheduled scan with one key",
       "[scheduled_scan]\nenabled = true\n",
       [](AppConfig& c) { c.scheduled_scan.enabled = true; },
       ""},
      {"empty lists stay empty",
       "[scan]\nai_tool_rules = []\nenabled_development_categories = []\n",
       [&](AppConfig& c) {
         present_scan(c);
         // An explicit empty list is kept and not filled with the five default rules.
         c.scan.ai_tool_rules.clear();
         c.scan.enabled_development_categories.clear();
       },
       "",
       {"\nenabled_development_categories = []\n", "\nai_tool_rules = []\nparallelism = "},
       {"[[scan.ai_tool_rules]]"}},
      {"AI tool entry without key", "[[scan.ai_tool_rules]]\nscan_enabled = false\n", nullptr, "missing field `key`"},
      {"AI tool entry with only its key",
       "[[scan.ai_tool_rules]]\nkey = \"codex\"\n",
       [&](AppConfig& c) {
         present_scan(c);
         c.scan.ai_tool_rules = {AiToolRuleConfig{"codex", true, true}};
       },
       ""},
      {"AI tool entries as inline tables and arrays",
       "[scan]\nai_tool_rules = [{ key = \"a\" }, [\"b\", false]]\n",
       [&](AppConfig& c) {
         present_scan(c);
         // The array form goes by position: `["b", false]` sets the key and the scan flag, and the
         // cleanup flag it leaves out is true, as in the entry with only a key.
         c.scan.ai_tool_rules = {{"a", true, true}, {"b", false, true}};
       },
       ""},
      {"AI tool array without its key",
       "[scan]\nai_tool_rules = [[]]\n",
       nullptr,
       "struct AiToolRuleConfig with 3 elements"},
      {"unknown keys everywhere",
       "colour = 1\n[ui]\nfont = \"x\"\n[extra]\na = 1\n[rules.r]\nenabled = false\nweight = 3\n",
       [](AppConfig& c) { c.rules["r"].enabled = false; },
       "",
       {},
       {"colour", "font", "extra", "weight"}},
      {"rule that only switches a rule off",
       "[rules.r]\nenabled = false\n",
       [](AppConfig& c) { c.rules["r"].enabled = false; },
       "",
       {"\n\n[rules.r]\nenabled = false\nexclude = []\n"},
       {"[rules]"}},
      {"threshold above u8", "[monitor]\nthreshold_percent = 300\n", nullptr, "`monitor.threshold_percent`"},
      {"negative interval", "[monitor]\ninterval_seconds = -1\n", nullptr, "`monitor.interval_seconds`"},
      {"values the records accept",
       "version = 2\n[ui]\ntheme_mode = \"blue\"\n[scan]\nparallelism = 0\n"
       "[monitor]\nthreshold_percent = 101\n",
       [&](AppConfig& c) {
         // Reading checks types and not meaning: version 2, an unknown theme and 101 percent pass
         // as they are, while 300 percent fails because it does not fit in a u8.
         c.version = 2;
         c.ui.theme_mode = "blue";
         present_scan(c);
         c.scan.parallelism = 0;
         c.monitor.threshold_percent = 101;
       },
       ""},
      {"inline table", "ui = { theme_mode = \"light\" }\n", [](AppConfig& c) { c.ui.theme_mode = "light"; }, ""},
      {"array form",
       "ui = [\"dark\", \"en-US\", false]\n",
       [](AppConfig& c) {
         c.ui = {"dark", "en-US", false};
       },
       ""},
      {"a text where a record belongs", "ui = \"dark\"\n", nullptr, "struct UiConfig"},
      {"short RuleConfig array", "rules = { r = [true, [], [], []] }\n", nullptr, "struct RuleConfig with 6 elements"},
      {"RuleConfig array of five",
       "rules = { r = [false, [\"/a\"], [], [\"/p\"], 2] }\n",
       [](AppConfig& c) {
         // Five of the six positions are given: enabled, roots, exclude, paths and max_depth. Only
         // the last, project_markers, may be missing here and stays unset; an array of four is
         // refused.
         RuleConfig& r = c.rules["r"];
         r.enabled = false;
         r.roots = std::vector<std::string>{"/a"};
         r.paths = std::vector<std::string>{"/p"};
         r.max_depth = 2;
       },
       ""},
      {"empty custom rules file",
       "[scan]\ncustom_rules_file = \"\"\n",
       [&](AppConfig& c) {
         present_scan(c);
         c.scan.custom_rules_file = "";
       },
       "",
       {"\ncustom_rules_file = \"\"\n"}},
      {"unknown category",
       "[scan]\nenabled_development_categories = [\"Rust\", \"Cobol\"]\n",
       nullptr,
       "unknown variant `Cobol`, expected one of `NodeFrontend`, `Rust`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = from_toml<AppConfig>(c.doc);
    if (!c.error_has.empty()) {
      ASSERT_FALSE(read.ok());
      // Looks for a part of the message only, so the cases do not depend on the rest of the
      // reader's wording.
      EXPECT_NE(read.error().message().find(c.error_has), std::string::npos) << read.error().message();
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    AppConfig expected = AppConfig::defaults();
    c.expect(expected);
    EXPECT_EQ(*read, expected);

    auto written = to_toml(*read);
    ASSERT_TRUE(written.ok()) << written.error().full_text();
    // Some parts begin with a newline, which ties the match to the start of a line. Unknown keys
    // are accepted on reading but must be gone from the written text.
    for (const auto& part : c.written_has)
      EXPECT_NE(written->find(part), std::string::npos) << part << "\n" << *written;
    for (const auto& part : c.written_lacks)
      EXPECT_EQ(written->find(part), std::string::npos) << part << "\n" << *written;
    auto again = from_toml<AppConfig>(*written);
    ASSERT_TRUE(again.ok()) << again.error().full_text();
    // Compared with the same expected record as the first read, so nothing the settings hold may
    // change through a write, even where the document lost unknown keys or changed its form.
    EXPECT_EQ(*again, expected);
  }
}

}  // namespace
}  // namespace orlo::serial
