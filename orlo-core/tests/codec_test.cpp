/*
 * Checks how config and risk records are decoded from JSON and TOML, down to the exact wording of
 * the errors. Record and enumeration failures in JSON pass through one helper that turns a decode
 * into a comparable string, while successful decodes are compared as whole records or by single
 * fields. The tests share no state, so their order does not matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string_view>

#include "serial/json.h"
#include "serial/toml.h"
#include "types/config.h"
#include "types/risk.h"

namespace orlo::serial {
namespace {

using types::config::AiToolRuleConfig;
using types::config::AppConfig;
using types::config::RuleConfig;

// Success becomes the text "ok", so accepted and refused input can be checked by the same string
// comparison.
template <class T>
std::string decode_failure(std::string_view json) {
  auto r = from_json<T>(json);
  return r.ok() ? "ok" : r.error().message();
}

TEST(RecordCodec, ObjectFormReportsTheFirstProblem) {
  EXPECT_EQ(decode_failure<AiToolRuleConfig>(R"({"scan_enabled": false})"), "missing field `key`");
  EXPECT_EQ(decode_failure<AiToolRuleConfig>(R"({"key": "a", "key": "b"})"), "duplicate field `key`");
  EXPECT_EQ(decode_failure<AiToolRuleConfig>(R"({"key": 1})"),
            "invalid type: integer `1`, expected a string for key `key`");
  EXPECT_EQ(decode_failure<AiToolRuleConfig>("null"), "invalid type: null, expected struct AiToolRuleConfig");
  // An unknown key is skipped together with its nested value, and the two absent flags come out as
  // true.
  auto ok = from_json<AiToolRuleConfig>(R"({"key": "codex", "other": [1, {"x": 2}]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (AiToolRuleConfig{"codex", true, true}));
}

TEST(RecordCodec, ArrayFormTakesDefaultsOnlyWhereTheFieldHasOne) {
  EXPECT_EQ(decode_failure<AiToolRuleConfig>("[]"),
            "invalid length 0, expected struct AiToolRuleConfig with 3 elements");
  EXPECT_EQ(decode_failure<AiToolRuleConfig>(R"(["a", true, true, 1])"),
            "invalid length 4, expected fewer elements in array");
  auto short_form = from_json<AiToolRuleConfig>(R"(["a", false])");
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(*short_form, (AiToolRuleConfig{"a", false, true}));
  // Four elements leave the fifth field without a value and it has no default; five are enough
  // because the sixth has one.
  EXPECT_EQ(decode_failure<RuleConfig>("[true, null, [], null]"),
            "invalid length 4, expected struct RuleConfig with 6 elements");
  EXPECT_EQ(decode_failure<RuleConfig>("[true, null, [], null, 3]"), "ok");
}

TEST(RecordCodec, EnumerationsByNameOrSingleKeyMap) {
  using types::risk::RiskLevel;
  EXPECT_EQ(decode_failure<RiskLevel>(R"("Danger")"),
            "unknown variant `Danger`, expected one of `Safe`, `Caution`, `Dangerous`");
  EXPECT_EQ(decode_failure<RiskLevel>(R"({"Safe": null})"), "ok");
  EXPECT_EQ(decode_failure<RiskLevel>(R"({"Safe": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(decode_failure<RiskLevel>("2"), "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(decode_failure<RiskLevel>("{}"), "invalid value: map, expected map with a single key");
}

TEST(RecordCodec, AppConfigRoundTripsThroughJson) {
  AppConfig c = AppConfig::defaults();
  c.rules["x"].enabled = false;
  auto text = to_json(c);
  ASSERT_TRUE(text.ok());
  auto back = from_json<AppConfig>(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST(RecordCodec, TomlSectionDefaultsDifferFromKeyDefaults) {
  // Without a [scan] table the default of the section as a whole applies, giving the root "~/".
  auto missing = from_toml<AppConfig>("version = 1\n");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->scan.project_roots, std::vector<std::string>{"~/"});
  auto present = from_toml<AppConfig>("[scan]\nparallelism = 2\n");
  ASSERT_TRUE(present.ok()) << present.error().message();
  // Once [scan] is present its absent keys take their own defaults: no roots, but still five tool
  // rules.
  EXPECT_TRUE(present->scan.project_roots.empty());
  EXPECT_EQ(present->scan.parallelism, 2u);
  EXPECT_EQ(present->scan.ai_tool_rules.size(), 5u);
  // 300 exceeds the 255 that a u8 holds, and column 21 is where the number starts after
  // "threshold_percent = ".
  auto bad = from_toml<AppConfig>("[monitor]\nthreshold_percent = 300\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid value: integer `300`, expected u8 for key `monitor.threshold_percent` at line 2 column 21");
}

}  // namespace
TEST(JsonReader, ARawNulIsNoEndOfTheDocument) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the text goes on past the NUL; the expected
  // offsets are 2, 7 and 0.
  for (const std::string_view text : {"{}\0{\"a\":1}"sv, "{\"a\":1}\0"sv, "\0{}"sv}) {
    const auto parsed = serial::parse_json(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), fmt::format("invalid JSON document: a NUL byte at offset {}", text.find('\0')));
  }
  // An escaped one is a character of a string.
  const auto escaped = serial::parse_json(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped.ok()) << escaped.error().message();
}

}  // namespace orlo::serial
